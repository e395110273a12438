// Shared vocabulary of the simulated module: packets as the device sees
// them, the request kinds that fault switches and counters refer to, and
// the clock.
#ifndef TESSAROID_SIM_TYPES_H
#define TESSAROID_SIM_TYPES_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "aProtocol.h"

namespace tsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Link-control addresses: never module addresses.
constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;

// Command bytes the simulated module answers.
constexpr uint8_t kCmdHeartbeat = cmdHEARTBEAT;
constexpr uint8_t kCmdSystem = cmdSYSTEM;
constexpr uint8_t kCmdSlot = cmdSLOT;
constexpr uint8_t kCmdI2C = cmdI2C;
constexpr uint8_t kCmdEcho = cmdECHO;
constexpr uint8_t kCmdQuery = cmdQUERY;
constexpr uint8_t kCmdStore = cmdSTORE;
constexpr uint8_t kCmdStream = cmdSTREAM;
constexpr uint8_t kCmdFactory = cmdFACTORY;
constexpr uint8_t kCmdUpgrade = cmdUPGRADE;

// Loader operations (first data byte after command 95).
enum LoaderOp : uint8_t {
    kUpInit = val_UPGRADE_INIT,
    kUpData = val_UPGRADE_DATA,
    kUpLoad = val_UPGRADE_LOAD,
    kUpPrepare = val_UPGRADE_PREPARE,
    kUpSum = val_UPGRADE_SUM,
    kUpWrite = val_UPGRADE_WRITE,
    kUpReboot = val_UPGRADE_REBOOT,
    kUpStatus = val_UPGRADE_STATUS,
    kUpDataUEI = val_UPGRADE_DATA_UEI,
};

struct SimPacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;

    // address, length, data
    std::vector<uint8_t> wire() const;
};

// What a received packet asks for; fault switches and counters use these.
enum class Step {
    Sync,
    Route,
    Heartbeat,
    Echo,
    Query,
    System,
    I2C,
    Store,
    Slot,
    Factory,
    Stream,
    Init,
    Data,
    Load,
    Prepare,
    Sum,
    Write,
    Reboot,
    UeiData,
    Other,
    Count_
};

const char* stepName(Step step);
bool stepFromName(const std::string& name, Step* step);
Step classify(const SimPacket& packet);

// Hex dump "02 03 48 20".
std::string hexBytes(const std::vector<uint8_t>& bytes);

}  // namespace tsim

#endif
