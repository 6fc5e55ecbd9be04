// sdp-rom: the serial download protocol of an i.MX RT1050 boot ROM on a
// pseudo-terminal (its UART face) or on emulated USB HID, for trying the
// recovery path without a chip. After a jump it can bring up the simulated
// device on the emulated bus as the started loader.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SdpHid.h"
#include "aDefs.h"
#include "SdpRom.h"
#include "SimDevice.h"
#include "sim_module.h"
#include "sim_upgrade.h"
#include "sim_usb.h"

namespace {

// Printed to stdout for --help, and to stderr after any bad option or value.
const char kUsage[] =
    "usage: sdp-rom [--hid] [--cfg0 HEX] [--cfg1 HEX] [--pace] [--secure] [--silent]\n"
    "               [--chatter] [--bad-completion] [--keep-partial] [--ram-dump FILE]\n"
    "               [--jump-sim SERIAL_HEX [--jump-uid W0,W1,W2,W3] [--jump-model N]\n"
    "                [--flash-dump FILE]] [-- COMMAND ARGS...]\n"
    "  --hid              serve USB HID 1FC9:0130 on an emulated bus (needs COMMAND)\n"
    "  --cfg0/--cfg1 HEX  the OCOTP fuse words at 0x401F4410 and 0x401F4420\n"
    "  --pace             UART bytes cross no faster than 115200 baud\n"
    "  --secure           a closed chip: reads and writes are refused\n"
    "  --silent           answer nothing\n"
    "  --chatter          send a status while a write-file transfer runs\n"
    "  --bad-completion   a wrong word after a completed write file\n"
    "  --keep-partial     UART: keep the bytes of a command that stops short\n"
    "  --ram-dump FILE    at exit, the RAM written: address, length (4 bytes BE each), bytes\n"
    "  --jump-sim SERIAL  after a jump, the simulated device appears on the emulated USB\n"
    "                     bus as a started loader with this serial number\n"
    "  --jump-uid W,W,W,W its unique identifier words; --jump-model N its model\n"
    "  --flash-dump FILE  the simulated device's flash, after every WRITE and at exit\n"
    "Without COMMAND it prints the terminal's path and serves until SIGINT or SIGTERM;\n"
    "with it, COMMAND runs with SDP_ROM_PORT set to that path.\n";

// Accepts only a whole hexadecimal word: empty text, trailing characters, an overflow that strtoul
// reports through errno, or a value above 32 bits all fail. For example "1E2D3C4B" parses, while
// "1E2D3C4BZ" and "100000000" do not. On failure *value is unchanged.
bool parseHex(const char* text, uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 16);
    if (!*text || *end || errno || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Needs exactly four words joined by three commas. Each word is read with base 0, so decimal, 0x
// hex and leading-zero octal are all accepted. Words parsed before a failure stay in words[].
bool parseWords(const char* text, uint32_t words[4]) {
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        // The first three words must be followed by a comma and the last must not, so both "1,2,3"
        // and "1,2,3,4,5" fail.
        if ((comma == std::string::npos) != (i == 3)) return false;
        char* end = nullptr;
        const std::string word = rest.substr(0, comma);
        errno = 0;
        const unsigned long v = strtoul(word.c_str(), &end, 0);
        if (word.empty() || *end || errno || v > 0xFFFFFFFFul) return false;
        words[i] = static_cast<uint32_t>(v);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// Works only because main blocked SIGINT and SIGTERM before any thread started, so they stay
// pending for sigwait instead of ending the process. Which signal arrived is discarded, and the
// result is always 0.
int waitForSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

// The loader the chip starts: the simulated device, already running its
// loader, with the identity given.
struct Loader {
    std::unique_ptr<sim::SimDevice> device;
    std::shared_ptr<sim::SimModuleState> state;
    std::string flashDump;
};

}  // namespace

// Parses options and, with --hid or --jump-sim, prepares the loader device and an emulated USB
// bus. It then serves the HID face under the bus or the UART face on a pseudo-terminal, and
// finally prints the summary and writes any requested dumps. Exit status is COMMAND's status, 2
// for a usage error, or 1 for a setup failure or a failed RAM dump.
int main(int argc, char** argv) {
    sdprom::Options options;
    bool hid = false;
    std::string ramDump;
    bool jumpSim = false;
    sim::SimSettings loaderSettings;
    uint32_t uid[4] = {0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F000};
    std::string flashDump;
    // Options without a one-letter code get values from 256 up, so they cannot collide with
    // characters or the '?' that getopt_long returns.
    enum { kCfg0 = 256, kCfg1, kRamDump, kJumpSim, kJumpUid, kJumpModel, kFlashDump, kKeepPartial };
    static const option longOptions[] = {
        {"hid", no_argument, nullptr, 'H'},
        {"cfg0", required_argument, nullptr, kCfg0},
        {"cfg1", required_argument, nullptr, kCfg1},
        {"pace", no_argument, nullptr, 'p'},
        {"secure", no_argument, nullptr, 'S'},
        {"silent", no_argument, nullptr, 's'},
        {"chatter", no_argument, nullptr, 'c'},
        {"bad-completion", no_argument, nullptr, 'b'},
        {"keep-partial", no_argument, nullptr, kKeepPartial},
        {"ram-dump", required_argument, nullptr, kRamDump},
        {"jump-sim", required_argument, nullptr, kJumpSim},
        {"jump-uid", required_argument, nullptr, kJumpUid},
        {"jump-model", required_argument, nullptr, kJumpModel},
        {"flash-dump", required_argument, nullptr, kFlashDump},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // The "+" optstring defines no short options and stops at the first non-option, leaving
    // everything from there on for COMMAND. The letters in longOptions serve only as case labels,
    // so typing -H on the command line is an error.
    while ((c = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1) {
        bool ok = true;
        uint32_t v = 0;
        switch (c) {
            case 'H': hid = true; break;
            case kCfg0: ok = parseHex(optarg, &options.cfg0); break;
            case kCfg1: ok = parseHex(optarg, &options.cfg1); break;
            case 'p': options.pace = true; break;
            case 'S': options.secure = true; break;
            case 's': options.silent = true; break;
            case 'c': options.chatter = true; break;
            case 'b': options.badCompletion = true; break;
            case kKeepPartial: options.keepPartial = true; break;
            case kRamDump: ramDump = optarg; break;
            case kJumpSim:
                jumpSim = true;
                ok = parseHex(optarg, &loaderSettings.serialNumber);
                break;
            case kJumpUid: ok = parseWords(optarg, uid); break;
            case kJumpModel: {
                char* end = nullptr;
                v = static_cast<uint32_t>(strtoul(optarg, &end, 0));
                // Takes decimal, hex or octal up to 255. The byte is stored even when the check
                // fails, but the failure ends the program below.
                ok = *optarg && !*end && v <= 255;
                loaderSettings.model = static_cast<uint8_t>(v);
                break;
            }
            case kFlashDump: flashDump = optarg; break;
            case 'h': fputs(kUsage, stdout); return 0;
            // getopt_long returns '?' for an unknown option or a missing argument and has already
            // printed its own message, so the check below adds no bad-value line for it.
            default: ok = false;
        }
        if (!ok) {
            if (c != '?') fprintf(stderr, "sdp-rom: bad value \"%s\"\n", optarg ? optarg : "");
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // getopt_long has already stepped over a "--", so this points at COMMAND's first word.
    char** command = optind < argc ? argv + optind : nullptr;
    // The HID branch below always runs COMMAND under the bus, so it cannot go on without one.
    if (hid && !command) {
        fputs("sdp-rom: --hid needs -- COMMAND\n", stderr);
        return 2;
    }

    // The emulated bus's hot-plug news reaches the command only from a
    // process under umockdev's preload.
    const bool usb = hid || jumpSim;
    if (usb) sim::enterPreload(argv);

    // Serving until a signal: it is taken by sigwait, so no thread started
    // from here on may take it. A command inherits no such mask.
    if (!command) {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }

    // The loader outlives the bus, whose handlers feed it.
    Loader loader;
    // Declared after loader, so it is destroyed first.
    std::unique_ptr<sim::UsbBus> bus;
    if (usb) {
        loader.device = std::make_unique<sim::SimDevice>(loaderSettings);
        // The uid and the upgrade flags below are written into this shared state under its own
        // locks, before the bus exists.
        loader.state = sim::installStandardHandlers(*loader.device);
        {
            std::lock_guard<std::mutex> hold(loader.state->mutex);
            std::copy(uid, uid + 4, loader.state->uniqueId);
        }
        {
            std::lock_guard<std::mutex> hold(loader.state->upgrade->mutex);
            loader.state->upgrade->loaderRunning = true;
            if (!flashDump.empty()) {
                // The hook is stored inside the upgrade state, so it holds only a weak reference.
                // A shared one would keep the state alive through its own callback. Once the state
                // is gone, the hook does nothing.
                std::weak_ptr<sim::UpgradeState> weak = loader.state->upgrade;
                loader.state->upgrade->onWrite = [weak, flashDump] {
                    if (auto alive = weak.lock()) sim::dumpFlash(*alive, flashDump);
                };
            }
        }
        bus = std::make_unique<sim::UsbBus>();
        if (!bus->ok()) {
            fputs("sdp-rom: cannot make the USB testbed\n", stderr);
            return 1;
        }
    }
    std::unique_ptr<sdprom::HidRom> hidRom;
    // Runs on the ROM's thread after a jump and ignores the address. It acts only with --jump-sim,
    // which also guarantees that bus was created. With the UART face hidRom is null, so the
    // default port is used.
    auto bringUpLoader = [&](uint32_t) {
        if (!jumpSim) return;
        // The chip's loader comes up at the port its ROM left.
        sim::UsbOptions at;
        if (hidRom) at.portPath = hidRom->portPath();
        bus->attach(*loader.device, loader.state, at);
    };

    int status = 0;
    // Points into whichever face is built below; both faces live until main returns.
    sdprom::Stats* stats = nullptr;
    std::unique_ptr<sdprom::UartRom> uart;
    if (hid) {
        hidRom = std::make_unique<sdprom::HidRom>(*bus, options);
        if (!hidRom->open()) {
            fputs("sdp-rom: the HID device could not be served\n", stderr);
            return 1;
        }
        hidRom->onJumped(bringUpLoader);
        stats = &hidRom->stats();
        // Blocks until COMMAND exits; its status becomes the exit status.
        status = sim::runUnderBus(*bus, command);
        // Stops the face before its stats and RAM are read below.
        hidRom->stop();
    } else {
        uart = std::make_unique<sdprom::UartRom>(options);
        if (!uart->open()) {
            fputs("sdp-rom: no pseudo-terminal could be made\n", stderr);
            return 1;
        }
        uart->onJumped(bringUpLoader);
        stats = &uart->stats();
        if (command) {
            // Into the command's environment only: the ROM's threads run by now.
            const std::string port = uart->path();
            // With a bus, COMMAND runs under it so it can see the loader appear after a jump;
            // otherwise only SDP_ROM_PORT is added.
            status = bus ? sim::runUnderBus(*bus, command, {{"SDP_ROM_PORT", port}})
                         : sim::runWithEnvironment(command, {{"SDP_ROM_PORT", port}});
        } else {
            // The path, and with a bus one NAME=value line per variable, go to stdout for whatever
            // started sdp-rom; the flushes make them visible before the blocking wait.
            printf("%s\n", uart->path().c_str());
            fflush(stdout);
            if (bus)
                for (const auto& [name, value] : bus->environment()) printf("%s=%s\n", name.c_str(), value.c_str());
            fflush(stdout);
            waitForSignal();
        }
        uart->stop();
    }
    // The summary goes to stderr, leaving stdout for the path and environment lines.
    fprintf(stderr, "%s\n", sdprom::summary(*stats).c_str());
    const sdprom::Engine& engine = hid ? hidRom->engine() : uart->engine();
    // A failed RAM dump turns a successful run into status 1 but never replaces a nonzero status
    // from COMMAND.
    if (!ramDump.empty() && !engine.dumpRam(ramDump)) {
        fprintf(stderr, "sdp-rom: could not write %s\n", ramDump.c_str());
        if (status == 0) status = 1;
    }
    // Dumped once more at exit, after any onWrite dumps, so the file holds the final flash.
    if (!flashDump.empty() && loader.state) sim::dumpFlash(*loader.state->upgrade, flashDump);
    if (jumpSim && loader.state) fprintf(stderr, "sdp-rom: loader resets=%zu\n", sim::systemResets(*loader.state));
    return status;
}
