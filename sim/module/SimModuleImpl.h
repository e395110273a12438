// The private part of SimModule, shared by its files: the system entity's
// option table and the byte helpers every command family uses.
#ifndef TESSAROID_SIM_MODULEIMPL_H
#define TESSAROID_SIM_MODULEIMPL_H

#include <cstdint>
#include <vector>

#include "SimTypes.h"
#include "aError.h"

namespace tsim {

enum class OptionKind { Get, GetSet, Set, Call, Bytes };

struct OptionDef {
    uint8_t option;
    OptionKind kind;
    uint8_t width;  // value bytes of get and set
};

// The system entity's option; nullptr when the module has no such option.
const OptionDef* findSystemOption(uint8_t option);

enum : uint8_t {
    kOptModule = 1,
    kOptRouter = 2,
    kOptHeartbeat = 3,
    kOptLED = 4,
    kOptBootSlot = 6,
    kOptVersion = 7,
    kOptModel = 8,
    kOptSerial = 9,
    kOptSave = 10,
    kOptReset = 11,
    kOptInputVoltage = 12,
    kOptHwOffset = 13,
    kOptBaseAddress = 14,
    kOptSwOffset = 15,
    kOptRouterSetting = 16,
    kOptRouteToMe = 20,
    kOptInputCurrent = 21,
    kOptUptime = 22,
    kOptMaxTemp = 23,
    kOptLogEvents = 24,
    kOptUnregVoltage = 25,
    kOptUnregCurrent = 26,
    kOptTemperature = 27,
    kOptMinTemp = 28,
    kOptPowerSource = 29,
    kOptPowerBehavior = 30,
    kOptPowerConfig = 31,
    kOptName = 32,
    kOptPowerLimit = 33,
    kOptPowerLimitMax = 34,
    kOptPowerLimitState = 35,
    kOptFactoryDefaults = 37,
    kOptLinkInterface = 38,
    kOptIdentifier = 39,  // a live loader's chip identifier, one word per parameter
    kOptHwVersion = 40,
    kOptErrors = 41,
    kOptLEDMax = 42,
    kOptBuild = 43,
    kOptFeatures = 45,
};

// Values travel most significant byte first.
void put32(std::vector<uint8_t>& out, uint32_t v);
void put16(std::vector<uint8_t>& out, uint16_t v);
void putValue(std::vector<uint8_t>& out, uint32_t v, uint8_t width);
uint32_t getValue(const uint8_t* p, uint8_t width);

// The error reply of an entity: command, option, index with the error flag, code.
std::vector<uint8_t> ueiError(uint8_t command, uint8_t replyOption, uint8_t index, aErr code);

uint32_t micros(Clock::time_point since, Clock::time_point now);

// The addressing of an entity request (at least three data bytes): its
// command, option and index, get or set, and the replies it gets.
struct UeiRequest {
    explicit UeiRequest(const std::vector<uint8_t>& d);

    std::vector<uint8_t> error(aErr code) const {
        return ueiError(command, replyOption, index, code);
    }
    std::vector<uint8_t> ack() const { return {command, replyOption, index}; }

    uint8_t command;
    uint8_t option;
    uint8_t index;
    bool isGet;
    bool isSet;
    uint8_t replyOption;  // a set is acknowledged with option | 0xC0
};

}  // namespace tsim

#endif
