/*
 * Enumerates USB ports through aDiscovery callbacks to tell where a device is. One PortSearch
 * drives searched in two ways: by serial, to find a device's port, or by port, to find which of
 * our devices sits there. _report_device_whereabouts first checks the port's USB ids for a boot
 * ROM and only then asks which device occupies the port.
 */
#include "DeviceWhereabouts.h"

#include "unix_discovery.h"

namespace {

constexpr uint16_t kImxBootRomVendor = 0x1FC9;
constexpr uint16_t kImxBootRomProduct = 0x0130;

struct PortSearch {
    uint32_t serial = 0;
    std::string port;  // in: the port sought (by occupant) or out: where serial is
    unsigned matches = 0;
    bool byPort = false;
    uint32_t occupant = 0;
};

// Returning false stops the enumeration. A port search stops at the first device at that port,
// while a serial search reads every port so that duplicates are counted; ports without a path are
// never recorded.
bool searched(const linkSpec* spec, const char* port, bool* success, void* ref) {
    auto* search = static_cast<PortSearch*>(ref);
    *success = true;
    if (search->byPort) {
        if (search->port != port)
            return true;
        search->occupant = spec->serialNumber;
        ++search->matches;
        return false;
    }
    if (spec->serialNumber == search->serial && *port) {
        search->port = port;
        ++search->matches;
    }
    return true;
}

}  // namespace

std::string _usb_port_of(uint32_t serial) {
    PortSearch search;
    search.serial = serial;
    aDiscovery_EnumerateUSBPorts(searched, &search);
    // Two unprogrammed devices sharing one serial give two matches, and so an empty port.
    return search.matches == 1 ? search.port : std::string();
}

bool _report_device_whereabouts(UpdaterDisplayInterface& display, uint32_t serial, const std::string& port) {
    if (port.empty())
        return false;
    uint16_t vendor = 0, product = 0;
    // The boot ROM is checked first, by the vendor and product ids at the port.
    if (aDiscovery_USBPortOccupant(port.c_str(), &vendor, &product) && vendor == kImxBootRomVendor &&
        product == kImxBootRomProduct) {
        display.fail("device-in-boot-rom");
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Device %08X did not restart; an i.MX boot ROM is waiting at USB port %s. Recover it with: "
                        "Updater -U -t RECOVER -s USB -d %08X",
                        serial, port.c_str(), serial);
        return true;
    }
    PortSearch search;
    search.byPort = true;
    search.port = port;
    aDiscovery_EnumerateUSBPorts(searched, &search);
    // The device itself back at its port is no failure of this kind.
    if (search.matches == 0 || search.occupant == serial)
        return false;
    display.fail("device-in-liveloader");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Device %08X did not restart; a liveloader (serial number %08X) is waiting at USB port %s. "
                    "Recover it with: Updater -U -t RECOVER -s USB -d %08X",
                    serial, search.occupant, port.c_str(), serial);
    return true;
}

namespace {

bool romFound(const char* port, void* ref) {
    static_cast<std::vector<std::string>*>(ref)->emplace_back(port);
    return true;
}

// Ports without a path are skipped, and the enumeration always goes on.
bool ourFound(const linkSpec* spec, const char* port, bool* success, void* ref) {
    *success = true;
    if (*port)
        static_cast<std::vector<std::pair<std::string, uint32_t>>*>(ref)->emplace_back(port, spec->serialNumber);
    return true;
}

}  // namespace

std::vector<std::string> _imx_boot_rom_ports() {
    std::vector<std::string> ports;
    aDiscovery_EnumerateUSBPortsOf(kImxBootRomVendor, kImxBootRomProduct, romFound, &ports);
    return ports;
}

std::vector<std::pair<std::string, uint32_t>> _our_usb_ports() {
    std::vector<std::pair<std::string, uint32_t>> ours;
    aDiscovery_EnumerateUSBPorts(ourFound, &ours);
    return ours;
}
