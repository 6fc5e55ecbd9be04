// Installs the module-level layers on a simulated device: the debug echo,
// the system, store and I2C entities, module queries, and the routing of
// packets to the modules on its I2C bus.
#include "sim_module.h"

#include <cerrno>
#include <cstdlib>

#include "aDefs.h"
#include "sim_slots.h"
#include "sim_stream.h"
#include "sim_upgrade.h"

namespace sim {

namespace {

void answerDebug(SimDevice& device, SimModuleState& state, const SimPacket& request) {
    SimPacket echo = request;
    echo.address = device.settings().moduleAddress;
    bool corrupt = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        corrupt = state.corruptDebugEcho;
    }
    // Flipping the last byte changes the echo only when the packet has more than one byte; a
    // one-byte packet comes back unchanged.
    if (corrupt && echo.length > 1) echo.data[echo.length - 1] ^= 0xFF;
    device.send(echo);
}

bool parseUnsigned(const std::string& text, int base, unsigned long max, unsigned long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    // strtoul alone would accept trailing text and large values; both the end check and max reject
    // them.
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// MAJOR.MINOR.PATCH packed as a device reports it: the current layout from
// 2.15 on, the legacy one below.
bool parseVersion(const std::string& text, uint32_t* packed) {
    unsigned long parts[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        // Only the first search may miss a dot, in which case the whole text is a packed number;
        // "2.15", which has one dot, fails.
        const size_t dot = i < 2 ? text.find('.', start) : std::string::npos;
        if (i < 2 && dot == std::string::npos) {
            unsigned long whole = 0;
            if (i != 0 || !parseUnsigned(text, 0, 0xFFFFFFFFul, &whole)) return false;
            *packed = static_cast<uint32_t>(whole);
            return true;
        }
        // Each part is decimal, 0 to 255; the third part runs to the end of the text.
        if (!parseUnsigned(text.substr(start, dot - start), 10, 255, &parts[i])) return false;
        start = dot + 1;
    }
    // "2.15.3" is current and packs to 0x2F020F03; "2.14.1" is legacy and packs 2<<28 | 14<<24 | 1
    // = 0x2E000001.
    const bool current = parts[0] > 2 || (parts[0] == 2 && parts[1] > 14);
    *packed = current ? 0x2F000000u | parts[0] << 16 | parts[1] << 8 | parts[2]
                      : static_cast<uint32_t>(parts[0] << 28 | (parts[1] & 0xF) << 24 | parts[2]);
    return true;
}

bool evenAddress(const std::string& text, uint8_t* address) {
    unsigned long value = 0;
    // Accepts even addresses from 2 to 254 in any C base: "0x10" gives 16, while "0" and "7" fail.
    if (!parseUnsigned(text, 0, 254, &value) || value == 0 || value % 2) return false;
    *address = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

std::shared_ptr<SimModuleState> installStandardHandlers(SimDevice& device) {
    auto state = std::make_shared<SimModuleState>();
    installSystemHandlers(device, state);
    installI2CHandler(device, state);
    device.setHandler(cmdDEBUG, [state](SimDevice& d, const SimPacket& p) { answerDebug(d, *state, p); });
    // Each install stores its state here before installRouter runs, which needs the routed
    // modules' upgrade state.
    state->upgrade = installUpgradeHandler(device, state);
    state->stream = installStreamHandler(device);
    state->slots = installSlotHandlers(device);
    // The router is installed last, and only for a device that lists bus modules.
    if (!device.settings().busModules.empty()) installRouter(device, *state);
    return state;
}

void installRouter(SimDevice& device, SimModuleState& routerState) {
    struct Routed {
        std::unique_ptr<SimDevice> device;
        std::shared_ptr<SimModuleState> state;
    };
    // The map is shared with the forwarder lambda, so the routed devices last as long as the
    // forwarder.
    auto modules = std::make_shared<std::map<uint8_t, Routed>>();
    for (const SimSettings& settings : device.settings().busModules) {
        SimSettings routedSettings = settings;
        routedSettings.routerAddress = device.settings().moduleAddress;
        Routed routed{std::make_unique<SimDevice>(routedSettings), nullptr};
        // Their answers travel back over the router's own connection.
        routed.device->setOutput([&device](const uint8_t* bytes, size_t length) { device.sendRaw(bytes, length); });
        // Each module gets the full standard handler set of its own, built by the same function.
        routed.state = installStandardHandlers(*routed.device);
        {
            std::lock_guard<std::mutex> lock(routed.state->upgrade->mutex);
            // The upgrade handler is already installed, so this flag is set under the upgrade
            // state's own mutex.
            routed.state->upgrade->deferRestart = true;
        }
        {
            std::lock_guard<std::mutex> lock(routerState.mutex);
            // A repeated module address replaces the earlier module in both maps.
            routerState.busModules[settings.moduleAddress] = routed.state;
        }
        (*modules)[settings.moduleAddress] = std::move(routed);
    }
    device.setForwarder([modules](const SimPacket& packet) {
        const auto found = modules->find(packet.address);
        // False lets the router handle packets for addresses it does not route.
        if (found == modules->end()) return false;
        // A module restarting after REBOOT takes the packet and answers nothing.
        if (moduleAway(*found->second.state->upgrade, *found->second.state, steadyMs())) return true;
        // Rebuilds the raw form that feed takes: address, length, then the data bytes.
        uint8_t bytes[kMaxData + 2];
        bytes[0] = packet.address;
        bytes[1] = packet.length;
        for (uint8_t i = 0; i < packet.length; ++i) bytes[2 + i] = packet.data[i];
        found->second.device->feed(bytes, packet.length + 2u);
        return true;
    });
}

bool applyOption(SimSettings& settings, const std::string& name, const std::string& value) {
    unsigned long number = 0;
    if (name == "version") return parseVersion(value, &settings.version);
    if (name == "build") {
        if (!parseUnsigned(value, 10, 0xFFFFFFFFul, &number)) return false;
        settings.build = static_cast<uint32_t>(number);
        return true;
    }
    if (name == "name") {
        settings.name = value;
        return true;
    }
    if (name == "router") return evenAddress(value, &settings.routerAddress);
    if (name == "stream") {
        SimStreamChannel channel;
        if (!parseStreamChannel(value, &channel)) return false;
        settings.streams.push_back(channel);
        return true;
    }
    if (name == "slot") {
        SimSlotSetting slot;
        if (!parseSlotSetting(value, &slot)) return false;
        settings.slots.push_back(slot);
        return true;
    }
    if (name == "factory") {
        uint8_t selector = 0;
        std::vector<uint8_t> data;
        if (!parseFactorySetting(value, &selector, &data)) return false;
        settings.factory[selector] = data;
        return true;
    }
    if (name == "i2c") {
        uint8_t address = 0;
        if (!evenAddress(value, &address)) return false;
        settings.i2cTargets.push_back(address);
        return true;
    }
    // For example, "0x10:1A2B:19" gives address 16, serial 0x1A2B and model 19; the serial is
    // always hex, while the address and model take C prefixes.
    if (name == "bus-module") {
        const size_t colon = value.find(':');
        if (colon == std::string::npos) return false;
        SimSettings module;
        const size_t second = value.find(':', colon + 1);
        if (!evenAddress(value.substr(0, colon), &module.moduleAddress)) return false;
        if (!parseUnsigned(value.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1),
                           16, 0xFFFFFFFFul, &number))
            return false;
        module.serialNumber = static_cast<uint32_t>(number);
        if (second != std::string::npos) {
            if (!parseUnsigned(value.substr(second + 1), 0, 255, &number)) return false;
            module.model = static_cast<uint8_t>(number);
        }
        settings.busModules.push_back(module);
        return true;
    }
    return false;
}

size_t systemResets(SimModuleState& state) {
    // The low six bits hold the option and bit 7 marks a set, so option 0x8B counts and 0x0B does
    // not.
    constexpr uint8_t kSystemReset = 11;
    std::lock_guard<std::mutex> hold(state.mutex);
    size_t resets = 0;
    for (const SimRequest& r : state.requests)
        if (r.command == cmdSYSTEM && (r.option & 0x3F) == kSystemReset && (r.option & 0x80)) ++resets;
    return resets;
}

}  // namespace sim
