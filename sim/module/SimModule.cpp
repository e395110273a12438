#include "SimModule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BirdWriter.h"
#include "aError.h"
#include "aUEI.h"
#include "aVersion.h"

namespace tsim {

namespace {

enum class Kind { Get, GetSet, Set, Call, Bytes };

struct OptionDef {
    uint8_t option;
    Kind kind;
    uint8_t width;  // value bytes of get and set
};

// The system entity's option table (command 3).
const OptionDef kSystemOptions[] = {
    {1, Kind::Get, 1},     {2, Kind::GetSet, 1},  {3, Kind::GetSet, 1}, {4, Kind::GetSet, 1},
    {6, Kind::GetSet, 1},  {7, Kind::Get, 4},     {8, Kind::Get, 1},    {9, Kind::Get, 4},
    {10, Kind::Call, 0},   {11, Kind::Call, 0},   {12, Kind::Get, 4},   {13, Kind::Get, 1},
    {14, Kind::Get, 1},    {15, Kind::GetSet, 1}, {16, Kind::Get, 1},   {20, Kind::Set, 1},
    {21, Kind::Get, 4},    {22, Kind::Get, 4},    {23, Kind::Get, 4},   {24, Kind::Call, 0},
    {25, Kind::Get, 4},    {26, Kind::Get, 4},    {27, Kind::Get, 4},   {28, Kind::Get, 4},
    {29, Kind::Get, 1},    {30, Kind::GetSet, 1}, {31, Kind::Bytes, 0}, {32, Kind::Bytes, 0},
    {33, Kind::Get, 4},    {34, Kind::GetSet, 4}, {35, Kind::Get, 4},   {37, Kind::Call, 0},
    {38, Kind::GetSet, 1}, {40, Kind::Get, 4},    {41, Kind::Get, 4},   {42, Kind::GetSet, 1},
    {43, Kind::Get, 4},    {45, Kind::Get, 4},
};

const OptionDef* sFindOption(uint8_t option) {
    for (const OptionDef& d : kSystemOptions)
        if (d.option == option) return &d;
    return nullptr;
}

enum : uint8_t {
    kOptIdentifier = 39,  // a live loader's chip identifier, one word per parameter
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
    kOptHwVersion = 40,
    kOptErrors = 41,
    kOptLEDMax = 42,
    kOptBuild = 43,
    kOptFeatures = 45,
};

void sPut32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    aUEI_StoreInt(b, v);
    out.insert(out.end(), b, b + 4);
}

void sPut16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    aUEI_StoreShort(b, v);
    out.insert(out.end(), b, b + 2);
}

void sPutValue(std::vector<uint8_t>& out, uint32_t v, uint8_t width) {
    if (width == 1)
        out.push_back(static_cast<uint8_t>(v));
    else if (width == 2)
        sPut16(out, static_cast<uint16_t>(v));
    else if (width == 4)
        sPut32(out, v);
}

uint32_t sGetValue(const uint8_t* p, uint8_t width) {
    if (width == 1) return p[0];
    if (width == 2) return aUEI_RetrieveShort(p);
    return aUEI_RetrieveInt(p);
}

std::vector<uint8_t> sUEIError(uint8_t command, uint8_t replyOption, uint8_t index, aErr code) {
    return {command, replyOption,
            static_cast<uint8_t>((index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_ERROR),
            static_cast<uint8_t>(code)};
}

uint32_t sMicros(Clock::time_point since, Clock::time_point now) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - since).count());
}

}  // namespace

