#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Port paths on the emulated bus: the sysfs name a host sees ("1-2.3": bus 1,
// port 2 of the root hub, port 3 of the hub behind it), from which libusb
// takes its bus and port numbers and hidapi's udev walk finds the device.
namespace sim {

constexpr int kUsbBus = 1;

// False for a text that is no port path on this bus: "1-P[.P]...", each P
// 1..31, at most 7 ports deep.
bool validPortPath(const std::string& path);

// The port numbers of a valid path, root hub's port first.
std::vector<uint8_t> portNumbers(const std::string& path);

// "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3" for "1-2.3".
std::string sysfsPath(const std::string& path);

// Which port paths are taken by devices and by the plain hubs that carry
// deeper ones. Thread-safe.
class UsbPorts {
public:
    // Takes wanted (or, when empty, the lowest free "1-N") for a device and
    // returns it, with hubs lists the hubs it needs that are not there yet,
    // nearest the root first; empty when wanted is malformed, taken, a hub's
    // port or behind a device's port.
    std::string take(const std::string& wanted, std::vector<std::string>& hubs);
    // A port a device will ask for by name later: no device given the lowest
    // free port takes it or a hub above it meanwhile.
    void expect(const std::string& path);
    // A device has left its port for good; another may take it.
    void release(const std::string& path);
    // The next free device address on the bus.
    int nextAddress();

private:
    std::mutex m_mutex;
    std::set<std::string> m_devices;
    std::set<std::string> m_hubs;
    std::set<std::string> m_expected;
    int m_nextAddress = 5;
};

// The udev record of a plain USB 2.0 hub at path with the given address.
std::string hubRecord(const std::string& path, int address);

}  // namespace sim
