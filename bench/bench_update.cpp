// Firmware bytes per second through the device loader against the
// simulated module over loopback TCP, in one run with the limit the
// transport sets:
//  - BM_FirmwarePlain: pieces sent as acknowledged 26-byte DATA packets;
//  - BM_FirmwareUeiPooled: each piece as one UEI byte array, its chunks
//    leaving in pooled writes;
//  - BM_PlainSocketRoundTrip: a bare socket that writes one DATA-sized
//    request and blocks for its reply; limit_bytes_per_second is its round
//    trips per second times the 26 payload bytes a DATA packet carries;
//  - BM_FirmwareShareOfLimit: the three in turns, for their ratios (run it
//    with --benchmark_repetitions=N for the spread).
// Every firmware piece also costs a SUM and a WRITE exchange, as in an
// update.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Module.h"
#include "RecordingDisplay.h"
#include "UpdaterConnection.h"
#include "UpdaterEntity.h"
#include "bench_sim.h"

namespace {

using namespace benchsim;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBlockPayload = 8192;
/* A DATA packet: the command and 27 bytes after it. */
constexpr uint8_t kDataPacketSize = 28;

// Three modules, so that the interleaved comparison below can keep a
// loader link to each of the first two (serial numbers apart: links are
// shared by serial number) and a bare socket to the third open at once.
// The loaders of the first two are running: they take firmware pieces.
TcpSim& sSim(int which = 0) {
    static TcpSim sims[3] = {TcpSim(kSerial, true), TcpSim(kSerial + 1, true), TcpSim(kSerial + 2)};
    return sims[which];
}

// A direct link to a simulated module; it takes one host at a time and may
// still be letting the last one go.
bool sConnect(Module& module, int which) {
    RecordingDisplay display;
    if (_disableZorvex(module, display) != aErrNone) return false;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial + static_cast<uint32_t>(which);
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.port = sSim(which).port();
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (module.connectFromSpec(spec) == aErrNone) return true;
        module.disconnect();
        aTime_MSSleep(kConnectRetryMs);
    }
    return false;
}

std::vector<uint8_t> sBlock() {
    std::vector<uint8_t> block(4 + kBlockPayload);
    block[0] = 0;
    block[1] = 1;  // address 0x00010000
    uint32_t seed = 7;
    for (size_t i = 4; i < block.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        block[i] = static_cast<uint8_t>(seed >> 16);
    }
    return block;
}

// Binds the loader to a connected module; with uei, byte arrays and pooled
// packets are switched on. Null, or why it failed.
const char* sOpenLoader(Module& module, UpdaterEntity& loader, int which, bool uei) {
    if (!sSim(which).ok) return "simulated module did not start";
    if (!sConnect(module, which)) return "no link to the simulated module";
    loader.init(&module, 0, true, false);
    if (uei && loader.CheckUEIDataSupport() != aErrNone) return "the loader takes no byte arrays";
    if (uei && loader.CheckPooledPacketsSupport() != aErrNone) return "no pooled packets";
    return nullptr;
}

// One block as an update writes it: PREPARE, then its pieces.
aErr sWriteBlock(UpdaterEntity& loader, const std::vector<uint8_t>& block,
                 RecordingDisplay& display) {
    uint16_t blockSize = 0;
    aErr err =
        loader.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, &blockSize);
    if (err == aErrNone)
        err = loader.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize,
                                      display);
    return err;
}

void sFirmware(benchmark::State& state, bool uei) {
    Module module(0, 0);
    UpdaterEntity loader;
    if (const char* why = sOpenLoader(module, loader, 0, uei)) return state.SkipWithError(why);
    RecordingDisplay display;
    const std::vector<uint8_t> block = sBlock();
    for (auto _ : state) {
        const aErr err = sWriteBlock(loader, block, display);
        if (err != aErrNone) {
            state.SkipWithError(aError_GetErrorText(err));
            break;
        }
    }
    state.counters["firmware_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockPayload, benchmark::Counter::kIsRate);
    module.disconnect();
}

void BM_FirmwarePlain(benchmark::State& state) {
    sFirmware(state, false);
}
void BM_FirmwareUeiPooled(benchmark::State& state) {
    sFirmware(state, true);
}

void BM_PlainSocketRoundTrip(benchmark::State& state) {
    if (!sSim(2).ok) return state.SkipWithError("simulated module did not start");
    const int fd = ConnectSocket(sSim(2));
    if (fd < 0) return state.SkipWithError("no connection to the simulated module");
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!SocketEcho(fd, tag++, kDataPacketSize)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["limit_bytes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * UpdaterEntity::kDataChunk,
                           benchmark::Counter::kIsRate);
    close(fd);
}

using Clock = std::chrono::steady_clock;
/* About as long as one plain block takes (its pieces cost some 380
 * exchanges), so that both sides see the same load on the machine. */
constexpr int kSocketBatch = 400;

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The three figures in turns, each iteration one plain block, one UEI +
// pooled block and a batch of bare-socket DATA-sized echoes, so that a
// change of load on the machine falls on all three alike. plain_share is
// the plain path's firmware bytes per second over the limit (bare-socket
// round trips per second x 26 bytes); uei_over_plain the UEI + pooled
// path's over the plain path's.
void BM_FirmwareShareOfLimit(benchmark::State& state) {
    Module plainModule(0, 0), ueiModule(0, 0);
    UpdaterEntity plain, uei;
    const char* why = sOpenLoader(plainModule, plain, 0, false);
    if (!why) why = sOpenLoader(ueiModule, uei, 1, true);
    const int fd = why ? -1 : ConnectSocket(sSim(2));
    if (!why && fd < 0) why = "no connection to the simulated module";
    if (why) return state.SkipWithError(why);
    RecordingDisplay display;
    const std::vector<uint8_t> block = sBlock();
    Clock::duration plainTime{}, ueiTime{}, socketTime{};
    aErr err = aErrNone;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        err = sWriteBlock(plain, block, display);
        plainTime += Clock::now() - start;
        start = Clock::now();
        if (err == aErrNone) err = sWriteBlock(uei, block, display);
        ueiTime += Clock::now() - start;
        start = Clock::now();
        for (int i = 0; err == aErrNone && i < kSocketBatch; ++i)
            if (!SocketEcho(fd, static_cast<uint8_t>(i), kDataPacketSize)) err = aErrTimeout;
        socketTime += Clock::now() - start;
        if (err != aErrNone) {
            state.SkipWithError(aError_GetErrorText(err));
            break;
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * kBlockPayload;
    const double plainRate = bytes / sSeconds(plainTime);
    const double ueiRate = bytes / sSeconds(ueiTime);
    const double limit = static_cast<double>(state.iterations()) * kSocketBatch *
                         UpdaterEntity::kDataChunk / sSeconds(socketTime);
    state.counters["plain_bytes_per_s"] = plainRate;
    state.counters["uei_pooled_bytes_per_s"] = ueiRate;
    state.counters["limit_bytes_per_s"] = limit;
    state.counters["plain_share"] = plainRate / limit;
    state.counters["uei_over_plain"] = ueiRate / plainRate;
    close(fd);
    plainModule.disconnect();
    ueiModule.disconnect();
}

double sMin(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double sMax(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_FirmwarePlain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FirmwareUeiPooled)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FirmwareShareOfLimit)
    ->UseRealTime()
    ->MinTime(2.0)
    ->ComputeStatistics("min", sMin)
    ->ComputeStatistics("max", sMax);

BENCHMARK_MAIN();
