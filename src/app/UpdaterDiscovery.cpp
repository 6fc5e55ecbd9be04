// Finding devices: directly attached or reachable ones, and the modules on a
// routing device's I2C network.
#include "UpdaterDiscovery.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "aDefs.h"
#include "aVersion.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_discovery.h"
#include "unix_streamusb.h"

using Quenmark::Vorlestan::aFluxConfig;
using Quenmark::Vorlestan::I2CClass;
using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint8_t kDefaultModuleAddress = 2;
constexpr uint8_t kFirstNetworkAddress = 2;
constexpr uint8_t kLastNetworkAddress = 252;
constexpr uint8_t kFastestI2CSpeed = 3;
constexpr uint8_t kInfoBuild = 0xFF;
constexpr size_t kNameCapacity = 32;

// Discovery callback: copies each spec into the vector passed as ref. It returns true so
// enumeration goes on to the next device.
bool _discovered_device(const linkSpec* spec, bool* success, void* ref) {
    auto* devices = static_cast<std::vector<DeviceInfo>*>(ref);
    DeviceInfo info;
    info.spec = *spec;
    devices->push_back(info);
    *success = true;
    return true;
}

// Like _discovered_device, but it also keeps the port name the USB enumeration reports.
bool _discovered_usb_device(const linkSpec* spec, const char* port, bool* success, void* ref) {
    auto* devices = static_cast<std::vector<DeviceInfo>*>(ref);
    DeviceInfo info;
    info.spec = *spec;
    info.port = port;
    devices->push_back(info);
    *success = true;
    return true;
}

// found starts as 0, which _discover_link_type takes as "not found".
struct LinkSearch {
    uint32_t serial;
    linkType found;
};

// Returns false to stop enumeration at the first spec with the wanted serial. Every other spec
// returns true, so the search goes on.
bool _discovered_link(const linkSpec* spec, bool* success, void* ref) {
    auto* search = static_cast<LinkSearch*>(ref);
    *success = true;
    if (spec->serialNumber != search->serial)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber, spec->type);
    search->found = spec->type;
    return false;
}

const char* linkTypeName(linkType type) {
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
    }
}

std::string serialText(uint32_t serial) {
    char text[9];
    // Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B". Nine bytes leave room for
    // the terminator.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// One device as the machine-readable list holds it; a device that could not
// be read (shown as in use) has only what discovery itself gave.
nlohmann::json deviceFact(const DeviceInfo& d) {
    const linkSpec& s = d.spec;
    const bool tcp = s.type == TCPIP;
    // Only a USB entry with a nonzero error counts as in use. TCP entries are never marked in use,
    // whatever their error.
    const bool inUse = !tcp && d.error != 0;
    nlohmann::json fact = {{"serial", serialText(s.serialNumber)},
                           {"transport", tcp ? "TCP" : "USB"},
                           {"inUse", inUse},
                           {"model", s.model}};
    if (!d.modelName.empty())
        fact["modelName"] = d.modelName;
    if (tcp) {
        // The address is printed byte by byte in memory order, the same way the table in
        // _display_device_list prints it.
        const auto* ip = reinterpret_cast<const uint8_t*>(&s.ipAddress);
        fact["address"] = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                          std::to_string(ip[3]);
    }
    if (!d.port.empty())
        fact["port"] = d.port;
    if (d.networkAddress != 0)
        fact["networkAddress"] = d.networkAddress;
    // In-use devices stop here. Their version, build and name were never read, so they are left
    // out rather than shown as zeros.
    if (inUse)
        return fact;
    fact["module"] = s.module;
    fact["router"] = s.router;
    fact["version"] = _version_text(d);
    fact["build"] = d.build;
    fact["name"] = d.deviceName;
    return fact;
}

}  // namespace

std::string _version_text(const DeviceInfo& info) {
    return std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.patch);
}

// Permission and not-found are decided from err alone. Any other error asks the USB layer whether
// that serial's claim was refused because the device was busy.
const char* _connect_failure_code(aErr err, uint32_t serial) {
    if (err == aErrPermission)
        return "permission-denied";
    if (err == aErrNotFound)
        return "device-not-found";
    // Found: why the link did not come up varies with timing, who holds the
    // device does not.
    if (vlusb_claim_refused_busy(serial))
        return "device-in-use";
    return "device-unreachable";
}

