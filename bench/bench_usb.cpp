// Packet request/reply round trips to a simulated module over emulated USB
// (umockdev), straight through aStream_CreateUSB: the ceiling for anything
// built on the USB stream here. Run it under the preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_usb

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "UsbBus.h"
#include "aStreamUSB.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

constexpr uint32_t kSilenceMs = 60;

// Reads n bytes; false when the stream fails or stays silent too long.
bool readExactly(aStream* s, uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
        const aErr err = aStream_Read(s, out + got, 1);
        if (err == aErrNone)
            ++got;
        else if (err != aErrNotReady || aStream_Await(s, kSilenceMs) == aErrNotReady)
            return false;
    }
    return true;
}

void roundTrips(benchmark::State& state, std::vector<uint8_t> request, size_t replyLength) {
    std::string why;
    if (!tsim::UsbBus::available(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    tsim::DeviceConfig config;
    config.module.serial = kSerial;
    config.module.heartbeatInterval = 0;
    tsim::Device device(config);
    tsim::UsbBus bus;
    std::string error;
    if (bus.add(&device, {}, &error) < 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    aStream* s = nullptr;
    if (aStream_CreateUSB(kSerial, &s) != aErrNone) {
        state.SkipWithError("the emulated module was not found");
        return;
    }
    std::vector<uint8_t> reply(replyLength);
    for (auto _ : state) {
        if (aStream_Write(s, request.data(), request.size()) != aErrNone ||
            !readExactly(s, reply.data(), reply.size())) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    aStream_Destroy(&s);
}

// Synchronisation request (0xAD, no data), answered by an empty packet.
void BM_UsbSyncRoundTrip(benchmark::State& state) {
    roundTrips(state, {0xAD, 0x00}, 2);
}

// Echo of a full 28-byte packet.
void BM_UsbEchoRoundTrip(benchmark::State& state) {
    std::vector<uint8_t> request{0x02, 28, 23};
    for (uint8_t i = 1; i < 28; ++i) request.push_back(i);
    roundTrips(state, request, request.size());
}

}  // namespace

BENCHMARK(BM_UsbSyncRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UsbEchoRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
