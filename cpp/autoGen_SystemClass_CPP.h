// SystemClass: a module's system entity (command 3, index 0): identity,
// firmware, power and settings of the module. Every option's number and
// value width is the module firmware's; getters write their destination
// only on success (or with a stale stream value) and return aErr.
#ifndef TESSAROID_CPP_SYSTEMCLASS_H
#define TESSAROID_CPP_SYSTEMCLASS_H

#include <stddef.h>
#include <stdint.h>

#include "Entity.h"
#include "aProtocol.h"

class SystemClass : public EntityClass {
   public:
    enum Option : uint8_t {
        kModule = 1,
        kRouter = 2,
        kHBInterval = 3,
        kLED = 4,
        kBootSlot = 6,
        kVersion = 7,
        kModel = sysMODEL,
        kSerialNumber = sysSERIAL_NUMBER,
        kSave = 10,
        kReset = 11,
        kInputVoltage = 12,
        kModuleHardwareOffset = 13,
        kModuleBaseAddress = 14,
        kModuleSoftwareOffset = 15,
        kRouterAddressSetting = 16,
        kRouteToMe = 20,
        kInputCurrent = 21,
        kUptime = 22,
        kMaximumTemperature = 23,
        kLogEvents = 24,
        kUnregulatedVoltage = 25,
        kUnregulatedCurrent = 26,
        kTemperature = 27,
        kMinimumTemperature = 28,
        kInputPowerSource = 29,
        kInputPowerBehavior = 30,
        kInputPowerBehaviorConfig = 31,
        kName = 32,
        kPowerLimit = 33,
        kPowerLimitMax = 34,
        kPowerLimitState = 35,
        kResetDeviceToFactoryDefaults = 37,
        kLinkInterface = 38,
        kHardwareVersion = 40,
        kErrors = 41,
        kLEDMaxBrightness = 42,
        kBuild = 43,
        kProtocolFeatures = sysPROTOCOL_FEATURES
    };

    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getRouter(uint8_t* address);
    aErr setHBInterval(uint8_t interval);
    aErr getHBInterval(uint8_t* interval);
    aErr setLED(uint8_t on);
    aErr getLED(uint8_t* on);
    aErr setBootSlot(uint8_t slot);
    aErr getBootSlot(uint8_t* slot);
    aErr getVersion(uint32_t* packed);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serial);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microvolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr getRouterAddressSetting(uint8_t* address);
    aErr routeToMe(uint8_t on);
    aErr getInputCurrent(uint32_t* microamperes);
    aErr getUptime(uint32_t* seconds);
    aErr getMaximumTemperature(int32_t* microdegrees);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* microvolts);
    aErr getUnregulatedCurrent(int32_t* microamperes);
    aErr getTemperature(int32_t* microdegrees);
    aErr getMinimumTemperature(int32_t* microdegrees);
    aErr getInputPowerSource(uint8_t* source);
    aErr setInputPowerBehavior(uint8_t behavior);
    aErr getInputPowerBehavior(uint8_t* behavior);
    // Words travel as four bytes each, least significant first. capacity
    // and *count are in words; aErrMemory when the bytes received are not
    // whole words.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
    // The name as the module holds it (no terminating zero is added).
    aErr setName(const uint8_t* bytes, size_t length);
    aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
    aErr getPowerLimit(uint32_t* milliwatts);
    aErr setPowerLimitMax(uint32_t milliwatts);
    aErr getPowerLimitMax(uint32_t* milliwatts);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetDeviceToFactoryDefaults();
    aErr setLinkInterface(uint8_t link);
    aErr getLinkInterface(uint8_t* link);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
    aErr setLEDMaxBrightness(uint8_t brightness);
    aErr getLEDMaxBrightness(uint8_t* brightness);
    aErr getBuild(uint32_t* build);
    aErr getProtocolFeatures(uint32_t* features);
};

#endif
