// Firmware bytes per second through the device loader against the
// simulated module over loopback TCP, in one run with the limit the
// transport sets:
//  - BM_FirmwarePlain: pieces sent as acknowledged 26-byte DATA packets;
//  - BM_FirmwareUeiPooled: each piece as one UEI byte array, its chunks
//    leaving in pooled writes;
//  - BM_PlainSocketRoundTrip: a bare socket that writes one DATA-sized
//    request and blocks for its reply; limit_bytes_per_second is its round
//    trips per second times the 26 payload bytes a DATA packet carries.
// Every firmware piece also costs a SUM and a WRITE exchange, as in an
// update.

#include <benchmark/benchmark.h>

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

// The loader is running: the benchmarks write firmware pieces.
TcpSim& sSim() {
    static TcpSim sim(kSerial, true);
    return sim;
}

// A direct link to the simulated module; it takes one host at a time and
// may still be letting the last one go.
bool sConnect(Module& module) {
    RecordingDisplay display;
    if (_disableZorvex(module, display) != aErrNone) return false;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.port = sSim().port();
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

void sFirmware(benchmark::State& state, bool uei) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    Module module(0, 0);
    if (!sConnect(module)) return state.SkipWithError("no link to the simulated module");
    UpdaterEntity loader;
    loader.init(&module, 0, true, false);
    if (uei) {
        if (loader.CheckUEIDataSupport() != aErrNone)
            return state.SkipWithError("the loader takes no byte arrays");
        if (loader.CheckPooledPacketsSupport() != aErrNone)
            return state.SkipWithError("no pooled packets");
    }
    RecordingDisplay display;
    const std::vector<uint8_t> block = sBlock();
    for (auto _ : state) {
        uint16_t blockSize = 0;
        aErr err = loader.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0,
                                          &blockSize);
        if (err == aErrNone)
            err = loader.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()),
                                          blockSize, display);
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
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    const int fd = ConnectSocket(sSim());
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

}  // namespace

BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_FirmwarePlain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FirmwareUeiPooled)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