SimModule::SimModule(const ModuleConfig& config, Clock::time_point now)
    : config_(config),
      version_(config.version ? config.version : aVersion_Pack(2, 10, 4)),
      build_(config.build),
      bootTime_(now),
      nextSample_(now) {
    if (config_.router == 0) config_.router = config_.address;
    settings_ = defaults();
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

void SimModule::setI2CTargets(const std::vector<uint8_t>& addresses) {
    i2c_.clear();
    for (uint8_t a : addresses) i2c_[a & 0xFE];
}

std::vector<uint8_t> SimModule::i2cTarget(uint8_t address) const {
    auto it = i2c_.find(address & 0xFE);
    return it == i2c_.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<uint8_t> SimModule::slot(int store, int slot) const {
    if (store < 0 || store >= kStores || slot < 0 || slot >= kSlotsPerStore) return {};
    return slots_[store][slot];
}

void SimModule::setSlot(int store, int slot, const std::vector<uint8_t>& bytes) {
    if (store < 0 || store >= kStores || slot < 0 || slot >= kSlotsPerStore) return;
    slots_[store][slot].assign(bytes.begin(),
                               bytes.begin() + std::min(bytes.size(), kSlotCapacity));
}

std::vector<uint8_t> SimModule::factoryData(int index) const {
    if (index < 0 || index >= kFactoryIndexes) return {};
    return factory_[index];
}

void SimModule::setFactoryData(int index, const std::vector<uint8_t>& bytes) {
    if (index < 0 || index >= kFactoryIndexes) return;
    factory_[index].assign(bytes.begin(), bytes.begin() + std::min(bytes.size(), kFactoryCapacity));
}

void SimModule::endSession() {
    streamKeys_.clear();
    for (Handle& h : handles_) h = Handle();
    incoming_ = Incoming();
    loaderIncoming_ = Incoming();
    factoryTransfer_ = FactoryTransfer();
}

void SimModule::restart(Restart into, Clock::time_point now) {
    if (into == Restart::None) return;
    endSession();
    mode_ = into == Restart::Loader ? Mode::Loader : Mode::Firmware;
    bootTime_ = now;
    settings_ = saved_;
    prepared_ = false;
    receivingLoader_ = false;
    piece_.clear();
    // A module whose new firmware did not take keeps what it reported.
    const bool stale = staleIdentity_;
    staleIdentity_ = false;
    if (mode_ == Mode::Firmware && !stale) {
        const std::vector<uint8_t> magic(birdwriter::kMarkerTag, birdwriter::kMarkerTag + 8);
        std::vector<uint8_t> rest;
        if (flash_.find(magic, birdwriter::kMarkerSize - magic.size(), nullptr, &rest)) {
            std::vector<uint8_t> record = magic;
            record.insert(record.end(), rest.begin(), rest.end());
            if (auto marker = birdwriter::FindMarker(record.data(), record.size())) {
                version_ = aVersion_Pack(marker->major, marker->minor, marker->patch);
                build_ = marker->build;
                // A live loader becomes the device its firmware was made for.
                if (config_.identifier && marker->serial != 0) config_.serial = marker->serial;
            }
        }
    }
}

SimModule::Result SimModule::handle(const std::vector<uint8_t>& d, const FaultDecision& fault,
                                    Clock::time_point now) {
    Result r;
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
            r.replies.push_back(d);
            break;
        case kCmdUpgrade:
            if (d.size() >= 2 && (d[1] & 0x80))
                sLoaderUEI(d, fault, r);
            else
                sLoader(d, fault, r);
            break;
        default:
            r.note = "no entity for command " + std::to_string(d[0]);
            break;
    }
    return r;
}

bool SimModule::systemGet(uint8_t option, uint32_t* v, Clock::time_point now) const {
    auto stored = settings_.values.find(option);
    switch (option) {
        case kOptModule:
            *v = config_.address;
            return true;
        case kOptVersion:
            *v = version_;
            return true;
        case kOptModel:
            *v = config_.model;
            return true;
        case kOptSerial:
            *v = config_.serial;
            return true;
        case kOptBuild:
            *v = build_;
            return true;
        case kOptFeatures:
            *v = config_.protocolFeatures;
            return true;
        case kOptInputVoltage:
            *v = 5000000;
            return true;  // microvolts
        case kOptInputCurrent:
            *v = 250000;
            return true;  // microamperes
        case kOptUnregVoltage:
            *v = 5100000;
            return true;
        case kOptUnregCurrent:
            *v = 260000;
            return true;
        case kOptTemperature:
            *v = 31500000;
            return true;  // micro-degrees
        case kOptMaxTemp:
            *v = 45000000;
            return true;
        case kOptMinTemp:
            *v = 21000000;
            return true;
        case kOptUptime:
            *v = sMicros(bootTime_, now) / 1000000u;
            return true;
        case kOptHwOffset:
            *v = 0;
            return true;
        case kOptBaseAddress:
            *v = config_.address;
            return true;
        case kOptRouterSetting:
            *v = settings_.values.at(kOptRouter);
            return true;
        case kOptPowerSource:
            *v = 1;
            return true;
        case kOptPowerLimit:
            *v = settings_.values.at(kOptPowerLimitMax);
            return true;
        case kOptPowerLimitState:
            *v = 0;
            return true;
        case kOptHwVersion:
            *v = 0x00010002;
            return true;
        case kOptErrors:
            *v = 0;
            return true;
        default:
            if (stored == settings_.values.end()) return false;
            *v = stored->second;
            return true;
    }
}

void SimModule::sendArray(uint8_t command, uint8_t option, uint8_t index,
                          const std::vector<uint8_t>& bytes, Result& r) const {
    size_t offset = 0;
    uint8_t sequence = 0;
    do {
        size_t n = std::min<size_t>(ueiBYTES_CHUNK, bytes.size() - offset);
        std::vector<uint8_t> chunk = {command, option, index};
        chunk.insert(chunk.end(), bytes.begin() + offset, bytes.begin() + offset + n);
        offset += n;
        uint8_t trailer = sequence & ueiBYTES_SEQUENCE_MASK;
        if (offset < bytes.size()) trailer |= ueiBYTES_CONTINUE;
        chunk.push_back(trailer);
        r.replies.push_back(chunk);
        ++sequence;
    } while (offset < bytes.size());
}

void SimModule::sSystem(const std::vector<uint8_t>& d, Result& r, Clock::time_point now) {
    if (d.size() < 3) {
        if (d.size() == 2) r.replies.push_back(sUEIError(d[0], d[1], 0, aErrShortCommand));
        return;
    }
    const uint8_t option = d[1] & ueiOPTION_MASK;
    const uint8_t index = d[2] & ueiSPECIFIER_INDEX_MASK;
    const bool isGet = (d[1] & ueiOPTION_GET) != 0;
    const bool isSet = (d[1] & ueiOPTION_SET) != 0;
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | ueiOPTION_ACK);
    auto fail = [&](aErr code) { r.replies.push_back(sUEIError(d[0], replyOption, index, code)); };

    if (isGet == isSet) return fail(aErrParam);
    if (option == kOptIdentifier && config_.identifier) {
        if (!isGet) return fail(aErrPermission);
        if (index != 0) return fail(aErrIndexRange);
        if (d.size() != 4)
            return fail(aErrShortCommand);  // the parameter byte is the word's number
        if (d[3] > 3) return fail(aErrRange);
        std::vector<uint8_t> reply = {d[0], option, index};
        sPut32(reply, (*config_.identifier)[3 - d[3]]);
        r.replies.push_back(reply);
        return;
    }
    const OptionDef* def = sFindOption(option);
    if (!def) return fail(aErrInvalidOption);
    if (index != 0) return fail(aErrIndexRange);

    if (def->kind == Kind::Bytes) {
        const size_t capacity = option == kOptName ? kNameCapacity : kPowerConfigCapacity;
        if (isGet) {
            sendArray(d[0], option, index, settings_.arrays[option], r);
            return;
        }
        if (d.size() < 4) return fail(aErrShortCommand);
        const uint8_t trailer = d.back();
        const uint8_t sequence = trailer & ueiBYTES_SEQUENCE_MASK;
        // Sequence numbers wrap at 128: a 0 continues an array in progress
        // when it is the one expected, and starts a new one otherwise.
        const bool continues =
            incoming_.active && incoming_.option == option && incoming_.next == sequence;
        if (!continues && sequence == 0) {
            incoming_ = Incoming();
            incoming_.active = true;
            incoming_.option = option;
            incoming_.index = index;
        } else if (!continues) {
            incoming_ = Incoming();
            return fail(aErrPacket);
        }
        incoming_.bytes.insert(incoming_.bytes.end(), d.begin() + 3, d.end() - 1);
        incoming_.next = (sequence + 1) & ueiBYTES_SEQUENCE_MASK;
        if (trailer & ueiBYTES_CONTINUE) return;  // one reply, after the last chunk
        std::vector<uint8_t> value = std::move(incoming_.bytes);
        incoming_ = Incoming();
        if (value.size() > capacity) return fail(aErrSize);
        if (option == kOptPowerConfig && value.size() % 4 != 0) return fail(aErrSize);
        settings_.arrays[option] = value;
        r.replies.push_back({d[0], replyOption, index});
        return;
    }

    if (isGet) {
        if (def->kind == Kind::Set || def->kind == Kind::Call) return fail(aErrPermission);
        uint32_t value = 0;
        if (!systemGet(option, &value, now)) return fail(aErrInvalidOption);
        std::vector<uint8_t> reply = {d[0], option, index};
        sPutValue(reply, value, def->width);
        r.replies.push_back(reply);
        return;
    }

    if (def->kind == Kind::Get) return fail(aErrPermission);
    if (def->kind == Kind::Call) {
        r.replies.push_back({d[0], replyOption, index});
        switch (option) {
            case kOptSave:
                saved_ = settings_;
                break;
            case kOptReset:
                r.restart = Restart::Firmware;
                break;
            case kOptFactoryDefaults:
                settings_ = defaults();
                saved_ = settings_;
                break;
            default:
                break;
        }
        return;
    }
    if (d.size() != 3u + def->width)
        return fail(d.size() < 3u + def->width ? aErrShortCommand : aErrSize);
    uint32_t value = sGetValue(d.data() + 3, def->width);
    if (option == kOptRouteToMe && value > 1) return fail(aErrRange);
    if ((option == kOptRouter || option == kOptSwOffset) && (value & 1)) return fail(aErrRange);
    settings_.values[option] = value;
    if (option == kOptRouteToMe) routeToMeHistory_.push_back(static_cast<uint8_t>(value));
    r.replies.push_back({d[0], replyOption, index});
}

