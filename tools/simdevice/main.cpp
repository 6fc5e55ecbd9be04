// vorlestan-sim: a simulated device that answers the device side of the link
// protocol on standard input and output, or on an inherited descriptor.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "SimDevice.h"
#include "SimRunner.h"
#include "sim_discovery.h"
#include "sim_lpc_bus.h"
#include "sim_module.h"
#include "sim_serial.h"
#include "sim_tcp.h"
#include "sim_upgrade.h"
#include "sim_usb.h"
#include "SdpBusRom.h"

namespace {

// Printed to standard output for -h and -h only; after a rejected option value or a stray argument
// it goes to standard error instead, behind the error line.
const char kUsage[] =
    "usage: vorlestan-sim [options]\n"
    "  -a, --address N      module address (even, 2..254; default 6)\n"
    "  -s, --serial HEX     serial number (default 1A2B3C4D)\n"
    "  -m, --model N        model number (default 19)\n"
    "  -b, --heartbeat MS   heartbeat interval in ms, 0 for none (default 0)\n"
    "  -f, --fd N           talk on descriptor N instead of stdin/stdout\n"
    "  -t, --tcp ADDR:PORT  serve TCP/IP on ADDR:PORT instead (PORT 0 picks one);\n"
    "                       the first line on standard output is the port\n"
    "  -p, --pty            serve a serial line on a new pseudo-terminal instead;\n"
    "                       the first line on standard output is its path\n"
    "      --pace BAUD      with --pty: move bytes no faster than BAUD\n"
    "      --bad-crc[=N], --overlong-frame[=N], --broken-stuffing[=N], --noise[=N]\n"
    "                       with --pty: spoil the first N frames sent (fault switches)\n"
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
    "      --stream CMD:OPTION:INDEX[:TYPE[:RATE[:LIMIT]]]\n"
    "                       stream this option when the host enables it: TYPE 1-3\n"
    "                       (8/16/32 bits; 5-7 with a subindex), RATE samples a\n"
    "                       second (default 1000), LIMIT in all (repeatable)\n"
    "      --slot STORE:SLOT[:CAPACITY[:HEX]]  a store slot and its content (repeatable)\n"
    "      --factory SELECTOR:HEX  a factory data block (repeatable)\n"
    "      --trace FILE     append every packet received, as hex bytes, one a line\n"
    "      --refuse         refuse TCP/IP connections (fault switch)\n"
    "      --silent         answer nothing (fault switch)\n"
    "      --odd-sync       answer sync requests with an odd address (fault switch)\n"
    "  Firmware upgrade (also for every --bus-module):\n"
    "      --load-base ADDR the load base INIT reports (default 0x20000000)\n"
    "      --block-size N   the block size PREPARE answers (default 2048)\n"
    "      --no-uei-data    do not announce UEI data transfers (option 10)\n"
    "      --no-pooled      do not announce pooled packets (protocol features bit 31)\n"
    "      --reboot-delay MS  refuse connections (bus modules: answer nothing) this\n"
    "                       long after REBOOT (default 1000)\n"
    "      --flash-dump FILE  write the flashed images to FILE after each WRITE and\n"
    "                       on exit (bus module ADDR: FILE.ADDR, two hex digits)\n"
    "      --wrong-data-count[=N]  acknowledge N DATA packets with a count one too high\n"
    "      --short-data-count[=N]  acknowledge N DATA packets with a count one too low\n"
    "      --wrong-sum[=N]  answer N SUM requests with a wrong sum\n"
    "      --refuse-prepare refuse every PREPARE\n"
    "      --no-load-reply  start the loader without answering LOAD\n"
    "      --reboot-model N report model N after REBOOT\n"
    "      --reboot-serial HEX  report serial number HEX after REBOOT\n"
    "      --restart-lag MS  bus modules: keep running as before this long after REBOOT\n"
    "      --silent-after-reboot  never come back after REBOOT, keeping the connection\n"
    "      --gone-after-reboot  drop the connection (leave the bus) at REBOOT and never come back\n"
    "  -u, --usb [-- COMMAND...]\n"
    "                       appear on an emulated USB bus (umockdev) and run COMMAND\n"
    "                       under it; without COMMAND print the bus's environment\n"
    "      --max-packet N   with --usb: bulk endpoint packet size, 64 or 512 (default 512)\n"
    "      --kernel-node    with --usb: serve /dev/vorlestan.SERIAL instead of USB\n"
    "      --usb-busy, --usb-excluded-product, --usb-short-serial\n"
    "      --usb-stall-in[=N], --usb-io-errors[=N], --usb-loader-replug[=N]\n"
    "                       with --usb: fault switches (claim refused, product id\n"
    "                       with bit 15, 7-character serial, N stalled or failed IN,\n"
    "                       the loader leaves the bus after its first N syncs)\n"
    "      --usb-extra SERIAL[:MODEL[:FAULT]]\n"
    "                       with --usb: one more device on the bus (repeatable); FAULT\n"
    "                       busy, stall-in, io-errors, excluded-product, short-serial,\n"
    "                       loader-replug, denied (its node refuses COMMAND access),\n"
    "                       serial-text=TEXT or plug-after=MS (not on the bus until\n"
    "                       MS milliseconds after it starts)\n"
    "      --usb-port PATH, --usb-rom-after load|reboot, --imx-rom [PATH][:FIELD]...\n"
    "                       with --usb: see the README\n"
    "      --lpc-rom LINK[:FIELD]...\n"
    "                       with --usb: an LPC boot ROM on a pseudo-terminal named by\n"
    "                       the link LINK (repeatable); FIELD uid=W0,W1,W2,W3,\n"
    "                       reboot-serial=HEX (G brings up this hub on the bus),\n"
    "                       model=N, port=PATH, pace, erase-ms=N, program-ms=N or\n"
    "                       flash=FILE (last)\n"
    "  -h, --help           this text\n";

// Accepts only text that is wholly a number no greater than max; with base 0 strtoul also takes 0x
// hex and leading-0 octal, so "0x10" gives 16, while "12abc" fails on the trailing text and ""
// fails because end stays at text. On failure *out is left unchanged.
bool parseNumber(const char* text, int base, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    // strtoul sets errno only on overflow and never clears it, so a stale value left by an earlier
    // call would otherwise reject good input.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// Kept at file scope because installTrace and serveTcp are also reached from the USB setup
// callback and the serve functions, none of which take them as arguments; both are set only while
// main parses options, before any device exists.
std::string g_tracePath;
bool g_refuse = false;

// With --trace, every packet received is appended to the file as hex bytes.
void installTrace(sim::SimDevice& device) {
    // Without --trace no hook is installed at all, so the device never calls a trace function.
    if (g_tracePath.empty())
        return;
    // The lambda given to setTrace holds the only shared owner, so the file stays open as long as
    // the device keeps that hook and is closed when the last copy goes. Each call opens its own
    // handle in append mode, so several devices can add to one file.
    std::shared_ptr<FILE> file(std::fopen(g_tracePath.c_str(), "a"), [](FILE* f) {
        if (f)
            std::fclose(f);
    });
    if (!file) {
        std::fprintf(stderr, "vorlestan-sim: cannot open %s\n", g_tracePath.c_str());
        return;
    }
    device.setTrace([file](const sim::SimPacket& p) {
        // One line per packet, address then length then the data bytes, all as two hex digits:
        // address 6, length 2, data 01 02 gives "06 02 01 02".
        std::fprintf(file.get(), "%02X %02X", p.address, p.length);
        for (uint8_t i = 0; i < p.length; ++i)
            std::fprintf(file.get(), " %02X", p.data[i]);
        std::fputc('\n', file.get());
        // Flushed per packet so that another process reading the file sees each packet as soon as
        // it is received.
        std::fflush(file.get());
    });
}

// One firmware-upgrade option by its long name; value is null for a switch.
bool upgradeOption(sim::UpgradeSettings& upgrade, const std::string& name, const char* value) {
    // The three count options share this: the bare switch stores 1 and a value stores that number,
    // parsed with base 0 up to 32 bits, so "--wrong-sum" stores 1 and "--wrong-sum=3" stores 3.
    unsigned long number = 0;
    auto count = [&](uint32_t* out) {
        if (value && !parseNumber(value, 0, 0xFFFFFFFFul, &number)) return false;
        *out = value ? static_cast<uint32_t>(number) : 1;
        return true;
    };
    if (name == "wrong-data-count") return count(&upgrade.wrongDataCounts);
    if (name == "short-data-count") return count(&upgrade.shortDataCounts);
    if (name == "wrong-sum") return count(&upgrade.wrongSums);
    // Each entry holds the flag and the value to store: the "no-" switches clear a feature flag,
    // the others set a fault flag. Switches are matched before the null-value check below, so they
    // succeed without a value.
    const std::map<std::string, std::pair<bool*, bool>> switches = {
        {"no-uei-data", {&upgrade.ueiData, false}},
        {"no-pooled", {&upgrade.pooledPackets, false}},
        {"refuse-prepare", {&upgrade.refusePrepare, true}},
        {"no-load-reply", {&upgrade.noLoadReply, true}},
        {"silent-after-reboot", {&upgrade.silentAfterReboot, true}},
        {"gone-after-reboot", {&upgrade.goneAfterReboot, true}}};
    if (const auto found = switches.find(name); found != switches.end()) {
        *found->second.first = found->second.second;
        return true;
    }
    // Every option left needs a value, so a missing one means the name matched none of the above
    // and the option is refused.
    if (!value) return false;
    // Each name test is joined with its parse, so a known name with a bad or out-of-range value
    // falls through all remaining tests to the final false.
    if (name == "load-base" && parseNumber(value, 0, 0xFFFFFFFFul, &number)) {
        upgrade.loadBase = static_cast<uint32_t>(number);
        return true;
    }
    if (name == "block-size" && parseNumber(value, 0, 0xFFFF, &number)) {
        upgrade.blockSize = static_cast<uint16_t>(number);
        return true;
    }
    // Both delays are capped at 600000 ms, ten minutes.
    if (name == "reboot-delay" && parseNumber(value, 0, 600000, &number)) {
        upgrade.rebootDelayMs = static_cast<uint32_t>(number);
        return true;
    }
    if (name == "restart-lag" && parseNumber(value, 0, 600000, &number)) {
        upgrade.restartLagMs = static_cast<uint32_t>(number);
        return true;
    }
    // Parsed as hex whether or not it has a 0x prefix; zero is refused along with text that does
    // not parse.
    if (name == "reboot-serial" && parseNumber(value, 16, 0xFFFFFFFFul, &number) && number != 0) {
        upgrade.rebootSerial = static_cast<uint32_t>(number);
        return true;
    }
    // Model numbers 1 to 255 are accepted here, and 0 is refused.
    if (name == "reboot-model" && parseNumber(value, 0, 255, &number) && number != 0) {
        upgrade.rebootModel = static_cast<uint8_t>(number);
        return true;
    }
    return false;
}

// Dumps the flash after each WRITE: the device's to path, each bus module's
// to path.ADDR.
void attachFlashDump(sim::SimModuleState& state, const std::string& path) {
    // An empty path turns flash dumping off entirely, and then no onWrite hooks are set.
    if (path.empty()) return;
    // The main device's upgrade state comes first, under the plain path. Each bus module follows
    // under path plus its address; the list is built under state.mutex and the hooks are set only
    // after that lock is released, so this code never holds the module-state lock and an upgrade
    // lock at once.
    std::vector<std::pair<std::shared_ptr<sim::UpgradeState>, std::string>> targets{{state.upgrade, path}};
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& [address, module] : state.busModules) {
            char suffix[8];
            // Two upper-case hex digits: address 0x12 gives ".12" and address 10 gives ".0A", well
            // within the 8-byte buffer.
            std::snprintf(suffix, sizeof suffix, ".%02X", address);
            targets.emplace_back(module->upgrade, path + suffix);
        }
    }
    for (auto& target : targets) {
        // The hook is stored inside the very UpgradeState it dumps, so capturing a shared_ptr
        // would make the state own itself and never be freed; the weak pointer breaks that cycle
        // and the hook does nothing once the state is gone.
        std::weak_ptr<sim::UpgradeState> weak = target.first;
        // onWrite is assigned under the state's own mutex, so the assignment is serialized with
        // any other code that takes that lock.
        std::lock_guard<std::mutex> lock(target.first->mutex);
        target.first->onWrite = [weak, file = target.second] {
            if (auto alive = weak.lock()) sim::dumpFlash(*alive, file);
        };
    }
}

