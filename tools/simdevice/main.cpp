// vorlestan-sim: a simulated device that answers the device side of the link
// protocol on standard input and output, or on an inherited descriptor.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "SimDevice.h"
#include "SimRunner.h"
#include "sim_discovery.h"
#include "sim_module.h"
#include "sim_tcp.h"

namespace {

const char kUsage[] =
    "usage: vorlestan-sim [options]\n"
    "  -a, --address N      module address (even, 2..254; default 6)\n"
    "  -s, --serial HEX     serial number (default 1A2B3C4D)\n"
    "  -m, --model N        model number (default 19)\n"
    "  -b, --heartbeat MS   heartbeat interval in ms, 0 for none (default 0)\n"
    "  -f, --fd N           talk on descriptor N instead of stdin/stdout\n"
    "  -t, --tcp ADDR:PORT  serve TCP/IP on ADDR:PORT instead (PORT 0 picks one);\n"
    "                       the first line on standard output is the port\n"
    "  -n, --discovery IF   answer network discovery on the interface address IF\n"
    "                       (needs --tcp; run it inside a private network namespace)\n"
    "      --version V      firmware version MAJOR.MINOR.PATCH (or a packed number)\n"
    "      --build N        firmware build number\n"
    "      --name TEXT      device name\n"
    "      --router ADDR    address of the routing device this module sits behind\n"
    "      --i2c ADDR       an I2C target on the bus (repeatable)\n"
    "      --bus-module ADDR:SERIAL[:MODEL]\n"
    "                       act as a routing device with this module on its I2C\n"
    "                       bus, reached through this device (repeatable)\n"
    "      --trace FILE     append every packet received, as hex bytes, one a line\n"
    "      --refuse         refuse TCP/IP connections (fault switch)\n"
    "      --silent         answer nothing (fault switch)\n"
    "      --odd-sync       answer sync requests with an odd address (fault switch)\n"
    "  -h, --help           this text\n";

bool parseNumber(const char* text, int base, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

std::string g_tracePath;
bool g_refuse = false;

// With --trace, every packet received is appended to the file as hex bytes.
void installTrace(sim::SimDevice& device) {
    if (g_tracePath.empty())
        return;
    std::shared_ptr<FILE> file(std::fopen(g_tracePath.c_str(), "a"), [](FILE* f) {
        if (f)
            std::fclose(f);
    });
    if (!file) {
        std::fprintf(stderr, "vorlestan-sim: cannot open %s\n", g_tracePath.c_str());
        return;
    }
    device.setTrace([file](const sim::SimPacket& p) {
        std::fprintf(file.get(), "%02X %02X", p.address, p.length);
        for (uint8_t i = 0; i < p.length; ++i)
            std::fprintf(file.get(), " %02X", p.data[i]);
        std::fputc('\n', file.get());
        std::fflush(file.get());
    });
}

// Serves TCP/IP (and discovery) until SIGTERM or SIGINT.
int serveTcp(const sim::SimSettings& settings, const std::string& where, const std::string& discoveryInterface) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    size_t colon = where.rfind(':');
    unsigned long port = 0;
    if (!parseNumber(where.substr(colon + 1).c_str(), 10, 65535, &port)) {
        std::fprintf(stderr, "vorlestan-sim: bad port in '%s'\n", where.c_str());
        return 1;
    }
    sim::SimDevice device(settings);
    auto state = sim::installStandardHandlers(device);
    installTrace(device);
    sim::TcpListener listener(device, where.substr(0, colon), static_cast<uint16_t>(port));
    listener.setRefusing(g_refuse);
    if (!listener.listening()) {
        std::fprintf(stderr, "vorlestan-sim: cannot listen on %s\n", where.c_str());
        return 1;
    }
    std::unique_ptr<sim::DiscoveryResponder> responder;
    if (!discoveryInterface.empty()) {
        in_addr address{};
        if (inet_pton(AF_INET, discoveryInterface.c_str(), &address) != 1) {
            std::fprintf(stderr, "vorlestan-sim: bad interface address '%s'\n", discoveryInterface.c_str());
            return 1;
        }
        sim::DiscoveryIdentity identity{settings.serialNumber, settings.model, settings.moduleAddress,
                                        listener.port()};
        responder = std::make_unique<sim::DiscoveryResponder>(address.s_addr, identity);
        if (!responder->start()) {
            std::fprintf(stderr, "vorlestan-sim: cannot answer discovery on %s\n", discoveryInterface.c_str());
            return 1;
        }
    }
    std::printf("%u\n", listener.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    if (responder)
        responder->stop();
    listener.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimSettings settings;
    int fd = -1;
    std::string tcp, discoveryInterface;
    enum { kSilent = 1000, kOddSync, kIdentity, kTrace, kRefuse };
    const option options[] = {
        {"address", required_argument, nullptr, 'a'}, {"serial", required_argument, nullptr, 's'},
        {"model", required_argument, nullptr, 'm'},   {"heartbeat", required_argument, nullptr, 'b'},
        {"fd", required_argument, nullptr, 'f'},      {"silent", no_argument, nullptr, kSilent},
        {"tcp", required_argument, nullptr, 't'},     {"discovery", required_argument, nullptr, 'n'},
        {"odd-sync", no_argument, nullptr, kOddSync}, {"help", no_argument, nullptr, 'h'},
        {"version", required_argument, nullptr, kIdentity}, {"build", required_argument, nullptr, kIdentity},
        {"name", required_argument, nullptr, kIdentity},    {"router", required_argument, nullptr, kIdentity},
        {"i2c", required_argument, nullptr, kIdentity},     {"bus-module", required_argument, nullptr, kIdentity},
        {"trace", required_argument, nullptr, kTrace},      {"refuse", no_argument, nullptr, kRefuse},
        {nullptr, 0, nullptr, 0}};
    int c;
    unsigned long value = 0;
    int index = 0;
    while ((c = getopt_long(argc, argv, "a:s:m:b:f:t:n:h", options, &index)) != -1) {
        bool ok = true;
        switch (c) {
        case 'a':
            ok = parseNumber(optarg, 0, 254, &value) && value != 0 && value % 2 == 0;
            settings.moduleAddress = static_cast<uint8_t>(value);
            break;
        case 's':
            ok = parseNumber(optarg, 16, 0xFFFFFFFFul, &value);
            settings.serialNumber = static_cast<uint32_t>(value);
            break;
        case 'm':
            ok = parseNumber(optarg, 0, 255, &value);
            settings.model = static_cast<uint8_t>(value);
            break;
        case 'b':
            ok = parseNumber(optarg, 0, 3600000, &value);
            settings.heartbeatIntervalMs = static_cast<uint32_t>(value);
            break;
        case 'f':
            ok = parseNumber(optarg, 10, 65535, &value);
            fd = static_cast<int>(value);
            break;
        case 't':
            tcp = optarg;
            ok = tcp.find(':') != std::string::npos;
            break;
        case 'n':
            discoveryInterface = optarg;
            break;
        case kTrace:
            g_tracePath = optarg;
            break;
        case kRefuse:
            g_refuse = true;
            break;
        case kIdentity:
            ok = sim::applyOption(settings, options[index].name, optarg);
            break;
        case kSilent:
            settings.silent = true;
            break;
        case kOddSync:
            settings.oddSyncAnswer = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            ok = false;
            break;
        }
        if (!ok) {
            std::fprintf(stderr, "vorlestan-sim: bad option value\n%s", kUsage);
            return 1;
        }
    }
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (!tcp.empty())
        return serveTcp(settings, tcp, discoveryInterface);
    if (!discoveryInterface.empty()) {
        std::fputs("vorlestan-sim: --discovery needs --tcp\n", stderr);
        return 1;
    }
    const int inFd = fd >= 0 ? fd : 0;
    const int outFd = fd >= 0 ? fd : 1;
    sim::SimDevice device(settings);
    auto state = sim::installStandardHandlers(device);
    installTrace(device);
    device.setOutput([outFd](const uint8_t* bytes, size_t length) { sim::writeAll(outFd, bytes, length); });
    sim::SimRunner::runBlocking(device, inFd);
    return 0;
}