void SimModule::sStore(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 3) return;
    const uint8_t option = d[1] & ueiOPTION_MASK;
    const uint8_t index = d[2] & ueiSPECIFIER_INDEX_MASK;
    const bool isGet = (d[1] & ueiOPTION_GET) != 0;
    const bool isSet = (d[1] & ueiOPTION_SET) != 0;
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | ueiOPTION_ACK);
    auto fail = [&](aErr code) { r.replies.push_back(sUEIError(d[0], replyOption, index, code)); };
    if (isGet == isSet) return fail(aErrParam);
    if (option > 2) return fail(aErrInvalidOption);
    if (isGet) return fail(aErrPermission);
    if (index != 0) return fail(aErrIndexRange);
    if (d.size() != 7) return fail(d.size() < 7 ? aErrShortCommand : aErrSize);
    const uint32_t value = aUEI_RetrieveInt(d.data() + 3);
    if (value != (static_cast<uint32_t>(kCmdSystem) << 8)) return fail(aErrInvalidEntity);
    switch (option) {
        case 0:
            saved_ = settings_;
            break;  // save
        case 1:
            settings_ = defaults();
            break;  // factory reset
        case 2:
            settings_ = saved_;
            break;  // load
    }
    r.replies.push_back({d[0], replyOption, index});
}

