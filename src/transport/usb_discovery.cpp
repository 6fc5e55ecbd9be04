// USB discovery: the devices libusb lists that name themselves as ours.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "aDebugging.h"
#include "unix_discovery.h"
#include "vlusb_driver.h"

namespace {

// Serial strings are read into one byte less than this, so the buffer always ends in a zero.
constexpr size_t kUsbSerialBuffer = 32;
// Seven ports is the most that a depth held in three bits can count. With the 8-bit bus and five
// bits per port, a full path uses 46 of the 64 bits.
constexpr int kMaxPortDepth = 7;
constexpr unsigned kMaxBus = 255;
// The largest port number that fits the five bits each port gets.
constexpr unsigned kMaxPort = 31;
// Packed port path: the bus in bits 0-7, the depth in bits 8-10, then five
// bits per port from bit 11.
constexpr unsigned kDepthShift = 8;
constexpr unsigned kPortsShift = 11;
constexpr unsigned kPortBits = 5;

// A decimal number from 1 to max without a leading zero; moves text past it.
bool number(const char*& text, unsigned max, unsigned* value) {
    // A leading zero or a value of zero is refused. With max 255, "256" fails once its third digit
    // pushes past 255, before more digits could overflow. text moves even on failure, so callers
    // give up on the whole path.
    if (*text < '1' || *text > '9') return false;
    unsigned n = 0;
    while (*text >= '0' && *text <= '9') {
        n = n * 10 + static_cast<unsigned>(*text++ - '0');
        if (n > max) return false;
    }
    *value = n;
    return true;
}

struct PlainCallback {
    aDiscoveryModuleFoundProc callback;
    void* ref;
};

// Adapts a plain module callback to the port-aware walk by dropping the path.
bool withoutPort(const linkSpec* spec, const char*, bool* success, void* ref) {
    const auto* plain = static_cast<const PlainCallback*>(ref);
    return plain->callback(spec, success, plain->ref);
}

}  // namespace

void vlusb_port_path(libusb_device* device, char (&text)[aUSB_PORT_PATH_SIZE]) {
    text[0] = '\0';
    uint8_t ports[kMaxPortDepth] = {};
    // No port numbers, or an error, leaves the text empty, which callers treat as a device without
    // a port path.
    const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    if (depth <= 0) return;
    // Bus 1 with ports 2 and 3 gives "1-2.3".
    int used = std::snprintf(text, sizeof text, "%u", libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%c%u", i == 0 ? '-' : '.',
                              ports[i]);
}

bool aUSBPortPath_Parse(const char* text, uint64_t* packed) {
    if (!text) return false;
    unsigned bus = 0;
    // The bus must be followed by a dash and at least one port.
    if (!number(text, kMaxBus, &bus) || *text++ != '-') return false;
    uint64_t value = bus;
    unsigned depth = 0;
    for (;;) {
        unsigned port = 0;
        if (depth == static_cast<unsigned>(kMaxPortDepth) || !number(text, kMaxPort, &port)) return false;
        // "1-2.3" packs bus 1, port 2 at bit 11 (0x1000), port 3 at bit 16 (0x30000) and depth 2
        // at bit 8 (0x200), giving 0x31201.
        value |= static_cast<uint64_t>(port) << (kPortsShift + kPortBits * depth);
        ++depth;
        // Only the end of the text or a dot may follow a port; an eighth port fails at the depth
        // check.
        if (*text == '\0') break;
        if (*text++ != '.') return false;
    }
    value |= static_cast<uint64_t>(depth) << kDepthShift;
    // A null packed lets callers check the form alone.
    if (packed) *packed = value;
    return true;
}

