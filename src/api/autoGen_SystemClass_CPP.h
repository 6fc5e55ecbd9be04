#pragma once
/**
 * @file autoGen_SystemClass_CPP.h
 * @brief SystemClass, the system entity of every module.
 */
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "Entity.h"

namespace Quenmark::Vorlestan {

/// The module's system entity (command 3): identity, routing, power and
/// housekeeping options, one UEI exchange each (threads and waits as
/// EntityClass). Units: voltages in microvolts, currents in microamperes,
/// power in microwatts, temperatures in thousandths of a degree Celsius,
/// the uptime in seconds.
class VORLESTAN_API SystemClass : public EntityClass {
public:
    /// Ties the entity to module (which must outlive it); index is 0.
    void init(Module* module, uint8_t index);

    /// The module address the module uses (option 1).
    aErr getModule(uint8_t* value);
    /// Sets the address of the routing module in front of this one.
    aErr setRouter(uint8_t value);
    /// The address of the routing module in front of this one.
    aErr getRouter(uint8_t* value);
    /// Sets the heartbeat interval.
    aErr setHBInterval(uint8_t value);
    /// The heartbeat interval.
    aErr getHBInterval(uint8_t* value);
    /// Sets the user LED (0 off, 1 on).
    aErr setLED(uint8_t value);
    /// The user LED's state.
    aErr getLED(uint8_t* value);
    /// Sets the store slot the firmware boots from.
    aErr setBootSlot(uint8_t value);
    /// The store slot the firmware boots from.
    aErr getBootSlot(uint8_t* value);
    /// The firmware version, packed (aVersion_ParseMajor and the others unpack it).
    aErr getVersion(uint32_t* value);
    /// The model number (aDefs_GetModelName names it).
    aErr getModel(uint8_t* value);
    /// The serial number.
    aErr getSerialNumber(uint32_t* value);
    /// Saves the system settings to the module's store.
    aErr save();
    /// Restarts the module; its link drops and must be connected again.
    aErr reset();
    /// The input voltage, microvolts.
    aErr getInputVoltage(uint32_t* value);
    /// The address offset set by the module's hardware.
    aErr getModuleHardwareOffset(uint8_t* value);
    /// The module's base address.
    aErr getModuleBaseAddress(uint8_t* value);
    /// Sets the address offset chosen in software.
    aErr setModuleSoftwareOffset(uint8_t value);
    /// The address offset chosen in software.
    aErr getModuleSoftwareOffset(uint8_t* value);
    /// The router address setting.
    aErr getRouterAddressSetting(uint8_t* value);
    /// Routes the module's packets to this host (1) or stops (0).
    aErr routeToMe(uint8_t value);
    /// The input current, microamperes.
    aErr getInputCurrent(uint32_t* value);
    /// Time since the module started, seconds.
    aErr getUptime(uint32_t* value);
    /// The highest temperature measured, thousandths of a degree Celsius.
    aErr getMaximumTemperature(int32_t* value);
    /// Has the module log its events.
    aErr logEvents();
    /// The unregulated supply voltage, microvolts.
    aErr getUnregulatedVoltage(int32_t* value);
    /// The unregulated supply current, microamperes.
    aErr getUnregulatedCurrent(int32_t* value);
    /// The temperature now, thousandths of a degree Celsius.
    aErr getTemperature(int32_t* value);
    /// The lowest temperature measured, thousandths of a degree Celsius.
    aErr getMinimumTemperature(int32_t* value);
    /// Which input powers the module.
    aErr getInputPowerSource(uint8_t* value);
    /// Sets how the module chooses its power input.
    aErr setInputPowerBehavior(uint8_t value);
    /// How the module chooses its power input.
    aErr getInputPowerBehavior(uint8_t* value);
    /// The power limit in force, microwatts.
    aErr getPowerLimit(uint32_t* value);
    /// Sets the highest power limit, microwatts.
    aErr setPowerLimitMax(uint32_t value);
    /// The highest power limit, microwatts.
    aErr getPowerLimitMax(uint32_t* value);
    /// The power limit state flags.
    aErr getPowerLimitState(uint32_t* value);
    /// Resets every setting of the module to the factory defaults.
    aErr resetDeviceToFactoryDefaults();
    /// Sets the link interface the module talks on.
    aErr setLinkInterface(uint8_t value);
    /// The link interface the module talks on.
    aErr getLinkInterface(uint8_t* value);
    /// The hardware version, packed as the firmware version.
    aErr getHardwareVersion(uint32_t* value);
    /// The module's error flags.
    aErr getErrors(uint32_t* value);
    /// Sets the LEDs' highest brightness (0 to 255).
    aErr setLEDMaxBrightness(uint8_t value);
    /// The LEDs' highest brightness.
    aErr getLEDMaxBrightness(uint8_t* value);
    /// The firmware's build number.
    aErr getBuild(uint32_t* value);
    /// The protocol feature flags of the firmware.
    aErr getProtocolFeatures(uint32_t* value);

    /// Option 31: count 32-bit values, carried as their bytes in memory order.
    aErr setInputPowerBehaviorConfig(const uint32_t* values, size_t count);
    /// Option 31: up to capacity 32-bit values; *count is how many came.
    aErr getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count);
    /// Option 32: the user-given name, a byte string of any length.
    aErr setName(const uint8_t* name, size_t length);
    /// Option 32: the name, up to capacity bytes (not NUL-terminated); *count
    /// is its length.
    aErr getName(uint8_t* buffer, size_t capacity, size_t* count);
};

}  // namespace Quenmark::Vorlestan
