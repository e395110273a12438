// Fault switches of the simulated module. Each switch names what it does,
// which request it applies to, and which occurrences:
//
//   KIND[=STEP][@WHICH][:ARG]
//
//   KIND   drop | delay | close | count | sum | status | corrupt | short |
//          no-heartbeat | silent-load | ignore-sync | flip | stale-build |
//          flood
//   STEP   a request kind (sync, data, sum, write, load, system, ...)
//   WHICH  N (the Nth, from 1), N-M, N+ (from the Nth on), * (all),
//          %P (each with probability P percent, from the seeded generator);
//          without WHICH the first occurrence
//   ARG    delay: milliseconds; status: the status code (default 1);
//          count: added to the count (default -1); flood: packets
//          (default 100)
//
// flip (data or uei-data, default data): one byte of the piece's bytes in
// that request is changed as it arrives, so the piece's sum honestly
// differs from the host's. stale-build (reboot): the module restarts into
// its firmware still reporting the version and build it ran before.
// flood: right after the reply to that request the module sends ARG stream
// samples that nobody asked for.
//
// Occurrences are counted per request kind over the simulator's lifetime,
// across link drops and restarts, so "close=write@3" means the third WRITE
// the module ever receives.
#ifndef TESSAROID_SIM_FAULTS_H
#define TESSAROID_SIM_FAULTS_H

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "SimTypes.h"

namespace tsim {

enum class FaultKind {
    Drop,
    Delay,
    Close,
    Count,
    Sum,
    Status,
    Corrupt,
    NoHeartbeat,
    Short,
    Flip,
    StaleBuild,
    Flood
};

struct Fault {
    FaultKind kind = FaultKind::Drop;
    Step step = Step::Other;
    bool anyStep = false;
    uint32_t from = 1;
    uint32_t to = 1;   // inclusive; UINT32_MAX for "and every later one"
    int percent = -1;  // >= 0: random selection instead of from/to
    int arg = 0;
    std::string text;  // as given
};

// Parses one switch; on failure returns false and explains in *error.
bool parseFault(const std::string& text, Fault* fault, std::string* error);

// The decisions for one received request.
struct FaultDecision {
    bool drop = false;
    bool close = false;
    uint32_t delayMs = 0;
    int countDelta = 0;
    bool badSum = false;
    bool truncate = false;  // each reply loses its last data byte
    bool flipByte = false;
    bool staleBuild = false;
    uint32_t floodPackets = 0;  // unasked-for packets after the reply
    uint8_t status = 0;
    std::vector<std::string> applied;  // texts of the switches that fired
};

class FaultPlan {
   public:
    explicit FaultPlan(uint32_t seed = 1) : rng_(seed) {}

    void add(const Fault& fault) { faults_.push_back(fault); }
    void reseed(uint32_t seed) { rng_.seed(seed); }
    bool empty() const { return faults_.empty(); }

    // Counts the request and decides what to do to it.
    FaultDecision onRequest(Step step);
    // Counts one outgoing serial frame; true when it is to be corrupted.
    bool corruptFrame();
    // Counts one heartbeat the module is about to send; true to suppress.
    bool suppressHeartbeat();
    // Draws a byte position and an XOR mask for a corruption.
    uint32_t draw(uint32_t below);

    uint32_t requests(Step step) const { return counts_[static_cast<size_t>(step)]; }

   private:
    bool selects(const Fault& fault, uint32_t occurrence);

    std::vector<Fault> faults_;
    std::array<uint32_t, static_cast<size_t>(Step::Count_)> counts_{};
    uint32_t frames_ = 0;
    uint32_t heartbeats_ = 0;
    std::mt19937 rng_;
};

}  // namespace tsim

#endif