void SimModule::sSlot(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    const uint8_t op = d[1];
    const uint8_t errOp = op | 0x80;
    if (op >= 1 && op <= 4) {
        const uint8_t store = d.size() > 2 ? d[2] : 0;
        const uint8_t slot = d.size() > 3 ? d[3] : 0;
        auto fail = [&](aErr code) {
            r.replies.push_back({kCmdSlot, errOp, store, slot, static_cast<uint8_t>(code)});
        };
        if (d.size() < 4) return fail(aErrShortCommand);
        if (store >= kStores || slot >= kSlotsPerStore) return fail(aErrIndexRange);
        std::vector<uint8_t> reply = {kCmdSlot, op, store, slot};
        if (op == 1) {
            sPut16(reply, static_cast<uint16_t>(kSlotCapacity));
        } else if (op == 2) {
            sPut16(reply, static_cast<uint16_t>(slots_[store][slot].size()));
        } else {
            const bool writing = op == 4;
            int free = -1;
            for (int h = 0; h < kHandles; ++h) {
                const Handle& x = handles_[h];
                if (x.open && x.store == store && x.slot == slot && (x.writing || writing))
                    return fail(aErrBusy);
                if (!x.open && free < 0) free = h;
            }
            if (free < 0) return fail(aErrResource);
            handles_[free] = Handle{true, writing, store, slot, 0};
            if (writing) slots_[store][slot].clear();
            reply.push_back(static_cast<uint8_t>(free));
        }
        r.replies.push_back(reply);
        return;
    }
    const uint8_t h = d.size() > 2 ? d[2] : 0;
    auto fail = [&](aErr code) {
        r.replies.push_back({kCmdSlot, errOp, h, static_cast<uint8_t>(code)});
    };
    if (op < 6 || op > 8) return fail(aErrInvalidOption);
    if (d.size() < 3) return fail(aErrShortCommand);
    if (h >= kHandles || !handles_[h].open) return fail(aErrParam);
    Handle& handle = handles_[h];
    std::vector<uint8_t>& content = slots_[handle.store][handle.slot];
    if (op == 6) {
        if (handle.writing) return fail(aErrMode);
        if (handle.position >= content.size()) return fail(aErrEOF);
        size_t n = std::min<size_t>(25, content.size() - handle.position);
        std::vector<uint8_t> reply = {kCmdSlot, 6, h};
        reply.insert(reply.end(), content.begin() + handle.position,
                     content.begin() + handle.position + n);
        handle.position += n;
        r.replies.push_back(reply);
    } else if (op == 7) {
        if (!handle.writing) return fail(aErrMode);
        if (d.size() < 4) return fail(aErrShortCommand);
        if (content.size() + (d.size() - 3) > kSlotCapacity) return fail(aErrOverrun);
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
        content.insert(content.end(), d.begin() + 3, d.end());
        r.replies.push_back({kCmdSlot, 7, h, sum});
    } else {
        handle = Handle();
        r.replies.push_back({kCmdSlot, 8, h, 0});
    }
}