// Writes every dump once more at exit, whether or not a WRITE happened, using the same file names
// as attachFlashDump.
void finalFlashDump(sim::SimModuleState& state, const std::string& path) {
    if (path.empty()) return;
    sim::dumpFlash(*state.upgrade, path);
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& [address, module] : state.busModules) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%02X", address);
        sim::dumpFlash(*module->upgrade, path + suffix);
    }
}

// Serves TCP/IP (and discovery) until SIGTERM or SIGINT.
int serveTcp(const sim::SimSettings& settings, const std::string& where, const std::string& discoveryInterface,
             const std::string& flashDump) {
    // SIGTERM and SIGINT are blocked before the listener or responder threads are made, and those
    // threads inherit the mask. Both signals therefore stay pending for the sigwait below instead
    // of ending the process or landing on another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    size_t colon = where.rfind(':');
    unsigned long port = 0;
    // Port 0 is accepted; the listener then picks one, and listener.port() reports it.
    if (!parseNumber(where.substr(colon + 1).c_str(), 10, 65535, &port)) {
        std::fprintf(stderr, "vorlestan-sim: bad port in '%s'\n", where.c_str());
        return 1;
    }
    sim::SimDevice device(settings);
    auto state = sim::installStandardHandlers(device);
    installTrace(device);
    sim::TcpListener listener(device, where.substr(0, colon), static_cast<uint16_t>(port));
    // Set before the listening check, so the refusal switch is in place before any connection can
    // arrive.
    listener.setRefusing(g_refuse);
    if (!listener.listening()) {
        std::fprintf(stderr, "vorlestan-sim: cannot listen on %s\n", where.c_str());
        return 1;
    }
    // Modules behind a router restart without a connection of their own.
    sim::attachTcpReboot(*state->upgrade, listener);
    // Done after installStandardHandlers, whose returned state holds the upgrade states and bus
    // modules the hooks are attached to.
    attachFlashDump(*state, flashDump);
    std::unique_ptr<sim::DiscoveryResponder> responder;
    if (!discoveryInterface.empty()) {
        // inet_pton yields the address in network byte order, and it is passed unchanged to the
        // responder, which binds and joins with it.
        in_addr address{};
        if (inet_pton(AF_INET, discoveryInterface.c_str(), &address) != 1) {
            std::fprintf(stderr, "vorlestan-sim: bad interface address '%s'\n", discoveryInterface.c_str());
            return 1;
        }
        // listener.port() is read after listening began, so with port 0 discovery advertises the
        // port the listener actually got.
        sim::DiscoveryIdentity identity{settings.serialNumber, settings.model, settings.moduleAddress,
                                        listener.port()};
        responder = std::make_unique<sim::DiscoveryResponder>(address.s_addr, identity);
        if (!responder->start()) {
            std::fprintf(stderr, "vorlestan-sim: cannot answer discovery on %s\n", discoveryInterface.c_str());
            return 1;
        }
    }
    // The port is printed only after listening and discovery have both started, so a process
    // reading this first line can connect at once; the flush matters because standard output to a
    // pipe is fully buffered.
    std::printf("%u\n", listener.port());
    std::fflush(stdout);
    int signal = 0;
    // Blocks until SIGTERM or SIGINT arrives; which one it was is not used.
    sigwait(&signals, &signal);
    // The responder and listener are stopped before the final dump, so the last images are written
    // after serving has ended.
    if (responder)
        responder->stop();
    listener.stop();
    finalFlashDump(*state, flashDump);
    return 0;
}

