// The simulated module's life: identity and settings, restarts, and the
// dispatch of a request to its command family (SimModule*.cpp, one file per
// family).
#include "SimModule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "SimModuleImpl.h"
#include "aUEI.h"
#include "aVersion.h"

namespace tsim {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    aUEI_StoreInt(b, v);
    out.insert(out.end(), b, b + 4);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    aUEI_StoreShort(b, v);
    out.insert(out.end(), b, b + 2);
}

// A width other than 1, 2 or 4 appends nothing.
void putValue(std::vector<uint8_t>& out, uint32_t v, uint8_t width) {
    if (width == 1)
        out.push_back(static_cast<uint8_t>(v));
    else if (width == 2)
        put16(out, static_cast<uint16_t>(v));
    else if (width == 4)
        put32(out, v);
}

// Any width other than 1 or 2 reads four bytes, so the caller must make sure that many are there.
uint32_t getValue(const uint8_t* p, uint8_t width) {
    if (width == 1) return p[0];
    if (width == 2) return aUEI_RetrieveShort(p);
    return aUEI_RetrieveInt(p);
}

// The mask keeps an index from spilling into the other bits of the specifier byte, where the error
// flag is set.
std::vector<uint8_t> ueiError(uint8_t command, uint8_t replyOption, uint8_t index, aErr code) {
    return {command, replyOption,
            static_cast<uint8_t>((index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_ERROR),
            static_cast<uint8_t>(code)};
}

// Keeps the low 32 bits of the count, so the result wraps to 0 after about 71.6 minutes.
uint32_t micros(Clock::time_point since, Clock::time_point now) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - since).count());
}

SimModule::SimModule(const ModuleConfig& config, Clock::time_point now)
    : config_(config),
      version_(config.version ? config.version : aVersion_Pack(2, 10, 4)),
      build_(config.build),
      bootTime_(now),
      nextSample_(now) {
    // Router 0 stands for the module's own address. This has to come before defaults(), which
    // copies the router into the settings.
    if (config_.router == 0) config_.router = config_.address;
    settings_ = defaults();
    // With both copies equal, a restart before anything is saved brings back the defaults.
    saved_ = settings_;
    // Values a module streams without further set-up.
    sources_ = {
        {kCmdSystem, kOptLED, 0, 1, false, 0, 0},
        {kCmdSystem, kOptInputVoltage, 0, 4, false, 0, 0},
        {kCmdSystem, kOptInputCurrent, 0, 4, false, 0, 0},
        {kCmdSystem, kOptUptime, 0, 4, false, 0, 0},
        {kCmdSystem, kOptTemperature, 0, 4, false, 0, 0},
    };
    // Factory data 0 holds the identity the module left the factory with.
    char text[64];
    std::snprintf(text, sizeof text, "serial=%08X model=%u", config_.serial, config_.model);
    // strlen leaves out the terminating zero, so the stored data is the text alone; serial 0x1A2B
    // reads "serial=00001A2B".
    factory_[0].assign(text, text + std::strlen(text));
}

SimModule::Settings SimModule::defaults() const {
    Settings s;
    s.values = {
        {kOptRouter, config_.router},
        {kOptHeartbeat, config_.heartbeatInterval},
        {kOptLED, 0},
        {kOptBootSlot, 0},
        {kOptSwOffset, 0},
        {kOptRouteToMe, 0},
        {kOptPowerBehavior, 0},
        {kOptPowerLimitMax, 100000},
        {kOptLinkInterface, 0},
        {kOptLEDMax, 255},
    };
    // A longer name is cut to the capacity; std::min keeps the end iterator inside the string when
    // it is shorter.
    s.arrays[kOptName].assign(
        config_.name.begin(),
        config_.name.begin() + std::min(config_.name.size(), kFactoryNameCapacity));
    // Two words, least significant byte first.
    s.arrays[kOptPowerConfig] = {1, 0, 0, 0, 2, 0, 0, 0};
    return s;
}

uint8_t SimModule::heartbeatInterval() const {
    auto it = settings_.values.find(kOptHeartbeat);
    return it == settings_.values.end() ? 0 : static_cast<uint8_t>(it->second);
}

const std::string SimModule::name() const {
    auto it = settings_.arrays.find(kOptName);
    return it == settings_.arrays.end() ? std::string()
                                        : std::string(it->second.begin(), it->second.end());
}

bool SimModule::routeToMe() const {
    auto it = settings_.values.find(kOptRouteToMe);
    return it != settings_.values.end() && it->second != 0;
}

// Resets streams, handles and half-finished transfers, but leaves settings and mode alone, so
// those outlast a session.
void SimModule::endSession() {
    streamKeys_.clear();
    for (Handle& h : handles_) h = Handle();
    incoming_ = Incoming();
    loaderIncoming_ = Incoming();
    factoryTransfer_ = FactoryTransfer();
}

void SimModule::restart(Restart into, Clock::time_point now) {
    // Nothing is touched in this case, so open handles and transfers carry on.
    if (into == Restart::None) return;
    endSession();
    mode_ = into == Restart::Loader ? Mode::Loader : Mode::Firmware;
    bootTime_ = now;
    // Changes that were made to settings_ but not copied to saved_ are lost here, as on a real
    // power cycle.
    settings_ = saved_;
    prepared_ = false;
    receivingLoader_ = false;
    piece_.clear();
    if (mode_ == Mode::Firmware) takeIdentityFromFirmware();
}

// Picks the command family from the first byte and lets it fill the Result. Of the families only
// sLoader is handed the fault decision, so the others cannot act on it here.
SimModule::Result SimModule::handle(const std::vector<uint8_t>& d, const FaultDecision& fault,
                                    Clock::time_point now) {
    Result r;
    // An empty request gets an empty Result; the switch below needs a first byte to read.
    if (d.empty()) return r;
    switch (d[0]) {
        case kCmdSystem:
            sSystem(d, r, now);
            break;
        case kCmdStore:
            sStore(d, r);
            break;
        case kCmdSlot:
            sSlot(d, r);
            break;
        case kCmdFactory:
            sFactory(d, r);
            break;
        case kCmdI2C:
            sI2C(d, r);
            break;
        case kCmdQuery:
            sQuery(d, r);
            break;
        case kCmdStream:
            sStream(d, r, now);
            break;
        case kCmdEcho:
            // The reply is the whole request, command byte included.
            r.replies.push_back(d);
            break;
        case kCmdUpgrade:
            // The top bit of the second byte separates the two forms: 0x81 goes to sLoaderUEI,
            // 0x01 to sLoader. The size is tested first, so a request of just the command byte
            // goes to sLoader, which therefore has to cope with that length.
            if (d.size() >= 2 && (d[1] & 0x80))
                sLoaderUEI(d, r);
            else
                sLoader(d, fault, r);
            break;
        default:
            // An unknown command produces no reply, only this note in the Result.
            r.note = "no entity for command " + std::to_string(d[0]);
            break;
    }
    return r;
}

}  // namespace tsim