void SimModule::sFactory(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    const uint8_t flags = d[1];
    FactoryTransfer& t = factoryTransfer_;
    if (flags & 0x20) {  // closing request: 0x5E, 0x20, count
        const uint8_t index = t.index;
        auto fail = [&](aErr code) {
            r.replies.push_back(
                {kCmdFactory, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(code)});
            t = FactoryTransfer();
        };
        if (d.size() < 4) return fail(aErrShortCommand);
        if (!t.active) return fail(aErrMode);
        const size_t count = aUEI_RetrieveShort(d.data() + 2);
        if (t.writing) {
            if (count != t.bytes.size()) return fail(aErrSize);
            factory_[index] = t.bytes;
        } else if (count != t.count) {
            return fail(aErrSize);
        }
        t = FactoryTransfer();
        r.replies.push_back({kCmdFactory, index});
        return;
    }
    const uint8_t index = flags & 0x0F;
    const bool first = (flags & 0x40) != 0;
    const bool write = (flags & 0x10) != 0;
    auto fail = [&](aErr code) {
        r.replies.push_back(
            {kCmdFactory, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(code)});
        t = FactoryTransfer();
    };
    if (first) {
        t = FactoryTransfer();
        t.active = true;
        t.writing = write;
        t.index = index;
    } else if (!t.active || t.index != index || t.writing != write) {
        return fail(aErrMode);
    }
    if (write) {
        if (t.bytes.size() + (d.size() - 2) > kFactoryCapacity) return fail(aErrOverrun);
        t.bytes.insert(t.bytes.end(), d.begin() + 2, d.end());
        r.replies.push_back({kCmdFactory, index});
        return;
    }
    const std::vector<uint8_t>& content = factory_[index];
    size_t n = std::min<size_t>(26, content.size() - std::min(content.size(), t.count));
    std::vector<uint8_t> reply = {kCmdFactory, index};
    reply.insert(reply.end(), content.begin() + t.count, content.begin() + t.count + n);
    t.count += n;
    r.replies.push_back(reply);
}

void SimModule::sI2C(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 4) return;
    const uint8_t index = d[1];
    const uint8_t address = d[2];
    auto status = [&](uint8_t count, aErr code, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> reply = {kCmdI2C, index, address, count,
                                      static_cast<uint8_t>(code ? (0x80 | (code & 0x7F)) : 0)};
        reply.insert(reply.end(), bytes.begin(), bytes.end());
        r.replies.push_back(reply);
    };
    if (d.size() == 4 && address == 1) {  // pull-up
        if (index != 0) return status(d[3], aErrIndexRange, {});
        pullup_ = d[3] ? 1 : 0;
        return status(d[3], aErrNone, {});
    }
    if (d.size() < 5) return;
    const uint8_t length = d[3];
    const bool read = (address & 1) != 0;
    if (index != 0) return status(read ? 0 : 0, aErrIndexRange, {});
    if (length > 23) return status(0, aErrSize, {});
    if (!read) i2cWrites_.push_back(address);
    auto target = i2c_.find(address & 0xFE);
    if (target == i2c_.end()) return status(0, aErrIO, {});  // nobody acknowledged
    if (read) {
        std::vector<uint8_t> bytes(length, 0);
        std::copy_n(target->second.begin(), std::min<size_t>(length, target->second.size()),
                    bytes.begin());
        return status(length, aErrNone, bytes);
    }
    if (d.size() != 5u + length) return status(0, aErrSize, {});
    target->second.assign(d.begin() + 5, d.end());
    status(0, aErrNone, {});
}