// Serves a serial line on a pseudo-terminal until SIGTERM or SIGINT.
int serveSerial(const sim::SimSettings& settings, const sim::SerialOptions& options, const std::string& flashDump) {
    // The same signal mask as in serveTcp, set before the device and pseudo-terminal are made so
    // their threads inherit it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sim::SimDevice device(settings);
    auto state = sim::installStandardHandlers(device);
    installTrace(device);
    attachFlashDump(*state, flashDump);
    // The line is opened only after the handlers, trace and flash-dump hooks are installed on the
    // device.
    sim::SerialPty line(device, options);
    if (!line.open()) {
        std::fputs("vorlestan-sim: cannot make a pseudo-terminal\n", stderr);
        return 1;
    }
    // The pseudo-terminal's path is the first line on standard output, flushed so a waiting reader
    // gets it at once.
    std::printf("%s\n", line.path().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    // The line is stopped before the final dump, as in serveTcp.
    line.stop();
    finalFlashDump(*state, flashDump);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimSettings settings;
    int fd = -1;
    std::string tcp, discoveryInterface, flashDump;
    sim::SerialOptions serialOptions;
    bool serial = false;
    bool usb = false;
    sim::UsbOptions usbOptions;
    std::vector<sim::UsbExtra> usbExtras;
    std::vector<sdprom::BusRomSettings> imxRoms;
    std::vector<sim::LpcBusRomSettings> lpcRoms;
    // Codes start at 1000 so they can never collide with the short option letters getopt_long
    // returns for -a through -h.
    enum { kSilent = 1000, kOddSync, kIdentity, kTrace, kRefuse, kFlashDump, kUpgrade, kSerialOption, kUsbOption };
    // Many long options share one code, and their handlers tell them apart by options[index].name.
    // None of those codes has a short letter, so whenever they are returned, getopt_long has
    // matched a long name and set index.
    const option options[] = {
        {"address", required_argument, nullptr, 'a'}, {"serial", required_argument, nullptr, 's'},
        {"model", required_argument, nullptr, 'm'},   {"heartbeat", required_argument, nullptr, 'b'},
        {"fd", required_argument, nullptr, 'f'},      {"silent", no_argument, nullptr, kSilent},
        {"tcp", required_argument, nullptr, 't'},     {"discovery", required_argument, nullptr, 'n'},
        {"odd-sync", no_argument, nullptr, kOddSync}, {"help", no_argument, nullptr, 'h'},
        {"version", required_argument, nullptr, kIdentity}, {"build", required_argument, nullptr, kIdentity},
        {"name", required_argument, nullptr, kIdentity},    {"router", required_argument, nullptr, kIdentity},
        {"i2c", required_argument, nullptr, kIdentity},     {"bus-module", required_argument, nullptr, kIdentity},
        {"stream", required_argument, nullptr, kIdentity},     {"slot", required_argument, nullptr, kIdentity},
        {"factory", required_argument, nullptr, kIdentity},
        {"trace", required_argument, nullptr, kTrace},      {"refuse", no_argument, nullptr, kRefuse},
        {"flash-dump", required_argument, nullptr, kFlashDump},
        {"load-base", required_argument, nullptr, kUpgrade},  {"block-size", required_argument, nullptr, kUpgrade},
        {"no-uei-data", no_argument, nullptr, kUpgrade},      {"no-pooled", no_argument, nullptr, kUpgrade},
        {"reboot-delay", required_argument, nullptr, kUpgrade}, {"wrong-data-count", optional_argument, nullptr, kUpgrade},
        {"short-data-count", optional_argument, nullptr, kUpgrade},
        {"wrong-sum", optional_argument, nullptr, kUpgrade},  {"refuse-prepare", no_argument, nullptr, kUpgrade},
        {"no-load-reply", no_argument, nullptr, kUpgrade},    {"reboot-model", required_argument, nullptr, kUpgrade},
        {"reboot-serial", required_argument, nullptr, kUpgrade}, {"restart-lag", required_argument, nullptr, kUpgrade},
        {"silent-after-reboot", no_argument, nullptr, kUpgrade}, {"gone-after-reboot", no_argument, nullptr, kUpgrade},
        {"pty", no_argument, nullptr, 'p'},                    {"pace", required_argument, nullptr, kSerialOption},
        {"bad-crc", optional_argument, nullptr, kSerialOption}, {"overlong-frame", optional_argument, nullptr, kSerialOption},
        {"broken-stuffing", optional_argument, nullptr, kSerialOption}, {"noise", optional_argument, nullptr, kSerialOption},
        {"usb", no_argument, nullptr, 'u'},                   {"max-packet", required_argument, nullptr, kUsbOption},
        {"kernel-node", no_argument, nullptr, kUsbOption},    {"usb-busy", no_argument, nullptr, kUsbOption},
        {"usb-excluded-product", no_argument, nullptr, kUsbOption}, {"usb-short-serial", no_argument, nullptr, kUsbOption},
        {"usb-stall-in", optional_argument, nullptr, kUsbOption}, {"usb-io-errors", optional_argument, nullptr, kUsbOption},
        {"usb-loader-replug", optional_argument, nullptr, kUsbOption},
        {"usb-extra", required_argument, nullptr, kUsbOption},
        {"usb-port", required_argument, nullptr, kUsbOption},  {"usb-rom-after", required_argument, nullptr, kUsbOption},  {"imx-rom", required_argument, nullptr, kUsbOption},
        {"lpc-rom", required_argument, nullptr, kUsbOption},
        {nullptr, 0, nullptr, 0}};
    int c;
    unsigned long value = 0;
    int index = 0;
    // The leading '+' stops parsing at the first non-option word, so with --usb everything from
    // there, or after "--", is left at optind as COMMAND. Letters with ':' take a value; p, u and
    // h do not.
    while ((c = getopt_long(argc, argv, "+a:s:m:b:f:t:n:puh", options, &index)) != -1) {
        bool ok = true;
        switch (c) {
        case 'a':
            // Base 0, even, 2 to 254: "6" and "0x10" are accepted, while "7" and "0" are refused.
            ok = parseNumber(optarg, 0, 254, &value) && value != 0 && value % 2 == 0;
            settings.moduleAddress = static_cast<uint8_t>(value);
            break;
        case 's':
            // Always hex, so "1A2B3C4D" needs no prefix; strtoul with base 16 also accepts a
            // leading 0x.
            ok = parseNumber(optarg, 16, 0xFFFFFFFFul, &value);
            settings.serialNumber = static_cast<uint32_t>(value);
            break;
        case 'm':
            ok = parseNumber(optarg, 0, 255, &value);
            settings.model = static_cast<uint8_t>(value);
            break;
        case 'b':
            // Up to 3600000 ms, one hour; 0 means no heartbeat, as the usage says.
            ok = parseNumber(optarg, 0, 3600000, &value);
            settings.heartbeatIntervalMs = static_cast<uint32_t>(value);
            break;
        case 'f':
            // Decimal only, unlike most numbers here.
            ok = parseNumber(optarg, 10, 65535, &value);
            fd = static_cast<int>(value);
            break;
        case 't':
            tcp = optarg;
            // Only the presence of a colon is checked here; the port is parsed in serveTcp.
            ok = tcp.find(':') != std::string::npos;
            break;
        case 'n':
            // The address is checked only in serveTcp, and without --tcp it is refused further
            // down.
            discoveryInterface = optarg;
            break;
        case kTrace:
            g_tracePath = optarg;
            break;
        case kRefuse:
            g_refuse = true;
            break;
        case kIdentity:
            // The device's identity and content options are handed to sim::applyOption by their
            // long name.
            ok = sim::applyOption(settings, options[index].name, optarg);
            break;
        case kFlashDump:
            flashDump = optarg;
            break;
        case kUpgrade:
            // Applied to the main device's upgrade settings; they are copied to the bus modules
            // once parsing ends.
            ok = upgradeOption(settings.upgrade, options[index].name, optarg);
            break;
        case 'p':
            serial = true;
            break;
        case kSerialOption:
            ok = sim::applySerialOption(serialOptions, options[index].name, optarg);
            break;
        case 'u':
            usb = true;
            break;
        case kUsbOption: {
            // Copied to a std::string so the comparisons below compare text, not pointers.
            const std::string name = options[index].name;
            if (name == "usb-extra") {
                // The entry is added first and then filled in place by the parser; on failure the
                // program exits, so a half-filled entry is never used.
                usbExtras.emplace_back();
                ok = sim::parseUsbExtra(optarg, usbExtras.back().settings, usbExtras.back().options);
            } else if (name == "usb-rom-after") {
                const std::string step = optarg;
                // ok refuses anything but the two words, so the else arm of the next line only
                // ever stores reboot for "reboot".
                ok = step == "load" || step == "reboot";
                usbOptions.romAfter = step == "load" ? sim::UsbOptions::RomAfter::load : sim::UsbOptions::RomAfter::reboot;
            } else if (name == "usb-port") {
                usbOptions.portPath = optarg;
                ok = sim::validPortPath(usbOptions.portPath);
            } else if (name == "imx-rom") {
                imxRoms.emplace_back();
                ok = sdprom::parseBusRom(optarg, imxRoms.back());
            } else if (name == "lpc-rom") {
                lpcRoms.emplace_back();
                ok = sim::parseLpcBusRom(optarg, lpcRoms.back());
            } else if (name == "max-packet") {
                // Decimal, and only 64 or 512 pass.
                ok = parseNumber(optarg, 10, 512, &value) && (value == 64 || value == 512);
                usbOptions.maxPacket = static_cast<uint16_t>(value);
            } else if (name == "usb-stall-in" || name == "usb-io-errors" || name == "usb-loader-replug") {
                // The bare switch counts 1 and a value counts that many, 0 to 1000000; the
                // conditional picks which counter receives it by name.
                ok = !optarg || parseNumber(optarg, 10, 1000000, &value);
                (name == "usb-stall-in"    ? usbOptions.stallIn
                 : name == "usb-io-errors" ? usbOptions.transferErrors
                                           : usbOptions.loaderReplugs) = optarg ? static_cast<uint32_t>(value) : 1;
            } else {
                (name == "kernel-node"            ? usbOptions.kernelNode
                 : name == "usb-busy"             ? usbOptions.busy
                 : name == "usb-excluded-product" ? usbOptions.excludedProduct
                                                  : usbOptions.shortSerial) = true;
            }
            break;
        }
        case kSilent:
            settings.silent = true;
            break;
        case kOddSync:
            settings.oddSyncAnswer = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        // Also catches the '?' getopt_long returns for an unknown option or a missing value.
        default:
            ok = false;
            break;
        }
        if (!ok) {
            std::fprintf(stderr, "vorlestan-sim: bad option value\n%s", kUsage);
            return 1;
        }
    }
    // Words left over are allowed only with --usb, where they form COMMAND.
    if (optind != argc && !usb) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // Copied after all options are parsed, so the order of --bus-module and the upgrade options on
    // the command line does not matter, and every bus module gets the same upgrade settings.
    for (sim::SimSettings& module : settings.busModules) module.upgrade = settings.upgrade;
    // USB mode is checked before the other modes, and it excludes all three of them.
    if (usb && (serial || !tcp.empty() || fd >= 0)) {
        std::fputs("vorlestan-sim: --usb goes with neither --pty, --tcp nor --fd\n", stderr);
        return 1;
    }
    if (!usb && !lpcRoms.empty()) {
        std::fputs("vorlestan-sim: --lpc-rom goes with --usb\n", stderr);
        return 1;
    }
    if (usb) sim::enterPreload(argv);
    if (usb) {
        // The ROMs outlive the bus: the loaders they start join it.
        // Devices that fall into their boot ROM add theirs from the bus's thread.
        std::mutex romsMutex;
        std::vector<std::unique_ptr<sdprom::BusRom>> roms;
        // The LPC chips' ROMs, and the hubs they boot into, which outlive the bus.
        std::vector<std::unique_ptr<sim::LpcBusRom>> lpcs;
        // Only ROMs given a fixed port path are listed as ports; the others are served on a free
        // port, as the error message below says.
        sim::UsbGuests guests;
        for (const sdprom::BusRomSettings& rom : imxRoms)
            if (!rom.portPath.empty()) guests.ports.push_back(rom.portPath);
        for (const sim::LpcBusRomSettings& lpc : lpcRoms)
            if (!lpc.portPath.empty()) guests.ports.push_back(lpc.portPath);
        // The captured locals are references into this block, which stays alive because main
        // returns serveUsb's result from inside it.
        guests.join = [&roms, &romsMutex, &imxRoms, &lpcs, &lpcRoms, &flashDump](sim::UsbBus& bus) {
            // Builds the settings for the chip's boot ROM from the device that fell into it: its
            // port, its unique identifier, its serial number and model, and a flash dump named by
            // serial.
            bus.onFallToRom([&roms, &romsMutex, &bus, &flashDump](const std::string& port, sim::SimDevice& device,
                                                                 sim::SimModuleState& state) {
                // The chip's ROM: its loader has the device's unique identifier,
                // so the fingerprint names it, and after REBOOT it is the device
                // again with what was flashed.
                sdprom::BusRomSettings rom;
                rom.portPath = port;
                {
                    std::lock_guard<std::mutex> hold(state.mutex);
                    // The four identifier words are read under the module state's mutex.
                    std::copy(state.uniqueId, state.uniqueId + 4, rom.uid);
                }
                const uint32_t serial = device.settings().serialNumber;
                rom.rebootSerial = serial;
                rom.loaderModel = device.settings().model;
                if (!flashDump.empty()) {
                    char suffix[16];
                    // Eight hex digits: serial 0x1A2B3C4D gives ".1A2B3C4D", which fits the
                    // 16-byte buffer with its terminator.
                    std::snprintf(suffix, sizeof suffix, ".%08X", serial);
                    rom.flashDump = flashDump + suffix;
                }
                // roms can grow here from the bus's thread while join or leave use it, so every
                // access takes romsMutex.
                std::lock_guard<std::mutex> hold(romsMutex);
                roms.push_back(std::make_unique<sdprom::BusRom>(bus, rom));
            });
            // ROMs from --imx-rom are made in command-line order. The first that cannot be opened
            // makes join return false, after a message naming its port.
            for (const sdprom::BusRomSettings& rom : imxRoms) {
                std::lock_guard<std::mutex> hold(romsMutex);
                roms.push_back(std::make_unique<sdprom::BusRom>(bus, rom));
                if (!roms.back()->open()) {
                    std::fprintf(stderr, "vorlestan-sim: the i.MX boot ROM at %s could not be served\n",
                                 rom.portPath.empty() ? "a free port" : rom.portPath.c_str());
                    return false;
                }
            }
            // An LPC ROM that cannot be opened also fails the join, but this code prints nothing
            // for it.
            for (const sim::LpcBusRomSettings& lpc : lpcRoms) {
                lpcs.push_back(std::make_unique<sim::LpcBusRom>(bus, lpc));
                if (!lpcs.back()->open()) return false;
            }
            return true;
        };
        // Every ROM is finished even after an earlier failure: finish() is written before "&& ok",
        // so short-circuiting never skips it, and each summary goes to standard error.
        guests.leave = [&roms, &romsMutex, &lpcs] {
            bool ok = true;
            for (auto& lpc : lpcs) {
                ok = lpc->finish() && ok;
                std::fprintf(stderr, "vorlestan-sim: %s\n", lpc->summary().c_str());
            }
            // lpcs is touched only by join and leave, so only roms needs the lock here.
            std::lock_guard<std::mutex> hold(romsMutex);
            for (auto& rom : roms) {
                ok = rom->finish() && ok;
                std::fprintf(stderr, "vorlestan-sim: %s\n", rom->summary().c_str());
            }
            return ok;
        };
        // Each device on the bus gets the same trace and flash-dump hooks through the callback;
        // the words left after the options are passed on as COMMAND.
        return sim::serveUsb(
            settings, usbOptions, usbExtras,
            [&flashDump](sim::SimDevice& device, sim::SimModuleState& state) {
                installTrace(device);
                attachFlashDump(state, flashDump);
            },
            argv + optind, guests);
    }
    // With USB handled above, --pty is checked next and excludes both --tcp and --fd.
    if (serial && (!tcp.empty() || fd >= 0)) {
        std::fputs("vorlestan-sim: --pty goes with neither --tcp nor --fd\n", stderr);
        return 1;
    }
    // Modes are tried in this order: pseudo-terminal, then TCP/IP, then a plain byte stream.
    if (serial)
        return serveSerial(settings, serialOptions, flashDump);
    if (!tcp.empty())
        return serveTcp(settings, tcp, discoveryInterface, flashDump);
    // Reached only when neither --pty nor --tcp was given.
    if (!discoveryInterface.empty()) {
        std::fputs("vorlestan-sim: --discovery needs --tcp\n", stderr);
        return 1;
    }
    // Without --fd the device reads standard input (0) and writes standard output (1); with --fd
    // one descriptor carries both directions.
    const int inFd = fd >= 0 ? fd : 0;
    const int outFd = fd >= 0 ? fd : 1;
    sim::SimDevice device(settings);
    auto state = sim::installStandardHandlers(device);
    installTrace(device);
    // Every answer is written out in full on outFd.
    device.setOutput([outFd](const uint8_t* bytes, size_t length) { sim::writeAll(outFd, bytes, length); });
    attachFlashDump(*state, flashDump);
    // Runs on this thread, and the final dump is written only after runBlocking returns.
    sim::SimRunner::runBlocking(device, inFd);
    finalFlashDump(*state, flashDump);
    return 0;
}
