#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "sim_module.h"
#include "sim_usb_ports.h"

// The device on emulated USB: a umockdev testbed holds its sysfs entry,
// descriptors and usbfs node, and a handler answers the usbfs calls that an
// unmodified libusb makes, feeding bulk OUT bytes to the simulated device and
// serving its output to bulk IN. Processes see the bus when they run with
// umockdev's preload library and the testbed's directory (UsbBus::environment).
struct _UMockdevTestbed;

namespace sim {

struct UsbOptions {
    uint16_t maxPacket = 512;      // of both bulk endpoints: 64 or 512
    // Serve the maker's kernel driver node /dev/vorlestan.%08X too: reads
    // and writes of the node reach the device, and the driver holds the USB
    // interface (claims are refused).
    bool kernelNode = false;
    // Fault switches.
    bool busy = false;             // the interface is claimed by another process
    uint32_t stallIn = 0;          // the next N bulk IN transfers stall
    uint32_t transferErrors = 0;   // the next N bulk IN transfers fail
    bool excludedProduct = false;  // product id with bit 15 set
    bool shortSerial = false;      // a 7-character serial number string
    // The device's node refuses the command access (mode 0; the command
    // runs without the right to override file modes).
    bool denied = false;
    // The serial number string in place of "%08X" when not empty.
    std::string serialText;
    // After LOAD, the loader's first N syncs are each followed by the device
    // leaving the bus once more and coming back at a new address.
    uint32_t loaderReplugs = 0;
    // Not on the bus at first: plugged in this long after the bus starts.
    uint32_t plugAfterMs = 0;
    // Not on the bus until UsbBus::plugIn is called for it: a device whose
    // arrival an event decides (a chip that boots) is made with the bus, so
    // that nothing about the testbed changes but its plugging in.
    bool held = false;
    // The port path ("1-2.3") the device appears at; the lowest free "1-N"
    // when empty.
    std::string portPath;
    // The device falls into its boot ROM at this step of an update: it leaves
    // the bus and the bus's fall hook brings up the ROM at its port.
    enum class RomAfter { never, load, reboot };
    RomAfter romAfter = RomAfter::never;
};

// One usbfs or kernel-node call counter set, for tests and benchmarks.
struct UsbStats {
    std::atomic<uint64_t> bulkOut{0};
    std::atomic<uint64_t> bulkOutBytes{0};
    std::atomic<uint64_t> bulkIn{0};
    std::atomic<uint64_t> reaps{0};
    std::atomic<uint64_t> claims{0};
    std::atomic<uint64_t> enumerations{0};  // times the device (re)appeared
    std::atomic<uint64_t> kernelReads{0};   // calls on the kernel driver's node
    std::atomic<uint64_t> kernelWrites{0};
    std::string portPath;  // set once, before the device is first plugged in
};

// One "vorlestan-sim --usb-extra" value: SERIAL[:MODEL[:FAULT]] with FAULT
// one of busy, stall-in, io-errors (five), excluded-product, short-serial,
// loader-replug, denied, port=PATH, rom-after=load|reboot, plug-after=MS or
// serial-text=TEXT;
// several FAULT fields may follow one another, serial-text last.
// False for a malformed text.
bool parseUsbExtra(const std::string& text, SimSettings& settings, UsbOptions& options);

class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // False when the testbed could not be made.
    bool ok() const;
    // The testbed's root, for UMOCKDEV_DIR.
    std::string rootDir() const;
    // The testbed itself, for devices of other kinds on the same bus.
    _UMockdevTestbed* testbed() const;
    // Variables a process needs to see this bus: UMOCKDEV_DIR and LD_PRELOAD
    // (the preload library ahead of any already given).
    std::vector<std::pair<std::string, std::string>> environment() const;

    // Puts a device on the bus; device and state must outlive the bus. After
    // LOAD the device leaves the bus and comes back at a new address as its
    // loader; after REBOOT it comes back with the identity it was flashed
    // with. Returns its statistics.
    UsbStats& attach(SimDevice& device, std::shared_ptr<SimModuleState> state, const UsbOptions& options);

    // Takes a port for a device of another kind (wanted, or the lowest free
    // "1-N" when empty), with the hubs above it; empty when the port is
    // malformed or taken. releasePort gives it up when the device has left.
    std::string takePort(const std::string& wanted);
    void releasePort(const std::string& path);
    // A port a device will take by name later, kept from those given the
    // lowest free port meanwhile.
    void expectPort(const std::string& path);
    // A free device address (devnum) on the bus.
    int nextAddress();
    // Runs task on the bus's own thread after ms, where the testbed may change.
    void later(uint32_t ms, std::function<void()> task);
    // Called on the bus's thread when a device with UsbOptions::romAfter
    // falls into its boot ROM: it has left the bus for good and its port is
    // free for the ROM. Set before any update can reach a device.
    using FallHook = std::function<void(const std::string& port, SimDevice& device, SimModuleState& state)>;
    void onFallToRom(FallHook hook);

    // Takes the device off the bus and back after gapMs at a new address.
    void replug(size_t index, uint32_t gapMs);
    // Plugs in the held device with these statistics (attach's answer)
    // after ms, on the bus's thread; nothing when it was plugged in before.
    void plugIn(const UsbStats& device, uint32_t ms);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

struct UsbExtra {
    SimSettings settings;
    UsbOptions options;
};

// Devices of other kinds on the same bus (the i.MX boot ROMs): the ports
// they will take, join to put them on the bus once it is made (false when
// they cannot be), leave to take them off before it goes (returns false when
// something they were to write failed).
struct UsbGuests {
    std::vector<std::string> ports;
    std::function<bool(UsbBus&)> join;
    std::function<bool()> leave;
};

// vorlestan-sim --usb: puts the device (prepared by prepare, e.g. for
// traces) and the extra devices on a new bus and runs command under it,
// returning its exit status; without a command, prints the environment
// that reaches the bus and serves until SIGTERM or SIGINT.
int serveUsb(const SimSettings& settings, const UsbOptions& options, const std::vector<UsbExtra>& extras,
             const std::function<void(SimDevice&, SimModuleState&)>& prepare, char** command,
             const UsbGuests& guests = {});

// Starts this program again under umockdev's preload (unless it already
// runs there), so that the bus's hot-plug events reach the processes that
// watch it. Returns only when that cannot be done.
void enterPreload(char** argv);

// Runs command with the given variables replacing any of the same name in
// this process's environment and returns its exit status; 127 when it
// cannot be started. Variables for a command go through here: once threads
// run, setenv would race with them.
int runWithEnvironment(char** command, const std::vector<std::pair<std::string, std::string>>& given);

// Runs command under the bus (its environment added, then extra) and
// returns as runWithEnvironment does.
int runUnderBus(const UsbBus& bus, char** command,
                const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace sim
