// Echo round trips to a simulated module over emulated USB (umockdev):
// through the link engine, and straight through the USB stream (write the
// request, read the reply) as the ceiling, in the same run. Run it under
// the preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_link_usb

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "SimDevice.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"
#include "aLink.h"
#include "aStreamUSB.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kEcho = 23;

struct Bus {
    Bus() {
        if (!tsim::UsbBus::available(&why)) return;
        tsim::DeviceConfig config;
        config.module.serial = kSerial;
        config.module.heartbeatInterval = 0;
        device = std::make_unique<tsim::Device>(config);
        bus = std::make_unique<tsim::UsbBus>();
        ok = bus->add(device.get(), {}, &why) >= 0;
    }
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::UsbBus> bus;
    std::string why;
    bool ok = false;
};

Bus& sBus() {
    static Bus bus;
    return bus;
}

bool sIsReply(const aPacket* p, void* tag) {
    return p->dataSize == 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(tag);
}

void BM_UsbStreamRoundTrip(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    aStream* s = nullptr;
    if (aStream_CreateUSB(kSerial, &s) != aErrNone) return state.SkipWithError("module not found");
    uint8_t tag = 0;
    for (auto _ : state) {
        const uint8_t request[4] = {2, 2, kEcho, tag++};
        uint8_t reply[4];
        bool ok = aStream_Write(s, request, sizeof request) == aErrNone;
        for (size_t got = 0; ok && got < sizeof reply;) {
            const aErr err = aStream_Read(s, reply + got, 1);
            if (err == aErrNone) ++got;
            else ok = err == aErrNotReady;
        }
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aStream_Destroy(&s);
}

void BM_LinkUsbRoundTrip(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    uint32_t link = aLink_CreateUSB(kSerial);
    if (!link) return state.SkipWithError("no link to the module");
    uint8_t tag = 0;
    for (auto _ : state) {
        const uint8_t data[2] = {kEcho, ++tag};
        aPacket* request = aPacket_CreateWithData(2, 2, data);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        aPacket* reply = aLink_AwaitFirst(link, sIsReply, &tag, 2000);
        if (!reply) {
            state.SkipWithError("echo lost");
            break;
        }
        aPacket_Destroy(&reply);
    }
    state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aLink_Destroy(&link);
}

}  // namespace

BENCHMARK(BM_UsbStreamRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkUsbRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