// All three settings go in one setConfig. The error is both shown and returned; some callers stop
// on it and others carry on.
aErr _disableFlux(Module& module, UpdaterDisplayInterface& display) {
    aFluxConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(ERROR, "Failed to SET network configuration");
    return err;
}

// Sends a one-byte INFO request and accepts only a 6-byte reply. Bytes 2 to 5 form the build, most
// significant first: 00 00 04 D2 gives 1234. length starts at 2, the size of match. A missing link
// or any failed step gives 0.
uint32_t _get_build_number(Module& module) {
    Quenmark::Vorlestan::Link* link = module.getLink();
    if (!link)
        return 0;
    const uint8_t request[1] = {kInfoBuild};
    if (link->sendPacket(module.getModuleAddress(), cmdINFO, 1, request) != aErrNone)
        return 0;
    const uint8_t match[2] = {cmdINFO, kInfoBuild};
    uint8_t length = 2;
    uint8_t reply[aMAX_PACKET_DATA] = {};
    if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != aErrNone || length != 6)
        return 0;
    return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
           static_cast<uint32_t>(reply[4]) << 8 | reply[5];
}

// Fills major, minor and patch, then the module and router addresses. An error at any step returns
// at once and leaves the later fields as they were.
aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone)
        return err;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != aErrNone)
        return err;
    info.spec.module = address;
    if ((err = system.getRouter(&address)) != aErrNone)
        return err;
    info.spec.router = address;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
    // Firmware older than 2.10.4 is skipped with aErrNone, so deviceName stays empty and no error
    // is recorded.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch), 2, 10, 4))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[kNameCapacity];
    size_t length = 0;
    aErr err = system.getName(buffer, sizeof buffer, &length);
    if (err == aErrNone)
        info.deviceName.assign(reinterpret_cast<const char*>(buffer), length);
    return err;
}

// USB is searched first, so a device reachable both ways is reported as USB.
linkType _discover_link_type(uint32_t serial) {
    LinkSearch search{serial, static_cast<linkType>(0)};
    for (linkType type : {USB, TCPIP}) {
        aDiscovery_EnumerateModules(type, _discovered_link, &search, kAllInterfaces);
        if (search.found)
            break;
    }
    return search.found;
}

// Type 0 searches USB, then TCPIP. USB entries come from port enumeration and carry a port; other
// types come from module enumeration. Each device is then connected to in turn to read its build,
// version and name. A failure leaves info.error set and skips the later reads.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    std::vector<linkType> types = type == 0 ? std::vector<linkType>{USB, TCPIP} : std::vector<linkType>{type};
    for (linkType t : types) {
        if (t == USB)
            aDiscovery_EnumerateUSBPorts(_discovered_usb_device, &devices);
        else
            aDiscovery_EnumerateModules(t, _discovered_device, &devices, kAllInterfaces);
    }

    for (DeviceInfo& info : devices) {
        info.modelName = aDefs_GetModelName(static_cast<uint8_t>(info.spec.model));
        Module module(kDefaultModuleAddress, 0);
        // If flux cannot be disabled, the device is not connected, and its error, build and
        // version keep their defaults.
        if (_disableFlux(module, display) != aErrNone)
            continue;
        info.error = module.connectFromSpec(info.spec);
        if (info.error == aErrNone) {
            info.build = _get_build_number(module);
            info.error = _get_version(module, info);
            if (info.error == aErrNone)
                info.error = _get_device_name(module, info);
        }
        // Disconnected whether or not connecting succeeded, before the next device's Module is
        // made.
        module.disconnect();
    }
    // Access is checked only when USB was searched. permission-denied is reported even when some
    // devices were found.
    if (std::find(types.begin(), types.end(), USB) != types.end() && vlusb_device_access(0) == aErrPermission) {
        display.fail("permission-denied");
        _report_usb_permission(display);
    }
    return devices;
}

void _report_usb_permission(UpdaterDisplayInterface& display) {
    // Fleet workers report from their own threads; still said once.
    static std::atomic<bool> told{false};
    // exchange returns the earlier value, so only the first caller across all threads sees false
    // and prints.
    if (told.exchange(true))
        return;
    display.message(ERROR,
                    "No permission to open a Vorlestan USB device: install the udev rule udev/70-vorlestan.rules "
                    "(see README, \"USB access\") and plug the device in again");
}

