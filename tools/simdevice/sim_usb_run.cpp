// vorlestan-sim --usb as a program: its options, the bus it serves and the
// command it runs under that bus.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_usb.h"

extern char** environ;

namespace sim {

// Reads a device's extra spec "SERIAL[:MODEL[:OPTION]...]". SERIAL is hex up to FFFFFFFF, MODEL is
// 0..255 in decimal, octal or 0x hex, and each OPTION sets one field of options. For example,
// "1A2B3C4D:3:busy:port=1-2.3" gives serial 0x1A2B3C4D, model 3, busy and port "1-2.3". It returns
// false on any malformed part, and fields set before that part stay changed.
bool parseUsbExtra(const std::string& text, SimSettings& settings, UsbOptions& options) {
    const size_t first = text.find(':');
    const std::string serial = text.substr(0, first);
    char* end = nullptr;
    const unsigned long value = std::strtoul(serial.c_str(), &end, 16);
    // end points past the last hex digit, so "12G" fails on the leftover "G".
    if (serial.empty() || *end || value > 0xFFFFFFFFul) return false;
    settings.serialNumber = static_cast<uint32_t>(value);
    if (first == std::string::npos) return true;
    const size_t second = text.find(':', first + 1);
    const std::string model = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const unsigned long m = std::strtoul(model.c_str(), &end, 0);
    if (model.empty() || *end || m > 255) return false;
    settings.model = static_cast<uint8_t>(m);
    if (second == std::string::npos) return true;
    // Each pass takes one option up to the next ':'. An empty option, such as one after a trailing
    // ':', matches no case and fails.
    for (size_t at = second + 1;;) {
        // serial-text takes the rest, colons and all.
        const size_t next = text.compare(at, 12, "serial-text=") == 0 ? std::string::npos : text.find(':', at);
        const std::string fault = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (fault == "busy") options.busy = true;
        else if (fault == "stall-in") options.stallIn = 1;
        else if (fault == "io-errors") options.transferErrors = 5;
        else if (fault == "excluded-product") options.excludedProduct = true;
        else if (fault == "short-serial") options.shortSerial = true;
        else if (fault == "loader-replug") options.loaderReplugs = 1;
        else if (fault == "denied") options.denied = true;
        else if (fault.rfind("serial-text=", 0) == 0) options.serialText = fault.substr(12);
        else if (fault.rfind("port=", 0) == 0) {
            // An invalid path rejects the whole spec here, so it never reaches the bus.
            options.portPath = fault.substr(5);
            if (!validPortPath(options.portPath)) return false;
        } else if (fault == "rom-after=load") options.romAfter = UsbOptions::RomAfter::load;
        else if (fault == "rom-after=reboot") options.romAfter = UsbOptions::RomAfter::reboot;
        else if (fault.rfind("plug-after=", 0) == 0) {
            const unsigned long ms = std::strtoul(fault.c_str() + 11, &end, 10);
            // The size test rejects "plug-after=" with no digits, which strtoul would otherwise
            // read as 0.
            if (fault.size() == 11 || *end || ms > 0xFFFFFFFFul) return false;
            options.plugAfterMs = static_cast<uint32_t>(ms);
        }
        else return false;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return true;
}

namespace {

// A privileged command would open a node of mode 0 all the same: the
// commands started from here on get no right to override file modes. A
// process without the right to give it up has none to begin with.
void withoutFileModeOverride() {
    // Dropping a capability from the bounding set leaves this process's current rights as they are
    // but withholds it from programs executed later. A failing prctl is ignored.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

}  // namespace

int serveUsb(const SimSettings& settings, const UsbOptions& options, const std::vector<UsbExtra>& extras,
             const std::function<void(SimDevice&, SimModuleState&)>& prepare, char** command,
             const UsbGuests& guests) {
    // The devices outlive the bus, whose handlers feed them until it is gone.
    SimDevice device(settings);
    auto state = installStandardHandlers(device);
    if (prepare) prepare(device, *state);
    // Declared before bus, so these devices, like device, are destroyed only after the bus.
    std::vector<std::unique_ptr<SimDevice>> others;
    UsbBus bus;
    if (!bus.ok()) {
        std::fputs("vorlestan-sim: cannot make the USB testbed\n", stderr);
        return 1;
    }
    // Ports asked for by name first, so none goes to a device given the lowest free one.
    for (const std::string& port : guests.ports) bus.expectPort(port);
    if (!options.portPath.empty()) bus.expectPort(options.portPath);
    for (const UsbExtra& extra : extras)
        if (!extra.options.portPath.empty()) bus.expectPort(extra.options.portPath);
    // Each entry pairs a device's serial with the stats that attach returns, and is printed once
    // the command ends.
    std::vector<std::pair<uint32_t, UsbStats*>> stats{{settings.serialNumber, &bus.attach(device, state, options)}};
    for (const UsbExtra& extra : extras) {
        others.push_back(std::make_unique<SimDevice>(extra.settings));
        stats.emplace_back(extra.settings.serialNumber,
                           &bus.attach(*others.back(), installStandardHandlers(*others.back()), extra.options));
    }
    // A failing join ends with 1 before any command runs.
    if (guests.join && !guests.join(bus)) {
        // Those that did join stop before the bus goes.
        if (guests.leave) guests.leave();
        return 1;
    }
    if (command && command[0]) {
        // One device marked denied is enough to drop the rights for the whole command.
        const bool denied = options.denied || std::any_of(extras.begin(), extras.end(),
                                                          [](const UsbExtra& e) { return e.options.denied; });
        if (denied) withoutFileModeOverride();
        int status = runUnderBus(bus, command);
        // A failing leave turns a success into 1 but keeps a non-zero status from the command.
        if (guests.leave && !guests.leave() && status == 0) status = 1;
        // What each device saw, for tests and measurements.
        for (const auto& [serial, s] : stats)
            std::fprintf(stderr,
                         "vorlestan-sim: usb %08X enumerations=%llu claims=%llu bulk-out=%llu bulk-out-bytes=%llu "
                         "bulk-in=%llu kernel-reads=%llu kernel-writes=%llu\n",
                         serial, static_cast<unsigned long long>(s->enumerations.load()),
                         static_cast<unsigned long long>(s->claims.load()),
                         static_cast<unsigned long long>(s->bulkOut.load()),
                         static_cast<unsigned long long>(s->bulkOutBytes.load()),
                         static_cast<unsigned long long>(s->bulkIn.load()),
                         static_cast<unsigned long long>(s->kernelReads.load()),
                         static_cast<unsigned long long>(s->kernelWrites.load()));
        return status;
    }
    // Without a command: tell how to reach the bus and serve until a signal.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked first, so this thread takes SIGTERM and SIGINT through sigwait instead of by their
    // default action, which would end the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Printed as NAME=value lines and flushed, so a reader on a pipe has them before the wait
    // starts.
    for (const auto& [name, value] : bus.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    // Either signal ends the wait, and the result is 1 only when leave fails.
    return guests.leave && !guests.leave() ? 1 : 0;
}

// Starts command with this process's environment, where every variable named in given is replaced
// by the value in given. It waits for the command and returns its exit code, 128 plus the signal
// number if it was killed, or 127 if it could not be started.
int runWithEnvironment(char** command, const std::vector<std::pair<std::string, std::string>>& given) {
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const char* equals = std::strchr(*e, '=');
        const std::string name(*e, equals ? static_cast<size_t>(equals - *e) : std::strlen(*e));
        // Matching is on the name before '=', so an inherited PATH=... is dropped when given names
        // PATH; an entry with no '=' is matched by its whole text.
        if (std::any_of(given.begin(), given.end(), [&name](const auto& v) { return v.first == name; })) continue;
        variables.emplace_back(*e);
    }
    for (const auto& [name, value] : given) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings of variables, which are not changed again before the spawn.
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, command[0], nullptr, nullptr, command, envp.data()) != 0) return 127;
    int status = 0;
    // The wait starts again whenever a signal interrupts it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int runUnderBus(const UsbBus& bus, char** command, const std::vector<std::pair<std::string, std::string>>& extra) {
    auto given = bus.environment();
    // extra comes after the bus's variables, and both replace inherited variables of the same
    // name.
    given.insert(given.end(), extra.begin(), extra.end());
    return runWithEnvironment(command, given);
}

}  // namespace sim
