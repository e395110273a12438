// Request/reply round trips against the simulated module over loopback
// TCP: through the link engine (put, reading and writing threads, filtered
// await) and through a bare socket that writes the request and blocks for
// the reply, which is the limit the transport and the simulator set. Two
// exchanges: a 2-byte echo, and the loader's plain DATA step (26 firmware
// bytes out, a 3-byte count back), whose firmware bytes per second are the
// figure an update moves at. BM_LinkShareOfPlainSocket measures the
// link's share of the bare-socket rate directly (its "ratio" counter); run
// it with --benchmark_repetitions=N for the spread.
//
// BM_LinkSync times aLink_Sync against an answering module.
//
// The pooled path (UEI byte arrays of option 10 through UpdaterEntity)
// needs the update entity and is measured with it, not here.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "aLinkManagerInternal.h"
#include "bench_sim.h"

namespace {

using namespace benchsim;

/* The loader's command and steps (firmware mode takes DATA after PREPARE). */
constexpr uint8_t kUpgrade = 95;
constexpr uint8_t kUpData = 1;
constexpr uint8_t kUpPrepare = 3;
constexpr size_t kChunk = 26;
constexpr uint32_t kTarget = 0x10000000;
constexpr uint32_t kSerial = 1;

// Two modules: the interleaved comparisons below keep a link to one and a
// bare socket to the other open at once (a module takes one host).
TcpSim& sSim(int which = 0) {
    static TcpSim sims[2] = {TcpSim(kSerial), TcpSim(kSerial)};
    return sims[which];
}

uint32_t sConnectLink(int which = 0) {
    return ConnectLink(sSim(which), kSerial);
}

int sConnectSocket(int which = 0) {
    return ConnectSocket(sSim(which));
}

// The loader's DATA exchange as raw packets: the wire request for a
// chunk, and the accepted count of its reply (-1 for a wrong reply).
std::vector<uint8_t> sDataRequest() {
    std::vector<uint8_t> wire = {kModule, 2 + kChunk, kUpgrade, kUpData};
    for (size_t i = 0; i < kChunk; ++i) wire.push_back(static_cast<uint8_t>(i * 7 + 1));
    return wire;
}
std::vector<uint8_t> sPrepareRequest() {
    return {kModule,
            7,
            kUpgrade,
            kUpPrepare,
            0,
            static_cast<uint8_t>(kTarget >> 24),
            static_cast<uint8_t>(kTarget >> 16),
            static_cast<uint8_t>(kTarget >> 8),
            static_cast<uint8_t>(kTarget)};
}
int sAccepted(const uint8_t* data, size_t size) {
    return size == 3 && data[0] == kUpgrade && data[1] == kUpData ? data[2] : -1;
}
bool sIsDataReply(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == kUpgrade && p->data[1] == kUpData;
}
bool sIsPrepareReply(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == kUpgrade && p->data[1] != kUpData;
}

// One exchange through the link; the reply's data, or empty.
std::vector<uint8_t> sLinkExchange(uint32_t link, const std::vector<uint8_t>& wire,
                                   aPacketFilter match) {
    aPacket* request = aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(link, match, nullptr, 1000);
    if (!reply) return {};
    std::vector<uint8_t> data(reply->data, reply->data + reply->dataSize);
    aPacket_Destroy(&reply);
    return data;
}

// Context switches per exchange in this process (the simulated module's
// threads and ours) since `before`.
void sSwitchCounter(benchmark::State& state, long before) {
    const long after = ContextSwitches();
    if (before >= 0 && after >= 0 && state.iterations() > 0)
        state.counters["switches_per_echo"] =
            static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

void BM_PlainSocketRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    const int fd = sConnectSocket();
    if (fd < 0) return state.SkipWithError("no connection to the simulated module");
    uint8_t tag = 0;
    const long switches = ContextSwitches();
    for (auto _ : state) {
        if (!SocketEcho(fd, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    sSwitchCounter(state, switches);
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    close(fd);
}

void BM_LinkRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sConnectLink();
    if (!link) return state.SkipWithError("no link to the simulated module");
    aLink_EnablePooledPackets(link, state.range(0) != 0);
    uint8_t tag = 0;
    const long switches = ContextSwitches();
    for (auto _ : state) {
        if (!LinkEcho(link, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    sSwitchCounter(state, switches);
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aLink_Destroy(&link);
}

void sFirmwareCounters(benchmark::State& state, double bytes) {
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.counters["firmware_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
}

// The limit for the DATA path: the same packets over a bare socket.
void BM_PlainSocketData(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    const int fd = sConnectSocket();
    if (fd < 0) return state.SkipWithError("no connection to the simulated module");
    const std::vector<uint8_t> prepare = sPrepareRequest(), data = sDataRequest();
    uint8_t reply[2 + 255];
    bool ok = SocketExchange(fd, prepare.data(), prepare.size(), reply);
    double bytes = 0;
    for (auto _ : state) {
        ok = ok && SocketExchange(fd, data.data(), data.size(), reply);
        const int accepted = ok ? sAccepted(reply + 2, reply[1]) : -1;
        if (accepted < 0) {
            state.SkipWithError("DATA exchange failed");
            break;
        }
        bytes += accepted;
        /* The loader's RAM is full: start over at the target. */
        if (accepted < static_cast<int>(kChunk))
            ok = SocketExchange(fd, prepare.data(), prepare.size(), reply);
    }
    sFirmwareCounters(state, bytes);
    close(fd);
}

void BM_LinkData(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sConnectLink();
    if (!link) return state.SkipWithError("no link to the simulated module");
    const std::vector<uint8_t> prepare = sPrepareRequest(), data = sDataRequest();
    bool ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
    double bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> reply =
            ok ? sLinkExchange(link, data, sIsDataReply) : std::vector<uint8_t>();
        const int accepted = sAccepted(reply.data(), reply.size());
        if (accepted < 0) {
            state.SkipWithError("DATA exchange failed");
            break;
        }
        bytes += accepted;
        if (accepted < static_cast<int>(kChunk))
            ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
    }
    sFirmwareCounters(state, bytes);
    aLink_Destroy(&link);
}

using Clock = std::chrono::steady_clock;
/* Short batches, so that a change of load on the machine (other programs
 * come and go) falls on both sides alike. */
constexpr int kBatch = 10;

// The link's share of the bare-socket rate, measured in alternating
// batches so that both see the same load on the machine: every iteration
// runs kBatch exchanges each way, in turns (which one goes first changes
// every iteration), the link to one module and a bare socket to the other. Arg 0: echo through
// both. Arg 1: the loader's DATA step through both, reported as firmware bytes per second through
// the link against (bare-socket round trips per second x 26 bytes).
void BM_LinkShareOfPlainSocket(benchmark::State& state) {
    const bool data = state.range(0) != 0;
    if (!sSim(0).ok || !sSim(1).ok) return state.SkipWithError("simulated modules did not start");
    uint32_t link = sConnectLink(0);
    const int fd = sConnectSocket(1);
    if (!link || fd < 0) {
        if (fd >= 0) close(fd);
        aLink_Destroy(&link);
        return state.SkipWithError("no connection to the simulated modules");
    }
    const std::vector<uint8_t> prepare = sPrepareRequest(), request = sDataRequest();
    uint8_t reply[2 + 255];
    bool ok = !data || (SocketExchange(fd, prepare.data(), prepare.size(), reply) &&
                        !sLinkExchange(link, prepare, sIsPrepareReply).empty());
    auto plainBatch = [&] {
        for (int i = 0; ok && i < kBatch; ++i) {
            if (!data) {
                ok = SocketEcho(fd, static_cast<uint8_t>(i));
                continue;
            }
            ok = SocketExchange(fd, request.data(), request.size(), reply);
            const int accepted = ok ? sAccepted(reply + 2, reply[1]) : -1;
            ok = accepted >= 0;
            if (ok && accepted < static_cast<int>(kChunk))
                ok = SocketExchange(fd, prepare.data(), prepare.size(), reply);
        }
    };
    double linkBytes = 0;
    auto linkBatch = [&] {
        for (int i = 0; ok && i < kBatch; ++i) {
            if (!data) {
                ok = LinkEcho(link, static_cast<uint8_t>(i));
                continue;
            }
            const std::vector<uint8_t> r = sLinkExchange(link, request, sIsDataReply);
            const int accepted = sAccepted(r.data(), r.size());
            ok = accepted >= 0;
            linkBytes += accepted;
            if (ok && accepted < static_cast<int>(kChunk))
                ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
        }
    };
    Clock::duration plainTime{}, linkTime{};
    bool plainFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool plain = (turn == 0) == plainFirst;
            const Clock::time_point start = Clock::now();
            if (plain)
                plainBatch();
            else
                linkBatch();
            (plain ? plainTime : linkTime) += Clock::now() - start;
        }
        plainFirst = !plainFirst;
        if (!ok) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    const double exchanges = static_cast<double>(state.iterations()) * kBatch;
    const double plainRate = exchanges / std::chrono::duration<double>(plainTime).count();
    const double linkRate = exchanges / std::chrono::duration<double>(linkTime).count();
    state.counters["plain_round_trips_per_s"] = plainRate;
    state.counters["link_round_trips_per_s"] = linkRate;
    if (data) {
        const double linkBytesRate = linkBytes / std::chrono::duration<double>(linkTime).count();
        state.counters["link_firmware_bytes_per_s"] = linkBytesRate;
        state.counters["limit_bytes_per_s"] = plainRate * kChunk;
        state.counters["ratio"] = linkBytesRate / (plainRate * kChunk);
    } else {
        state.counters["ratio"] = linkRate / plainRate;
    }
    close(fd);
    aLink_Destroy(&link);
}

// aLink_Sync on a link in step with an answering module: the requests, the
// wait until the link is in step again and the settling of the late answers
// (the same exchange a USB link makes when it is created). Arg 0: one call
// after another; arg 1: each call after the link was left alone for longer
// than the pace of the reading thread's own batches.
void BM_LinkSync(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sConnectLink();
    if (!link) return state.SkipWithError("no link to the simulated module");
    const bool rested = state.range(0) != 0;
    for (auto _ : state) {
        if (rested) aTime_MSSleep(aLINK_SYNC_PACE_MS + 10);
        const Clock::time_point start = Clock::now();
        const aErr err = aLink_Sync(link);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (err != aErrNone) {
            state.SkipWithError("the link did not come back in step");
            break;
        }
    }
    aLink_Destroy(&link);
}

double sMin(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double sMax(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkRoundTrip)->Arg(0)->Arg(1)->ArgName("pooled")->UseRealTime();
BENCHMARK(BM_PlainSocketData)->UseRealTime();
BENCHMARK(BM_LinkData)->UseRealTime();
/* Rested calls wait out the pace outside the timing: a fixed count keeps
 * the run short. */
BENCHMARK(BM_LinkSync)
    ->ArgName("rested")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", sMin)
    ->ComputeStatistics("max", sMax);
BENCHMARK(BM_LinkShareOfPlainSocket)
    ->ArgName("data")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->ComputeStatistics("min", sMin)
    ->ComputeStatistics("max", sMax);

BENCHMARK_MAIN();