// Connects to the router and has it route to this host. Each even network address is then probed
// with a two-byte I2C write, and serial, build, version and model are read from each module that
// answers. Routing is switched off and the router disconnected at the end; failures before routing
// began return without that.
std::vector<DeviceInfo> Updater::Discover_VLNetwork_Devices(uint32_t router_serial, linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == 0)
        type = _discover_link_type(router_serial);
    // The found spec is released through aLinkSpec_Destroy when found goes out of scope, on every
    // return path.
    std::unique_ptr<linkSpec, void (*)(linkSpec*)> found(aDiscovery_FindModule(type, router_serial, kAllInterfaces),
                                                         [](linkSpec* s) { aLinkSpec_Destroy(&s); });
    if (!found)
        return devices;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kDefaultModuleAddress, 0);
    // The result is ignored here, and connecting goes on regardless.
    _disableFlux(router, display);
    aErr err = router.connectFromSpec(*found);
    if (err != aErrNone) {
        display.fail(_connect_failure_code(err, found->serialNumber));
        display.message(ERROR, "Error %d on connectFromSpec", err);
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // routeToMe(1) is undone by routeToMe(0) at the end. If it fails, the router is disconnected
    // before returning.
    if ((err = routerSystem.routeToMe(1)) != aErrNone) {
        display.fail("device-error");
        display.message(ERROR, "Error %d on route to me", err);
        router.disconnect();
        return devices;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kFastestI2CSpeed);

    const uint8_t routerAddress = router.getModuleAddress();
    // Only even addresses from 2 through 252 are probed: 126 of them, or one fewer when the
    // router's own address is among them.
    for (unsigned a = kFirstNetworkAddress; a <= kLastNetworkAddress; a += 2) {
        if (a == routerAddress)
            continue;
        const uint8_t address = static_cast<uint8_t>(a);
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0x00, 0x00};
        // Only an address that accepts the write is connected to.
        if (i2c.write(address, 2, probe) != aErrNone)
            continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(address, false, 0);
        _disableFlux(module, display);
        if (module.connectThroughLinkModule(&router) != aErrNone)
            continue;
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != aErrNone) {
            module.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo info;
        // Each entry starts as a copy of the router's spec, then serial, router and link fields
        // are replaced. Module and model are zeroed, so a failed model read leaves 0.
        info.spec = *found;
        info.spec.type = type;
        info.spec.serialNumber = serial;
        info.spec.router = routerAddress;
        info.spec.routerSerialNumber = router_serial;
        info.spec.module = 0;
        info.spec.model = 0;
        info.networkAddress = address;
        info.build = _get_build_number(module);
        // A version error is kept in info.error. A failed model read overwrites it, while a
        // successful model read leaves it in place.
        info.error = _get_version(module, info);
        uint8_t model = 0;
        aErr modelErr = system.getModel(&model);
        if (modelErr == aErrNone) {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        } else {
            info.error = modelErr;
        }
        module.disconnect();
        // A module that gave its serial is always listed, even when its version or model reads
        // failed.
        devices.push_back(std::move(info));
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}

// The machine-readable list is sent before any text, even when it is empty. The header is chosen
// by the requested type, but each row's format by the device's own link type.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type) {
    nlohmann::json facts = nlohmann::json::array();
    for (const DeviceInfo& d : devices)
        facts.push_back(deviceFact(d));
    display.result_field("devices", facts);
    display.message(INFO, "Discovered Devices: (%s)", linkTypeName(type));
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                              "Device Name");
    for (const DeviceInfo& d : devices) {
        const linkSpec& s = d.spec;
        if (s.type == TCPIP) {
            const auto* ip = reinterpret_cast<const uint8_t*>(&s.ipAddress);
            char address[20];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", s.serialNumber,
                            s.module, s.router, d.modelName.c_str(), d.major, d.minor, d.patch, d.build, address,
                            d.deviceName.c_str());
        } else if (d.error != 0) {
            display.message(INFO,
                            "    %08X  [Error (%d): Device in use. Close all other Quenmark associated applications.]",
                            s.serialNumber, d.error);
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", s.serialNumber,
                            s.module, s.router, d.modelName.c_str(), d.major, d.minor, d.patch, d.build,
                            d.deviceName.c_str());
        }
    }
}
