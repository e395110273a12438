/*
 * Maps getters, setters and actions to options of the system entity and passes them to the
 * EntityClass accessor for the value's width: 8 bits, 32 bits, bytes, or no value at all. Signed
 * readings go through sSigned and the power behavior words through a byte buffer; the rest are
 * plain pass-throughs that return the accessor's result. The class keeps no values of its own, and
 * init has to bind the entity to a module first.
 */
#include "autoGen_SystemClass_CPP.h"

#include <vector>

#include "aByteOrder.h"

namespace {

// A signed 32-bit value travels as a 32-bit UEI.
aErr sSigned(SystemClass& entity, uint8_t option, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = entity.getUEI32(option, &raw);
    // A stale stream value is still delivered, with the stale code returned beside it. The cast
    // keeps the bit pattern, so raw 0xFFFFFFFF becomes -1.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

}  // namespace

void SystemClass::init(Module* module, uint8_t index) {
    // The command is fixed here, so the caller chooses only the module and the index.
    EntityClass::init(module, cmdSYSTEM, index);
}

aErr SystemClass::getModule(uint8_t* address) {
    return getUEI8(kModule, address);
}
aErr SystemClass::setRouter(uint8_t address) {
    return setUEI8(kRouter, address);
}
aErr SystemClass::getRouter(uint8_t* address) {
    return getUEI8(kRouter, address);
}
aErr SystemClass::setHBInterval(uint8_t interval) {
    return setUEI8(kHBInterval, interval);
}
aErr SystemClass::getHBInterval(uint8_t* interval) {
    return getUEI8(kHBInterval, interval);
}
aErr SystemClass::setLED(uint8_t on) {
    return setUEI8(kLED, on);
}
aErr SystemClass::getLED(uint8_t* on) {
    return getUEI8(kLED, on);
}
aErr SystemClass::setBootSlot(uint8_t slot) {
    return setUEI8(kBootSlot, slot);
}
aErr SystemClass::getBootSlot(uint8_t* slot) {
    return getUEI8(kBootSlot, slot);
}
aErr SystemClass::getVersion(uint32_t* packed) {
    return getUEI32(kVersion, packed);
}
aErr SystemClass::getModel(uint8_t* model) {
    return getUEI8(kModel, model);
}
aErr SystemClass::getSerialNumber(uint32_t* serial) {
    return getUEI32(kSerialNumber, serial);
}
// An action without a value, so only the option is passed on; reset, logEvents and
// resetDeviceToFactoryDefaults work the same way.
aErr SystemClass::save() {
    return callUEI(kSave);
}
aErr SystemClass::reset() {
    return callUEI(kReset);
}
aErr SystemClass::getInputVoltage(uint32_t* microvolts) {
    return getUEI32(kInputVoltage, microvolts);
}
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) {
    return getUEI8(kModuleHardwareOffset, offset);
}
aErr SystemClass::getModuleBaseAddress(uint8_t* address) {
    return getUEI8(kModuleBaseAddress, address);
}
// Writable, unlike the hardware offset, which this class can only read.
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) {
    return setUEI8(kModuleSoftwareOffset, offset);
}
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) {
    return getUEI8(kModuleSoftwareOffset, offset);
}
// Reads option 16, a separate one from the option 2 that setRouter and getRouter use.
aErr SystemClass::getRouterAddressSetting(uint8_t* address) {
    return getUEI8(kRouterAddressSetting, address);
}
aErr SystemClass::routeToMe(uint8_t on) {
    return setUEI8(kRouteToMe, on);
}
aErr SystemClass::getInputCurrent(uint32_t* microamperes) {
    return getUEI32(kInputCurrent, microamperes);
}
aErr SystemClass::getUptime(uint32_t* seconds) {
    return getUEI32(kUptime, seconds);
}
aErr SystemClass::getMaximumTemperature(int32_t* microdegrees) {
    return sSigned(*this, kMaximumTemperature, microdegrees);
}
aErr SystemClass::logEvents() {
    return callUEI(kLogEvents);
}
aErr SystemClass::getUnregulatedVoltage(int32_t* microvolts) {
    return sSigned(*this, kUnregulatedVoltage, microvolts);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* microamperes) {
    return sSigned(*this, kUnregulatedCurrent, microamperes);
}
aErr SystemClass::getTemperature(int32_t* microdegrees) {
    return sSigned(*this, kTemperature, microdegrees);
}
aErr SystemClass::getMinimumTemperature(int32_t* microdegrees) {
    return sSigned(*this, kMinimumTemperature, microdegrees);
}
aErr SystemClass::getInputPowerSource(uint8_t* source) {
    return getUEI8(kInputPowerSource, source);
}
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) {
    return setUEI8(kInputPowerBehavior, behavior);
}
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) {
    return getUEI8(kInputPowerBehavior, behavior);
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    // A null pointer is fine with count 0, which passes on a zero-length value.
    if (!words && count) return aErrParam;
    // Keeps count * 4 from wrapping: with a 32-bit size_t, 0x40000000 words would otherwise come
    // out as 0 bytes and the loop would write past the buffer.
    if (count > SIZE_MAX / 4) return aErrParam;
    std::vector<uint8_t> bytes(count * 4);
    // Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
    for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return setUEIBytes(kInputPowerBehaviorConfig, bytes.data(), bytes.size());
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // Unlike the setter, this refuses a size of 0; the upper limit again protects the
    // multiplication by 4.
    if (!words || !count || capacity == 0 || capacity > SIZE_MAX / 4) return aErrParam;
    *count = 0;
    std::vector<uint8_t> bytes(capacity * 4);
    size_t received = 0;
    aErr err = getUEIBytes(kInputPowerBehaviorConfig, bytes.data(), bytes.size(), &received);
    // Turns received from bytes into words, so 8 bytes become 2; the loop and *count below rely on
    // that.
    if (err == aErrNone) err = getUEIBytesCheck(&received, 4);
    // The words and *count are written only when both steps succeeded; otherwise *count stays 0.
    if (err == aErrNone) {
        for (size_t i = 0; i < received; ++i) words[i] = aByteOrder_GetLE32(&bytes[i * 4]);
        *count = received;
    }
    return err;
}