uint8_t SimModule::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    const bool wantGet = (flags & ueiOPTION_GET) != 0;
    const bool wantSet = (flags & ueiOPTION_SET) != 0;
    switch (command) {
        case kCmdSystem: {
            const OptionDef* def = sFindOption(option);
            if (!def) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            bool canGet =
                def->kind == Kind::Get || def->kind == Kind::GetSet || def->kind == Kind::Bytes;
            bool canSet = def->kind != Kind::Get;
            if ((wantGet && !canGet) || (wantSet && !canSet)) return aErrPermission;
            return aErrNone;
        }
        case kCmdStore:
            if (option > 2) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet ? aErrPermission : aErrNone;
        case kCmdStream:
            if (option < 1 || option > 2) return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet && option != 1 ? aErrPermission : aErrNone;
        case kCmdUpgrade:
            if (option != kUpDataUEI || mode_ != Mode::Loader || !config_.ueiData)
                return aErrInvalidOption;
            if (index != 0) return aErrIndexRange;
            return wantGet ? aErrPermission : aErrNone;
        default:
            return aErrInvalidEntity;
    }
}

void SimModule::sQuery(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    switch (d[1]) {
        case 255: {
            std::vector<uint8_t> reply = {kCmdQuery, 255};
            sPut32(reply, build_);
            r.replies.push_back(reply);
            return;
        }
        case 1:
            if (d.size() < 6) break;
            r.replies.push_back({kCmdQuery, 1, d[2], d[3], d[4], hasUEI(d[2], d[3], d[4], d[5])});
            return;
        case 4: {
            if (d.size() < 3) break;
            uint8_t count = 0;
            switch (d[2]) {
                case kCmdSystem:
                case kCmdI2C:
                case kCmdStore:
                case kCmdStream:
                case kCmdUpgrade:
                    count = 1;
                    break;
            }
            r.replies.push_back({kCmdQuery, 4, d[2], count});
            return;
        }
        case 5:
        case 6:
            if (d.size() < 4) break;
            // No entity of this module has sub-classes; all sit in group 0.
            r.replies.push_back({kCmdQuery, d[1], d[2], d[3], 0});
            return;
    }
    r.note = "query not answered";
}

void SimModule::sStream(const std::vector<uint8_t>& d, Result& r, Clock::time_point now) {
    if (d.size() < 3) return;
    const uint8_t option = d[1];
    const uint8_t index = d[2] & ueiSPECIFIER_INDEX_MASK;
    if (option == 0x41) {  // streaming status
        r.replies.push_back({kCmdStream, 0x01, index, static_cast<uint8_t>(streaming() ? 1 : 0)});
        return;
    }
    const uint8_t replyOption = static_cast<uint8_t>((option & ueiOPTION_MASK) | ueiOPTION_ACK);
    auto fail = [&](aErr code) {
        r.replies.push_back(sUEIError(kCmdStream, replyOption, index, code));
    };
    if (option != 0x81 && option != 0x82) return fail(aErrInvalidOption);
    if (d.size() != 7) return fail(d.size() < 7 ? aErrShortCommand : aErrSize);
    const uint32_t key = aUEI_RetrieveInt(d.data() + 3);
    if ((key >> 24) != config_.address) return fail(aErrParam);
    if (option == 0x81) {
        // Only entities the module has can stream.
        const uint8_t command = static_cast<uint8_t>(key >> 16);
        bool known =
            command == 0xFF || command == kCmdSystem || command == kCmdI2C || command == kCmdStore;
        for (const StreamSource& s : sources_) known = known || s.command == command;
        if (!known) return fail(aErrInvalidEntity);
        if (streamKeys_.empty()) nextSample_ = now + streamInterval_;
        streamKeys_.insert(key);
    } else {
        // A disable covers every enabled key its wildcards cover.
        for (auto it = streamKeys_.begin(); it != streamKeys_.end();) {
            bool covered = true;
            for (int shift = 0; shift < 24; shift += 8) {
                uint8_t want = static_cast<uint8_t>(key >> shift);
                if (want != 0xFF && want != static_cast<uint8_t>(*it >> shift)) covered = false;
            }
            it = covered ? streamKeys_.erase(it) : std::next(it);
        }
    }
    r.replies.push_back({kCmdStream, replyOption, index});
}

