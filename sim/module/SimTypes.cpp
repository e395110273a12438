/*
 * Turns simulated packets into wire bytes, request kinds and readable hex. Classification looks at
 * the address first, then at the command byte, and for the upgrade command at the byte after it.
 * The resulting Step doubles as the index into a single name table, which serves translation in
 * both directions. No call keeps state for the next.
 */
#include "SimTypes.h"

#include <cstdio>

namespace tsim {

std::vector<uint8_t> SimPacket::wire() const {
    std::vector<uint8_t> out;
    out.reserve(data.size() + 2);
    out.push_back(address);
    // One byte carries the length, so data may hold at most 255 bytes; 256 would be announced as
    // 0.
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

namespace {
// Entries stand in the order of the Step enumerators. The assertion below checks only how many
// there are, so two swapped names would compile and mislabel both kinds.
const char* const kStepNames[] = {
    "sync",    "route", "heartbeat", "echo",   "query",    "system", "i2c",
    "store",   "slot",  "factory",   "stream", "init",     "data",   "load",
    "prepare", "sum",   "write",     "reboot", "uei-data", "other",
};
static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == static_cast<size_t>(Step::Count_),
              "one name per request kind");
}  // namespace

const char* stepName(Step step) {
    size_t i = static_cast<size_t>(step);
    return i < static_cast<size_t>(Step::Count_) ? kStepNames[i] : "?";
}

// An unknown name returns false and leaves *step untouched.
bool stepFromName(const std::string& name, Step* step) {
    for (size_t i = 0; i < static_cast<size_t>(Step::Count_); ++i) {
        if (name == kStepNames[i]) {
            *step = static_cast<Step>(i);
            return true;
        }
    }
    return false;
}

Step classify(const SimPacket& p) {
    // The link-control addresses are tested before the data, so a sync or route packet is
    // recognised even when it is empty.
    if (p.address == kSyncAddress) return Step::Sync;
    if (p.address == kRouteAddress) return Step::Route;
    if (p.data.empty()) return Step::Other;
    switch (p.data[0]) {
        case kCmdHeartbeat:
            return p.data.size() == 2 ? Step::Heartbeat : Step::Other;
        case kCmdEcho:
            return Step::Echo;
        case kCmdQuery:
            return Step::Query;
        case kCmdSystem:
            return Step::System;
        case kCmdI2C:
            return Step::I2C;
        case kCmdStore:
            return Step::Store;
        case kCmdSlot:
            return Step::Slot;
        case kCmdFactory:
            return Step::Factory;
        case kCmdStream:
            return Step::Stream;
        case kCmdUpgrade:
            if (p.data.size() < 2) return Step::Other;
            switch (p.data[1]) {
                case kUpInit:
                    return Step::Init;
                case kUpData:
                    return Step::Data;
                case kUpLoad:
                    return Step::Load;
                case kUpPrepare:
                    return Step::Prepare;
                case kUpSum:
                    return Step::Sum;
                case kUpWrite:
                    return Step::Write;
                case kUpReboot:
                    return Step::Reboot;
                default:
                    // The low six bits select the operation and bit 7 must be set; bit 6 is
                    // ignored, so 0x80 and 0xC0 added to the operation both match.
                    if ((p.data[1] & 0x3F) == kUpDataUEI && (p.data[1] & 0x80))
                        return Step::UeiData;
                    return Step::Other;
            }
        default:
            return Step::Other;
    }
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The buffer fits the longest piece exactly: a blank, two digits and the terminating zero.
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace tsim
