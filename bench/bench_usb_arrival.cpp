// How soon a unit plugged into the emulated USB bus is found: from the start
// of its plugging to a bus walk that lists it, waking on libusb's hot-plug
// events next to walking every aUSBWATCH_POLL_MS, side by side in one run.
// This is the part of a station's "appeared to update started" time spent
// before the update opens the unit. Run it under the preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_usb_arrival --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "UsbBus.h"
#include "aUsbWatch.h"
#include "bench_spread.h"
#include "discover.h"

namespace {

using Clock = std::chrono::steady_clock;

bool listed(uint32_t serial) {
    struct Search {
        uint32_t serial;
        bool seen = false;
    } search{serial};
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* found, void* reference) {
            auto* s = static_cast<Search*>(reference);
            if (spec->serial_num == s->serial) s->seen = *found = true;
            return !s->seen;
        },
        &search, 0);
    return search.seen;
}

void arrival(benchmark::State& state, bool poll) {
    std::string why;
    if (!tsim::UsbBus::available(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // One bus for the whole run: libusb's shared context stays on the first
    // testbed it saw.
    static tsim::UsbBus bus;
    static std::vector<std::unique_ptr<tsim::Device>> units;  // the bus keeps pointers
    static uint32_t serial = 0x5A000000;
    aUsbWatch* watch = aUsbWatch_Create(poll);
    bool events = false;
    if (!watch || aUsbWatch_HasEvents(watch, &events) != aErrNone || events == poll) {
        state.SkipWithError(poll ? "no watch" : "no hot-plug events");
        aUsbWatch_Destroy(&watch);
        return;
    }
    for (auto _ : state) {
        tsim::DeviceConfig config;
        config.module.serial = ++serial;
        config.module.heartbeatInterval = 0;
        units.push_back(std::make_unique<tsim::Device>(config));
        const Clock::time_point start = Clock::now();
        std::string error;
        const int slot = bus.add(units.back().get(), {}, &error);
        if (slot < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        const Clock::time_point deadline = start + std::chrono::seconds(10);
        bool found = false;
        while (!found && Clock::now() < deadline) {
            aUsbWatch_Wait(watch, 1000);
            found = listed(serial);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!found) {
            state.SkipWithError("the unit was never found");
            break;
        }
        state.SetIterationTime(seconds);
        bus.unplug(slot);
        aUsbWatch_Wait(watch, 200);  // take the departure's event
    }
    aUsbWatch_Destroy(&watch);
}

void BM_ArrivalByHotplugEvents(benchmark::State& state) {
    arrival(state, false);
}
void BM_ArrivalByWalkPeriod(benchmark::State& state) {
    arrival(state, true);
}

BENCHMARK(BM_ArrivalByHotplugEvents)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_ArrivalByWalkPeriod)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Apply(benchspread::withSpread);

}  // namespace

BENCHMARK_MAIN();
