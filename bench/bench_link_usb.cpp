// Echo round trips to a simulated module over emulated USB (umockdev):
// through the link engine, and straight through the USB stream (write the
// request, read the reply) as the ceiling, in the same run. Also how long an
// idle link takes to stop, and to get back in step when synchronised; and,
// beside a link over loopback TCP in the same run, how often an idle link's
// threads wake, how long a stop right after traffic takes, and how long a
// link takes to be made, and how much of that the USB stream's open is. Run
// it under the preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_link_usb

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "SimDevice.h"
#include "UsbBus.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "bench_sim.h"
#include "bench_threads.h"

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
            if (err == aErrNone)
                ++got;
            else
                ok = err == aErrNotReady && aStream_Await(s, 2000) != aErrNotReady;
        }
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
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
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aLink_Destroy(&link);
}

using Clock = std::chrono::steady_clock;

/* Long enough for the reading thread to be asleep on an idle link. */
constexpr uint32_t kIdleMs = 60;

double sMs(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// aLink_Stop of an idle link (the time to end both threads and send the
// routing-off packet); the link is started again outside the timing.
void BM_LinkUsbIdleStop(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    uint32_t link = aLink_CreateUSB(kSerial);
    if (!link) return state.SkipWithError("no link to the module");
    aLinkRecord* record = aLinkManager_Acquire(link);
    double worst = 0;
    for (auto _ : state) {
        aTime_MSSleep(kIdleMs);
        const Clock::time_point start = Clock::now();
        const aErr err = aLink_Stop(record);
        const double ms = sMs(Clock::now() - start);
        state.SetIterationTime(ms / 1000);
        worst = std::max(worst, ms);
        if (err != aErrNone || aLink_Start(link) != aErrNone) {
            state.SkipWithError("stop or start failed");
            break;
        }
    }
    state.counters["worst_ms"] = worst;
    aLinkManager_Release(record);
    aLink_Destroy(&link);
}

// From aLink_Sync on an idle link until the link is in step again
// (kLinkRunning), watched from here; aLink_Sync itself then lets late
// answers settle for a fixed 100 ms before it returns, which is not
// counted.
void BM_LinkUsbIdleSync(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    uint32_t link = aLink_CreateUSB(kSerial);
    if (!link) return state.SkipWithError("no link to the module");
    double worst = 0;
    for (auto _ : state) {
        aTime_MSSleep(kIdleMs);
        std::atomic<bool> done{false};
        aErr result = aErrUnknown;
        const Clock::time_point start = Clock::now();
        std::thread syncing([&] {
            result = aLink_Sync(link);
            done = true;
        });
        bool left = false;
        Clock::time_point inStep = start;
        const Clock::time_point giveUp = start + std::chrono::seconds(5);
        while (Clock::now() < giveUp) {
            const aLinkStatus status = aLink_GetStatus(link);
            if (status != kLinkRunning) left = true;
            if (left && status == kLinkRunning) {
                inStep = Clock::now();
                break;
            }
            if (done && !left) {  // too quick to be seen leaving: in step at once
                inStep = Clock::now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        syncing.join();
        const double ms = sMs(inStep - start);
        state.SetIterationTime(ms / 1000);
        worst = std::max(worst, ms);
        if (result != aErrNone || inStep == start) {
            state.SkipWithError("the link did not get back in step");
            break;
        }
    }
    state.counters["worst_ms"] = worst;
    aLink_Destroy(&link);
}

benchsim::TcpSim& sTcp() {
    static benchsim::TcpSim sim(kSerial);
    return sim;
}

/* Arg 0: a USB link; 1: a TCP link to the same kind of module. */
uint32_t sMakeLink(int kind) {
    if (kind == 0) return aLink_CreateUSB(kSerial);
    return sTcp().ok ? benchsim::ConnectLink(sTcp(), kSerial) : 0;
}

const char* sKindName(int kind) {
    return kind == 0 ? "USB" : "TCP";
}

constexpr uint32_t kWatchMs = 2000;

// Wake-ups per second of the threads an idle link brought with it (its
// reading and writing threads, and on USB the bus's event thread when the
// link started it), watched for kWatchMs after a quiet start.
void BM_LinkIdleWakeups(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(sKindName(kind));
    if (kind == 0 && !sBus().ok) return state.SkipWithError(sBus().why.c_str());
    double rate = 0;
    for (auto _ : state) {
        const std::set<std::string> before = benchthreads::Ids();
        uint32_t link = sMakeLink(kind);
        if (!link) return state.SkipWithError("no link to the module");
        const std::set<std::string> mine = benchthreads::Since(before);
        aTime_MSSleep(kIdleMs);
        const long start = benchthreads::Switches(mine);
        aTime_MSSleep(kWatchMs);
        rate = (benchthreads::Switches(mine) - start) * 1000.0 / kWatchMs;
        aLink_Destroy(&link);
    }
    state.counters["wakeups_per_s"] = rate;
}

// aLink_Stop right after an echo came back, while the reply's traffic has
// just ended; the link is started again outside the timing.
void BM_LinkStopAfterTraffic(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(sKindName(kind));
    if (kind == 0 && !sBus().ok) return state.SkipWithError(sBus().why.c_str());
    uint32_t link = sMakeLink(kind);
    if (!link) return state.SkipWithError("no link to the module");
    aLinkRecord* record = aLinkManager_Acquire(link);
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!benchsim::LinkEcho(link, ++tag)) {
            state.SkipWithError("echo lost");
            break;
        }
        const Clock::time_point start = Clock::now();
        const aErr err = aLink_Stop(record);
        state.SetIterationTime(sMs(Clock::now() - start) / 1000);
        if (err != aErrNone || aLink_Start(link) != aErrNone) {
            state.SkipWithError("stop or start failed");
            break;
        }
    }
    aLinkManager_Release(record);
    aLink_Destroy(&link);
}

// aLink_CreateUSB from nothing to a link in step with the module (its
// synchronisation included); the link is destroyed outside the timing.
void BM_LinkUsbCreate(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        uint32_t link = aLink_CreateUSB(kSerial);
        state.SetIterationTime(sMs(Clock::now() - start) / 1000);
        if (!link || aLink_GetStatus(link) != kLinkRunning) {
            state.SkipWithError("the link was not made in step");
            break;
        }
        aLink_Destroy(&link);
    }
}

// aStream_CreateUSB alone (finding, opening and claiming the module and
// queuing the IN transfers): the share of a link's creation before its
// threads start and it gets in step. The stream is closed outside the
// timing.
void BM_UsbStreamOpen(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    for (auto _ : state) {
        aStream* s = nullptr;
        const Clock::time_point start = Clock::now();
        const aErr err = aStream_CreateUSB(kSerial, &s);
        state.SetIterationTime(sMs(Clock::now() - start) / 1000);
        if (err != aErrNone) {
            state.SkipWithError("the module was not opened");
            break;
        }
        aStream_Destroy(&s);
    }
}

}  // namespace

BENCHMARK(BM_LinkIdleWakeups)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_LinkStopAfterTraffic)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);
BENCHMARK(BM_LinkUsbCreate)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3);
BENCHMARK(BM_UsbStreamOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3);
BENCHMARK(BM_UsbStreamRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkUsbRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkUsbIdleStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LinkUsbIdleSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
