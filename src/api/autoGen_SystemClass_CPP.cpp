/*
 * SystemClass maps each method onto one option number of the system entity and one EntityClass
 * exchange. Most use getUEI8, setUEI8, getUEI32, setUEI32 or callUEI; options 31 and 32 use the
 * byte calls. A setter and its getter share the option number, as setRouter and getRouter share 2.
 * Signed readings are fetched as 32-bit unsigned values and converted, and are handed out on
 * aErrStreamStale as well as on success. The byte getters follow getUEIBytes with
 * getUEIBytesCheck, given the element size.
 */
#include "autoGen_SystemClass_CPP.h"

#include "aDefs.h"

namespace Quenmark::Vorlestan {

void SystemClass::init(Module* module, uint8_t index) {
    // Every call below goes to cmdSYSTEM at this index on module.
    EntityClass::init(module, cmdSYSTEM, index);
}

aErr SystemClass::getModule(uint8_t* value) {
    return getUEI8(1, value);
}

aErr SystemClass::setRouter(uint8_t value) {
    return setUEI8(2, value);
}

aErr SystemClass::getRouter(uint8_t* value) {
    return getUEI8(2, value);
}

aErr SystemClass::setHBInterval(uint8_t value) {
    return setUEI8(3, value);
}

aErr SystemClass::getHBInterval(uint8_t* value) {
    return getUEI8(3, value);
}

aErr SystemClass::setLED(uint8_t value) {
    return setUEI8(4, value);
}

aErr SystemClass::getLED(uint8_t* value) {
    return getUEI8(4, value);
}

aErr SystemClass::setBootSlot(uint8_t value) {
    return setUEI8(6, value);
}

aErr SystemClass::getBootSlot(uint8_t* value) {
    return getUEI8(6, value);
}

aErr SystemClass::getVersion(uint32_t* value) {
    return getUEI32(7, value);
}

aErr SystemClass::getModel(uint8_t* value) {
    return getUEI8(8, value);
}

aErr SystemClass::getSerialNumber(uint32_t* value) {
    return getUEI32(9, value);
}

aErr SystemClass::save() {
    // callUEI carries no value; the option number alone asks the module to act.
    return callUEI(10);
}

aErr SystemClass::reset() {
    return callUEI(11);
}

aErr SystemClass::getInputVoltage(uint32_t* value) {
    return getUEI32(12, value);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
    return getUEI8(13, value);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
    return getUEI8(14, value);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
    return setUEI8(15, value);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
    return getUEI8(15, value);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
    return getUEI8(16, value);
}

aErr SystemClass::routeToMe(uint8_t value) {
    // Option 20 is only ever set here; no getter reads it.
    return setUEI8(20, value);
}

aErr SystemClass::getInputCurrent(uint32_t* value) {
    return getUEI32(21, value);
}

aErr SystemClass::getUptime(uint32_t* value) {
    return getUEI32(22, value);
}

aErr SystemClass::getMaximumTemperature(int32_t* value) {
    // The null check comes before the exchange, so a null pointer sends nothing.
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(23, &raw);
    // A stale reading is still written out, while other errors leave *value untouched. The
    // conversion keeps the bits, so raw 0xFFFFFC18 gives -1000.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::logEvents() {
    return callUEI(24);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(25, &raw);
    // As getMaximumTemperature, on option 25.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(26, &raw);
    // As getMaximumTemperature, on option 26.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::getTemperature(int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(27, &raw);
    // As getMaximumTemperature, on option 27.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::getMinimumTemperature(int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(28, &raw);
    // As getMaximumTemperature, on option 28.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::getInputPowerSource(uint8_t* value) {
    return getUEI8(29, value);
}

aErr SystemClass::setInputPowerBehavior(uint8_t value) {
    return setUEI8(30, value);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
    return getUEI8(30, value);
}

aErr SystemClass::getPowerLimit(uint32_t* value) {
    return getUEI32(33, value);
}

aErr SystemClass::setPowerLimitMax(uint32_t value) {
    return setUEI32(34, value);
}

aErr SystemClass::getPowerLimitMax(uint32_t* value) {
    return getUEI32(34, value);
}

aErr SystemClass::getPowerLimitState(uint32_t* value) {
    return getUEI32(35, value);
}

aErr SystemClass::resetDeviceToFactoryDefaults() {
    // A plain callUEI on option 37, as save and reset are.
    return callUEI(37);
}

aErr SystemClass::setLinkInterface(uint8_t value) {
    return setUEI8(38, value);
}

aErr SystemClass::getLinkInterface(uint8_t* value) {
    return getUEI8(38, value);
}

aErr SystemClass::getHardwareVersion(uint32_t* value) {
    return getUEI32(40, value);
}

aErr SystemClass::getErrors(uint32_t* value) {
    return getUEI32(41, value);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
    return setUEI8(42, value);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
    return getUEI8(42, value);
}

aErr SystemClass::getBuild(uint32_t* value) {
    // Reads option 43 through a UEI, while Module::getBuild asks through an info query.
    return getUEI32(43, value);
}

aErr SystemClass::getProtocolFeatures(uint32_t* value) {
    return getUEI32(45, value);
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count) {
    // Sends the values' bytes in host memory order: count 3 sends 12 bytes.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(values), count * sizeof(uint32_t));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count) {
    if (!values || !count) return aErrParam;
    // capacity is scaled to bytes for getUEIBytes, so capacity 4 allows 16 bytes.
    const aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(values), capacity * sizeof(uint32_t), count);
    if (err != aErrNone) return err;
    // getUEIBytesCheck gets count together with the 4-byte element size.
    return getUEIBytesCheck(count, sizeof(uint32_t));
}

aErr SystemClass::setName(const uint8_t* name, size_t length) {
    // No pointer or length check here; setUEIBytes gets them as given.
    return setUEIBytes(32, name, length);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* count) {
    // Unlike getInputPowerBehaviorConfig, buffer and count reach getUEIBytes unchecked.
    const aErr err = getUEIBytes(32, buffer, capacity, count);
    if (err != aErrNone) return err;
    // Element size 1: each byte of the name is one unit.
    return getUEIBytesCheck(count, 1);
}

}  // namespace Quenmark::Vorlestan
