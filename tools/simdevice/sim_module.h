#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"

// The module-level protocol layers of the simulated device: module queries
// (cmdINFO), the debug echo, the system entity, the store entity and the
// I2C entity, and the routing of packets to modules on its I2C bus.
namespace sim {

struct UpgradeState;
struct SimStreamState;
struct SimSlotState;

// One UEI packet as the device received it, for tests to inspect.
struct SimRequest {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t specifier = 0;
    std::vector<uint8_t> value;
};

// Counts of one entity class that the module queries report.
struct SimEntityInfo {
    uint8_t count = 0;
    uint8_t subClasses = 0;
    uint8_t group = 0;
};

// Everything the handlers keep; a test may read or change it while the
// device runs, holding mutex.
struct SimModuleState {
    std::mutex mutex;

    // System entity option values (8- or 32-bit, by option).
    std::map<uint8_t, uint32_t> values;
    std::vector<uint8_t> name;
    std::vector<uint8_t> powerBehaviorConfig;
    uint32_t uniqueId[4] = {0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F000};
    std::map<uint8_t, SimEntityInfo> entities;

    // Every UEI request taken, in order of arrival.
    std::vector<SimRequest> requests;
    uint32_t routeToMeOn = 0;
    uint32_t routeToMeOff = 0;

    // I2C targets: address -> the bytes last written there.
    std::map<uint8_t, std::vector<uint8_t>> i2c;
    bool pullup = false;
    uint8_t lastI2CSpeed = 0;

    // State of each module this device routes to, by module address.
    std::map<uint8_t, std::shared_ptr<SimModuleState>> busModules;

    // The firmware upgrade handler's state (sim_upgrade.h).
    std::shared_ptr<UpgradeState> upgrade;
    // Stream samples (sim_stream.h), store slots and factory data (sim_slots.h).
    std::shared_ptr<SimStreamState> stream;
    std::shared_ptr<SimSlotState> slots;

    // Byte string being received.
    std::vector<uint8_t> incoming;
    uint8_t incomingOption = 0;
    uint8_t incomingSequence = 0;

    // Fault switches.
    uint32_t byteStringAckDelayMs = 0;  // before acknowledging a byte-string set
    uint8_t buildReplyLength = 6;       // data length of the build answer
    bool corruptDebugEcho = false;
};

// How many system reset requests (option 11, set) the device has taken.
size_t systemResets(SimModuleState& state);

// Installs every standard handler on device and returns their state.
std::shared_ptr<SimModuleState> installStandardHandlers(SimDevice& device);

// Handlers of the single protocol layers, each with the shared state.
void installSystemHandlers(SimDevice& device, std::shared_ptr<SimModuleState> state);
void installI2CHandler(SimDevice& device, std::shared_ptr<SimModuleState> state);

// Starts a device for each of settings.busModules and routes packets
// addressed to them; the devices live as long as device's forwarder, their
// states are listed in routerState.busModules.
void installRouter(SimDevice& device, SimModuleState& routerState);

// Sets one identity option by its long command-line name: "version"
// (MAJOR.MINOR.PATCH or a packed number), "build", "name", "router"
// (router address), "i2c" (target address), "bus-module" (ADDRESS:SERIAL_HEX
// [:MODEL]), "stream", "slot", "factory" (sim_data_settings.h). False for an
// unknown name or a bad value.
bool applyOption(SimSettings& settings, const std::string& name, const std::string& value);

}  // namespace sim
