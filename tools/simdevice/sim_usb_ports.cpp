/*
 * Keeps track of which ports on the emulated bus are taken, and turns a port path into the names a
 * host looks up: its syntax check, its port numbers, its sysfs directory and a hub's udev record.
 * UsbPorts holds three sets under one mutex: ports held by devices, ports held by hubs that carry
 * deeper devices, and ports reserved by expect. take consults all three sets and adds the hubs a
 * new path needs. No method here removes a hub from its set, and release frees only a device's
 * port.
 */
#include "sim_usb_ports.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr size_t kMaxDepth = 7;  // USB allows no more tiers
constexpr unsigned kMaxPort = 31;

// The paths of the hubs above path, nearest the root first.
std::vector<std::string> parents(const std::string& path) {
    // Each '.' ends one ancestor's path, so "1-2.3.4" gives "1-2" and then "1-2.3", while a root
    // port such as "1-2" gives none.
    std::vector<std::string> above;
    for (size_t at = path.find('.'); at != std::string::npos; at = path.find('.', at + 1))
        above.push_back(path.substr(0, at));
    return above;
}

}  // namespace

bool validPortPath(const std::string& path) {
    const std::string bus = std::to_string(kUsbBus) + "-";
    if (path.compare(0, bus.size(), bus) != 0) return false;
    size_t depth = 0;
    size_t at = bus.size();
    while (true) {
        size_t end = at;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
        // A port number is one or two digits with no leading zero, so "1-0", "1-05" and "1-123"
        // all fail here.
        if (end == at || end - at > 2 || path[at] == '0') return false;
        if (std::stoul(path.substr(at, end - at)) > kMaxPort || ++depth > kMaxDepth) return false;
        if (end == path.size()) return true;
        if (path[end] != '.') return false;
        at = end + 1;
    }
}

std::vector<uint8_t> portNumbers(const std::string& path) {
    std::vector<uint8_t> numbers;
    // For "1-2.3", at starts at 2 and reads 2, then reads 3 after the dot, giving {2, 3}. With no
    // '-', find returns npos, the sum wraps to 0 and the loop never runs.
    size_t at = path.find('-') + 1;
    while (at != 0 && at <= path.size()) {
        const size_t end = path.find('.', at);
        numbers.push_back(static_cast<uint8_t>(std::stoul(path.substr(at, end - at))));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return numbers;
}

std::string sysfsPath(const std::string& path) {
    std::string sys = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(kUsbBus);
    for (const std::string& hub : parents(path)) sys += "/" + hub;
    return sys + "/" + path;
}

std::string UsbPorts::take(const std::string& wanted, std::vector<std::string>& hubs) {
    std::lock_guard<std::mutex> hold(m_mutex);
    hubs.clear();
    std::string path = wanted;
    // With no port asked for, the lowest root port is taken that no device or hub holds and that
    // is not reserved, either by itself or as the root of a reserved deeper path; "1-1" is skipped
    // while "1-1.4" is expected.
    if (path.empty()) {
        for (unsigned port = 1; port <= kMaxPort && path.empty(); ++port) {
            const std::string candidate = std::to_string(kUsbBus) + "-" + std::to_string(port);
            const bool wanted = std::any_of(m_expected.begin(), m_expected.end(), [&candidate](const std::string& e) {
                return e == candidate || e.compare(0, candidate.size() + 1, candidate + ".") == 0;
            });
            if (!wanted && !m_devices.count(candidate) && !m_hubs.count(candidate)) path = candidate;
        }
        if (path.empty()) return {};
    }
    if (!validPortPath(path) || m_devices.count(path) || m_hubs.count(path)) return {};
    // No device may sit behind the asked port, so "1-2" fails while "1-2.3" holds a device.
    for (const std::string& device : m_devices)
        if (device.size() > path.size() && device.compare(0, path.size() + 1, path + ".") == 0) return {};
    const std::vector<std::string> above = parents(path);
    // Nor may the asked port sit behind a device, so "1-2.3" fails while "1-2" holds one.
    for (const std::string& hub : above)
        if (m_devices.count(hub)) return {};
    // Only hubs new to the set are reported, so each hub's record is added once; for "1-2.3.4"
    // with "1-2" already a hub, hubs gets just "1-2.3".
    for (const std::string& hub : above)
        if (m_hubs.insert(hub).second) hubs.push_back(hub);
    m_devices.insert(path);
    m_expected.erase(path);
    return path;
}

void UsbPorts::expect(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_expected.insert(path);
}

void UsbPorts::release(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_devices.erase(path);
}

int UsbPorts::nextAddress() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_nextAddress++;
}

std::string hubRecord(const std::string& path, int address) {
    // Device descriptor and one configuration with the hub interface and its
    // interrupt endpoint, as a plain USB 2.0 hub reports them.
    static const char kDescriptors[] =
        "1201000209000140" "AD0B1B000100000000" "01"
        "09021900010100E000" "0904000001090000" "00" "0705810301000C";
    const std::string sys = sysfsPath(path);
    char text[1024];
    // P: names the device below /sys (sysfsPath always begins with "/sys", which the +4 skips),
    // and devpath is the path past the bus, "2.3" for "1-2.3".
    std::snprintf(text, sizeof text,
                  "P: %s\nN: bus/usb/%03d/%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\nE: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nA: busnum=%d\nA: devnum=%d\n"
                  "A: idVendor=0bad\nA: idProduct=001b\nA: bDeviceClass=09\nA: speed=480\n"
                  "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: devpath=%s\nH: descriptors=%s\n\n",
                  sys.c_str() + 4, kUsbBus, address, kUsbBus, address, kUsbBus, address, kUsbBus, address,
                  path.substr(path.find('-') + 1).c_str(), kDescriptors);
    return text;
}

}  // namespace sim