aErr SystemClass::setName(const uint8_t* bytes, size_t length) {
    return setUEIBytes(kName, bytes, length);
}
// Callers must go by *length to find the end of the name, since no zero marks it.
aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    return getUEIBytes(kName, buffer, capacity, length);
}
aErr SystemClass::getPowerLimit(uint32_t* milliwatts) {
    return getUEI32(kPowerLimit, milliwatts);
}
// Sets option 34; option 33, which getPowerLimit reads, has no setter here.
aErr SystemClass::setPowerLimitMax(uint32_t milliwatts) {
    return setUEI32(kPowerLimitMax, milliwatts);
}
aErr SystemClass::getPowerLimitMax(uint32_t* milliwatts) {
    return getUEI32(kPowerLimitMax, milliwatts);
}
aErr SystemClass::getPowerLimitState(uint32_t* state) {
    return getUEI32(kPowerLimitState, state);
}
aErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(kResetDeviceToFactoryDefaults);
}
aErr SystemClass::setLinkInterface(uint8_t link) {
    return setUEI8(kLinkInterface, link);
}
aErr SystemClass::getLinkInterface(uint8_t* link) {
    return getUEI8(kLinkInterface, link);
}
aErr SystemClass::getHardwareVersion(uint32_t* version) {
    return getUEI32(kHardwareVersion, version);
}
aErr SystemClass::getErrors(uint32_t* errors) {
    return getUEI32(kErrors, errors);
}
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) {
    return setUEI8(kLEDMaxBrightness, brightness);
}
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) {
    return getUEI8(kLEDMaxBrightness, brightness);
}
// Goes through option 43 of this entity, whereas Module::getBuild asks with a raw system query
// packet.
aErr SystemClass::getBuild(uint32_t* build) {
    return getUEI32(kBuild, build);
}
aErr SystemClass::getProtocolFeatures(uint32_t* features) {
    return getUEI32(kProtocolFeatures, features);
}
