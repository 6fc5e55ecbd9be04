// vorlestan-sim: a simulated device that answers the device side of the link
// protocol on standard input and output, or on an inherited descriptor.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "SimDevice.h"
#include "SimRunner.h"

namespace {

const char kUsage[] =
    "usage: vorlestan-sim [options]\n"
    "  -a, --address N      module address (even, 2..254; default 6)\n"
    "  -s, --serial HEX     serial number (default 1A2B3C4D)\n"
    "  -m, --model N        model number (default 19)\n"
    "  -b, --heartbeat MS   heartbeat interval in ms, 0 for none (default 0)\n"
    "  -f, --fd N           talk on descriptor N instead of stdin/stdout\n"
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

}  // namespace

int main(int argc, char** argv) {
    sim::SimSettings settings;
    int fd = -1;
    enum { kSilent = 1000, kOddSync };
    const option options[] = {
        {"address", required_argument, nullptr, 'a'}, {"serial", required_argument, nullptr, 's'},
        {"model", required_argument, nullptr, 'm'},   {"heartbeat", required_argument, nullptr, 'b'},
        {"fd", required_argument, nullptr, 'f'},      {"silent", no_argument, nullptr, kSilent},
        {"odd-sync", no_argument, nullptr, kOddSync}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    int c;
    unsigned long value = 0;
    while ((c = getopt_long(argc, argv, "a:s:m:b:f:h", options, nullptr)) != -1) {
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
    const int inFd = fd >= 0 ? fd : 0;
    const int outFd = fd >= 0 ? fd : 1;
    sim::SimDevice device(settings);
    device.setOutput([outFd](const uint8_t* bytes, size_t length) { sim::writeAll(outFd, bytes, length); });
    sim::SimRunner::runBlocking(device, inFd);
    return 0;
}