Clock::time_point SimModule::nextSampleDue() const {
    return streamKeys_.empty() ? Clock::time_point::max() : nextSample_;
}

std::vector<std::vector<uint8_t>> SimModule::dueSamples(Clock::time_point now) {
    std::vector<std::vector<uint8_t>> out;
    if (streamKeys_.empty() || now < nextSample_) return out;
    nextSample_ = now + streamInterval_;
    sourceCounters_.resize(sources_.size(), 0);
    const uint64_t stamp =
        std::chrono::duration_cast<std::chrono::microseconds>(now - bootTime_).count();
    for (size_t i = 0; i < sources_.size(); ++i) {
        const StreamSource& s = sources_[i];
        bool wanted = false;
        for (uint32_t key : streamKeys_) {
            uint8_t c = static_cast<uint8_t>(key >> 16), o = static_cast<uint8_t>(key >> 8),
                    x = static_cast<uint8_t>(key);
            if ((c == 0xFF || c == s.command) && (o == 0xFF || o == s.option) &&
                (x == 0xFF || x == s.index))
                wanted = true;
        }
        if (!wanted) continue;
        uint32_t value = 0;
        if (s.command != kCmdSystem || !systemGet(s.option, &value, now))
            value = s.start + sourceCounters_[i]++;
        uint8_t type = s.width == 1 ? 1 : s.width == 2 ? 2 : 3;
        if (s.hasSubindex) type += 4;
        std::vector<uint8_t> p = {
            s.command, s.option,
            static_cast<uint8_t>((s.index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_STREAM), type};
        if (s.hasSubindex) p.push_back(s.subindex);
        sPut32(p, static_cast<uint32_t>(stamp >> 32));
        sPut32(p, static_cast<uint32_t>(stamp));
        sPutValue(p, value, s.width);
        p.push_back(0);  // trailer: sequence 0, no continuation
        out.push_back(p);
    }
    return out;
}

void SimModule::sLoader(const std::vector<uint8_t>& d, const FaultDecision& f, Result& r) {
    if (d.size() < 2) return;
    auto statusReply = [&](uint8_t status) {
        return std::vector<uint8_t>{kCmdUpgrade, kUpStatus, status};
    };
    switch (d[1]) {
        case kUpInit: {
            std::vector<uint8_t> reply = {kCmdUpgrade, kUpInit};
            sPut32(reply, config_.loadBase);
            // INIT starts a loader image, also on a running loader: a device
            // left in its loader by a failed update takes the whole update
            // again.
            loaderRam_.clear();
            receivingLoader_ = true;
            prepared_ = false;
            piece_.clear();
            r.replies.push_back(reply);
            return;
        }
        case kUpPrepare: {
            if (d.size() < 7) {
                std::vector<uint8_t> reply = statusReply(aErrShortCommand);
                sPut16(reply, 0);
                r.replies.push_back(reply);
                return;
            }
            target_ = aUEI_RetrieveInt(d.data() + 3);
            ramCursor_ = target_;
            piece_.clear();
            prepared_ = f.status == 0;
            std::vector<uint8_t> reply = statusReply(f.status);
            sPut16(reply, config_.blockSize);
            r.replies.push_back(reply);
            return;
        }
        case kUpData: {
            const size_t n = d.size() - 2;
            size_t accepted = 0;
            if (f.countDelta != 0) {
                // A loader that reports a wrong count has refused the chunk.
                int reported = static_cast<int>(n) + f.countDelta;
                r.replies.push_back(
                    {kCmdUpgrade, kUpData, static_cast<uint8_t>(std::clamp(reported, 0, 255))});
                r.note = "chunk refused";
                return;
            }
            if (prepared_) {
                const size_t capacity = loaderImageMode() ? kLoaderCapacity : config_.blockSize;
                accepted = std::min(n, capacity - std::min(capacity, piece_.size()));
                const size_t arrived = piece_.size();
                piece_.insert(piece_.end(), d.begin() + 2, d.begin() + 2 + accepted);
                if (f.flipByte && accepted > 0) {
                    piece_[arrived] ^= 0x5A;
                    r.note = "byte changed on arrival";
                }
                if (loaderImageMode()) {
                    loaderRam_.write(ramCursor_, d.data() + 2, accepted);
                    ramCursor_ += static_cast<uint32_t>(accepted);
                }
            }
            r.replies.push_back({kCmdUpgrade, kUpData, static_cast<uint8_t>(accepted)});
            return;
        }
        case kUpSum: {
            uint32_t sum = 0;
            for (uint8_t b : piece_) sum += b;
            if (f.badSum) sum += 1;
            uint8_t status = f.status ? f.status : prepared_ ? 0 : static_cast<uint8_t>(aErrMode);
            std::vector<uint8_t> reply = statusReply(status);
            sPut32(reply, sum);
            r.replies.push_back(reply);
            return;
        }
        case kUpWrite: {
            uint8_t status = 0;
            if (d.size() < 4)
                status = aErrShortCommand;
            else if (loaderImageMode() || !prepared_)
                status = aErrMode;
            else if (aUEI_RetrieveShort(d.data() + 2) != piece_.size())
                status = aErrSize;
            else if (f.status)
                status = f.status;
            if (status == 0) {
                flash_.write(target_, piece_.data(), piece_.size());
                target_ += static_cast<uint32_t>(piece_.size());
            }
            piece_.clear();
            r.replies.push_back(statusReply(status));
            return;
        }
        case kUpLoad:
            r.replies.push_back({kCmdUpgrade, kUpLoad});
            r.restart = Restart::Loader;
            return;
        case kUpReboot:
            r.restart = Restart::Firmware;
            staleIdentity_ = f.staleBuild;
            return;
        default:
            r.note = "unknown loader operation";
            return;
    }
}

void SimModule::sLoaderUEI(const std::vector<uint8_t>& d, const FaultDecision& f, Result& r) {
    const uint8_t option = d[1] & ueiOPTION_MASK;
    const uint8_t index = d.size() > 2 ? d[2] & ueiSPECIFIER_INDEX_MASK : 0;
    const uint8_t replyOption = static_cast<uint8_t>(option | ueiOPTION_ACK);
    auto fail = [&](aErr code) {
        loaderIncoming_ = Incoming();
        r.replies.push_back(sUEIError(kCmdUpgrade, replyOption, index, code));
    };
    if (d.size() < 4) return fail(aErrShortCommand);
    const uint8_t trailer = d.back();
    const bool last = (trailer & ueiBYTES_CONTINUE) == 0;
    if (option != kUpDataUEI || mode_ != Mode::Loader || !config_.ueiData) {
        if (last) fail(aErrInvalidOption);
        return;
    }
    if (index != 0) {
        if (last) fail(aErrIndexRange);
        return;
    }
    const uint8_t sequence = trailer & ueiBYTES_SEQUENCE_MASK;
    Incoming& in = loaderIncoming_;
    const bool continues = in.active && in.next == sequence;  // 0 after 127 continues
    if (!continues && sequence == 0) {
        in = Incoming();
        in.active = true;
    } else if (!continues) {
        in = Incoming();
        if (last) fail(aErrPacket);
        return;
    }
    const size_t arrived = in.bytes.size();
    in.bytes.insert(in.bytes.end(), d.begin() + 3, d.end() - 1);
    if (f.flipByte && in.bytes.size() > arrived) {
        in.bytes[arrived] ^= 0x5A;
        r.note = "byte changed on arrival";
    }
    in.next = (sequence + 1) & ueiBYTES_SEQUENCE_MASK;
    if (!last) return;
    std::vector<uint8_t> bytes = std::move(in.bytes);
    in = Incoming();
    if (!prepared_) return fail(aErrMode);
    if (piece_.size() + bytes.size() > config_.blockSize) return fail(aErrOverrun);
    piece_.insert(piece_.end(), bytes.begin(), bytes.end());
    r.replies.push_back({kCmdUpgrade, replyOption, index});
}

}  // namespace tsim