bool aUSBPortPath_Format(uint64_t packed, char (&text)[aUSB_PORT_PATH_SIZE]) {
    text[0] = '\0';
    const unsigned bus = packed & 0xFF;
    const unsigned depth = (packed >> kDepthShift) & 0x7;
    // A value is refused when bus or depth is 0, when any bit past the last port is set, or when a
    // port inside it is 0. Only values of the shape Parse makes are formatted.
    if (bus == 0 || depth == 0 || packed >> (kPortsShift + kPortBits * depth) != 0) return false;
    // Built in a local buffer and copied only on success, so text stays empty on any refusal.
    char made[aUSB_PORT_PATH_SIZE];
    int used = std::snprintf(made, sizeof made, "%u", bus);
    for (unsigned i = 0; i < depth; ++i) {
        const unsigned port = (packed >> (kPortsShift + kPortBits * i)) & ((1u << kPortBits) - 1);
        if (port == 0) return false;
        used += std::snprintf(made + used, sizeof made - static_cast<size_t>(used), "%c%u", i == 0 ? '-' : '.', port);
    }
    std::memcpy(text, made, sizeof made);
    return true;
}

uint8_t aDiscovery_EnumerateUSBPortsOf(uint16_t vendor, uint16_t product, aDiscoveryUSBPortProc callback, void* ref) {
    if (!callback) return 0;
    const VorlestanUsbContext context = Vorlestan_libusb_context();
    if (!context) return 0;
    uint8_t count = 0;
    // Returning true goes on to the next device; a false from the callback ends the walk.
    vlusb_for_each_device(context.get(), [&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        if (descriptor.idVendor != vendor || descriptor.idProduct != product) return true;
        char path[aUSB_PORT_PATH_SIZE];
        vlusb_port_path(device, path);
        if (!*path) return true;
        // Every matching device with a port path is counted, even the one whose callback stops the
        // walk.
        ++count;
        return callback(path, ref);
    });
    return count;
}

uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref) {
    if (!callback) return 0;
    PlainCallback plain{callback, ref};
    return aDiscovery_EnumerateUSBPorts(withoutPort, &plain);
}

uint8_t aDiscovery_EnumerateUSBPorts(aDiscoveryUSBFoundProc callback, void* ref) {
    if (!callback) return 0;
    // Held until the list and every handle made from it are gone.
    const VorlestanUsbContext context = Vorlestan_libusb_context();
    if (!context) return 0;
    uint8_t count = 0;
    vlusb_for_each_device(context.get(), [&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        // Only devices of our vendor that lack the excluded product bit are opened.
        if (descriptor.idVendor != aVLUSB_VENDOR_ID || (descriptor.idProduct & aVLUSB_PRODUCT_EXCLUDED_BIT))
            return true;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            // Access refusals are counted for vlusb_permission_refusals, and the device is
            // skipped.
            if (opened == LIBUSB_ERROR_ACCESS) vlusb_note_permission_refusal();
            aDebug_Printf(aDEBUG_DISCOVERY, "USB discovery: open failed (%d)\n", opened);
            return true;
        }
        bool more = true;
        unsigned char text[kUsbSerialBuffer] = {};
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
        uint32_t serial = 0;
        // Only a serial string the transport can open names a device.
        if (length > 0 && vlusb_parse_serial(reinterpret_cast<const char*>(text), &serial)) {
            linkSpec spec{};
            spec.type = USB;
            spec.serialNumber = serial;
            spec.usbId = serial;
            // The model is the low byte of the product id.
            spec.model = descriptor.idProduct & 0xFF;
            char path[aUSB_PORT_PATH_SIZE];
            vlusb_port_path(device, path);
            bool success = false;
            more = callback(&spec, path, &success, ref);
            // Only devices that the callback reports as taken are counted.
            if (success) ++count;
        }
        // The handle is closed after the callback, whatever it answered.
        libusb_close(handle);
        return more;
    });
    return count;
}

bool aDiscovery_USBPortOccupant(const char* wanted, uint16_t* vendor, uint16_t* product) {
    // An empty wanted path is refused: devices without port numbers have empty paths and would
    // match it.
    if (!wanted || !*wanted || !vendor || !product) return false;
    const VorlestanUsbContext context = Vorlestan_libusb_context();
    if (!context) return false;
    bool found = false;
    vlusb_for_each_device(context.get(), [&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        char path[aUSB_PORT_PATH_SIZE];
        vlusb_port_path(device, path);
        // The first device at that path wins; its ids are reported and the walk stops.
        if (std::strcmp(path, wanted) != 0) return true;
        *vendor = descriptor.idVendor;
        *product = descriptor.idProduct;
        found = true;
        return false;
    });
    return found;
}
