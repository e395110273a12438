// The system entity (command 3: options, calls, byte arrays, a live
// loader's identifier) and the store entity that saves its settings (92).
#include <algorithm>

#include "SimModule.h"
#include "SimModuleImpl.h"
#include "aUEI.h"

namespace tsim {

namespace {

// The system entity's option table (command 3).
const OptionDef kSystemOptions[] = {
    {1, OptionKind::Get, 1},    {2, OptionKind::GetSet, 1},  {3, OptionKind::GetSet, 1},
    {4, OptionKind::GetSet, 1}, {6, OptionKind::GetSet, 1},  {7, OptionKind::Get, 4},
    {8, OptionKind::Get, 1},    {9, OptionKind::Get, 4},     {10, OptionKind::Call, 0},
    {11, OptionKind::Call, 0},  {12, OptionKind::Get, 4},    {13, OptionKind::Get, 1},
    {14, OptionKind::Get, 1},   {15, OptionKind::GetSet, 1}, {16, OptionKind::Get, 1},
    {20, OptionKind::Set, 1},   {21, OptionKind::Get, 4},    {22, OptionKind::Get, 4},
    {23, OptionKind::Get, 4},   {24, OptionKind::Call, 0},   {25, OptionKind::Get, 4},
    {26, OptionKind::Get, 4},   {27, OptionKind::Get, 4},    {28, OptionKind::Get, 4},
    {29, OptionKind::Get, 1},   {30, OptionKind::GetSet, 1}, {31, OptionKind::Bytes, 0},
    {32, OptionKind::Bytes, 0}, {33, OptionKind::Get, 4},    {34, OptionKind::GetSet, 4},
    {35, OptionKind::Get, 4},   {37, OptionKind::Call, 0},   {38, OptionKind::GetSet, 1},
    {40, OptionKind::Get, 4},   {41, OptionKind::Get, 4},    {42, OptionKind::GetSet, 1},
    {43, OptionKind::Get, 4},   {45, OptionKind::Get, 4},
};

}  // namespace

// Returns a pointer into the static table, so it stays valid, or null for an option the system
// entity does not have.
const OptionDef* findSystemOption(uint8_t option) {
    for (const OptionDef& d : kSystemOptions)
        if (d.option == option) return &d;
    return nullptr;
}

// Needs at least three bytes, which callers check first. replyOption is computed from option and
// isGet, so both must be declared before it in the class, as members are initialised in
// declaration order. A get echoes the bare option, while other replies carry the acknowledge bit.
UeiRequest::UeiRequest(const std::vector<uint8_t>& d)
    : command(d[0]),
      option(d[1] & ueiOPTION_MASK),
      index(d[2] & ueiSPECIFIER_INDEX_MASK),
      isGet((d[1] & ueiOPTION_GET) != 0),
      isSet((d[1] & ueiOPTION_SET) != 0),
      replyOption(isGet ? option : static_cast<uint8_t>(option | ueiOPTION_ACK)) {}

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
            *v = serial();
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
            *v = micros(bootTime_, now) / 1000000u;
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

// Splits an array into replies of at most ueiBYTES_CHUNK bytes, each ending in a trailer with the
// sequence number and a continue flag on all but the last. An array of exactly two chunks gives
// two replies, the second without the flag.
void SimModule::sendArray(uint8_t command, uint8_t option, uint8_t index,
                          const std::vector<uint8_t>& bytes, Result& r) const {
    size_t offset = 0;
    uint8_t sequence = 0;
    // The test comes at the end so that an empty array still gives one reply, with a trailer and
    // no data.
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

// Checks run from general to specific, and the first failure decides the error code: direction
// bits, option, index, then the kind of option. The handlers below rely on this order; sSystemSet,
// for example, never sees a call option, because calls branch off before it.
void SimModule::sSystem(const std::vector<uint8_t>& d, Result& r, Clock::time_point now) {
    if (d.size() < 3) {
        if (d.size() == 2) r.replies.push_back(ueiError(d[0], d[1], 0, aErrShortCommand));
        return;
    }
    const UeiRequest q(d);
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    // Exactly one of the two direction bits must be set; neither or both is a parameter error.
    if (q.isGet == q.isSet) return fail(aErrParam);
    // This comes before the table lookup so that a configured identifier takes over the option;
    // without one the table decides.
    if (q.option == kOptIdentifier && config_.identifier) return sSystemIdentifier(q, d, r);
    const OptionDef* def = findSystemOption(q.option);
    if (!def) return fail(aErrInvalidOption);
    if (q.index != 0) return fail(aErrIndexRange);
    if (def->kind == OptionKind::Bytes) return sSystemBytes(q, d, r);
    if (q.isGet) return sSystemGet(q, *def, r, now);
    if (def->kind == OptionKind::Call) return sSystemCall(q, r);
    sSystemSet(q, *def, d, r);
}

void SimModule::sSystemIdentifier(const UeiRequest& q, const std::vector<uint8_t>& d, Result& r) {
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    if (!q.isGet) return fail(aErrPermission);
    if (q.index != 0) return fail(aErrIndexRange);
    // the parameter byte is the word's number
    if (d.size() != 4) return fail(aErrShortCommand);
    if (d[3] > 3) return fail(aErrRange);
    std::vector<uint8_t> reply = {q.command, q.option, q.index};
    // The words go out in reverse order of storage: request 0 returns element 3 and request 3
    // returns element 0. The range check above keeps the subtraction from going below zero.
    put32(reply, (*config_.identifier)[3 - d[3]]);
    r.replies.push_back(reply);
}

// A get sends the whole stored array through sendArray. A set arrives in chunks that gather in
// incoming_, and the setting changes once the last chunk is in and the size fits. Chunks 0 and 1
// with the continue flag followed by 2 without it give a single acknowledgement.
void SimModule::sSystemBytes(const UeiRequest& q, const std::vector<uint8_t>& d, Result& r) {
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    if (q.isGet) {
        sendArray(q.command, q.option, q.index, settings_.arrays[q.option], r);
        return;
    }
    if (d.size() < 4) return fail(aErrShortCommand);
    const uint8_t trailer = d.back();
    const uint8_t sequence = trailer & ueiBYTES_SEQUENCE_MASK;
    // Sequence numbers wrap at 128: a 0 continues an array in progress
    // when it is the one expected, and starts a new one otherwise.
    const bool continues =
        incoming_.active && incoming_.option == q.option && incoming_.next == sequence;
    if (!continues && sequence == 0) {
        incoming_ = Incoming();
        incoming_.active = true;
        incoming_.option = q.option;
        incoming_.index = q.index;
    } else if (!continues) {
        // A chunk out of sequence discards what was gathered, so the host has to begin again at
        // sequence 0.
        incoming_ = Incoming();
        return fail(aErrPacket);
    }
    incoming_.bytes.insert(incoming_.bytes.end(), d.begin() + 3, d.end() - 1);
    incoming_.next = (sequence + 1) & ueiBYTES_SEQUENCE_MASK;
    if (trailer & ueiBYTES_CONTINUE) return;  // one reply, after the last chunk
    // The bytes are taken out before incoming_ is reset, so a size error below also leaves no
    // half-finished array behind.
    std::vector<uint8_t> value = std::move(incoming_.bytes);
    incoming_ = Incoming();
    const size_t capacity = q.option == kOptName ? kNameCapacity : kPowerConfigCapacity;
    if (value.size() > capacity) return fail(aErrSize);
    if (q.option == kOptPowerConfig && value.size() % 4 != 0) return fail(aErrSize);
    settings_.arrays[q.option] = value;
    r.replies.push_back(q.ack());
}

void SimModule::sSystemGet(const UeiRequest& q, const OptionDef& def, Result& r,
                           Clock::time_point now) {
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    // Set-only options and calls exist in the table but have nothing to read, so they get a
    // permission error rather than an unknown option.
    if (def.kind == OptionKind::Set || def.kind == OptionKind::Call) return fail(aErrPermission);
    uint32_t value = 0;
    if (!systemGet(q.option, &value, now)) return fail(aErrInvalidOption);
    std::vector<uint8_t> reply = {q.command, q.option, q.index};
    putValue(reply, value, def.width);
    r.replies.push_back(reply);
}

// The acknowledgement is queued first and the action follows. A reset is merely recorded in
// r.restart for the caller to carry out. Call options without a case here are acknowledged and
// change nothing.
void SimModule::sSystemCall(const UeiRequest& q, Result& r) {
    r.replies.push_back(q.ack());
    switch (q.option) {
        case kOptSave:
            saved_ = settings_;
            break;
        case kOptReset:
            r.restart = Restart::Firmware;
            break;
        case kOptFactoryDefaults:
            // Replaces the live and the saved settings together, unlike option 1 of the store
            // entity, which leaves the saved copy alone.
            settings_ = defaults();
            saved_ = settings_;
            break;
        default:
            break;
    }
}

void SimModule::sSystemSet(const UeiRequest& q, const OptionDef& def, const std::vector<uint8_t>& d,
                           Result& r) {
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    if (def.kind == OptionKind::Get) return fail(aErrPermission);
    // The payload must match the option's width exactly: a one-byte option needs four bytes in
    // all, a four-byte option seven.
    if (d.size() != 3u + def.width)
        return fail(d.size() < 3u + def.width ? aErrShortCommand : aErrSize);
    const uint32_t value = getValue(d.data() + 3, def.width);
    if (q.option == kOptRouteToMe && value > 1) return fail(aErrRange);
    // Both of these options take even values only, so 4 passes and 5 is a range error.
    if ((q.option == kOptRouter || q.option == kOptSwOffset) && (value & 1)) return fail(aErrRange);
    // Changes the live settings alone; saved_ keeps its old value until a save.
    settings_.values[q.option] = value;
    // Records accepted writes in order, including one that repeats the current value.
    if (q.option == kOptRouteToMe) routeToMeHistory_.push_back(static_cast<uint8_t>(value));
    r.replies.push_back(q.ack());
}

// Moves whole settings between the live copy and the saved one. Options 0 to 2 can be set but not
// read, and the payload is a four-byte entity that has to name the system entity.
void SimModule::sStore(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 3) return;
    const UeiRequest q(d);
    auto fail = [&](aErr code) { r.replies.push_back(q.error(code)); };
    if (q.isGet == q.isSet) return fail(aErrParam);
    if (q.option > 2) return fail(aErrInvalidOption);
    if (q.isGet) return fail(aErrPermission);
    if (q.index != 0) return fail(aErrIndexRange);
    if (d.size() != 7) return fail(d.size() < 7 ? aErrShortCommand : aErrSize);
    const uint32_t entity = aUEI_RetrieveInt(d.data() + 3);
    // With command 3 the only accepted value is 0x00000300.
    if (entity != (static_cast<uint32_t>(kCmdSystem) << 8)) return fail(aErrInvalidEntity);
    switch (q.option) {
        case 0:  // save
            saved_ = settings_;
            break;
        case 1:  // factory reset
            settings_ = defaults();
            break;
        case 2:  // load
            // Live changes made since the last save are lost here.
            settings_ = saved_;
            break;
    }
    r.replies.push_back(q.ack());
}

}  // namespace tsim
