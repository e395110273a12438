// Wall time of the real binary's `updater -D`:
//  - BM_DiscoverUsb/N: `-D -t USB` with N simulated modules on the emulated
//    USB bus (one and eight);
//  - BM_DiscoverUsbOneVsEight: the two in turns, each iteration one run
//    with one module plugged and one with all eight, for their ratio
//    (eight_over_one) under the same load, and the share of each run's
//    wall time the bus's threads were busy (bus_busy_one, bus_busy_eight:
//    the requests of each device are answered by a thread of its node, so
//    the share may pass 1), and `updater -h` in the same turns (start_alone_s: what the
//    tool's start and exit cost before any search);
//  - BM_DiscoverTcpip: `-D -t TCPIP` with eight simulated Ethernet modules
//    answering on a veth address, and where its time goes: the search
//    itself (made here through the library, the same request the tool
//    sends) until its last reply and then the quiet time that ends it, and
//    what the tool spends around the search (start, probes, table).
// The program re-runs itself inside a network namespace of its own (see
// bench_netns.h) and must run under umockdev's preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_discover
//   (add --benchmark_repetitions=5 for the spread)
// Every iteration checks the table has one row per module, and stops the
// benchmark with an error otherwise.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"
#include "bench_netns.h"
#include "bench_spread.h"
#include "bench_threads.h"
#include "discover.h"
#include "tests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFleet = 8;
constexpr uint32_t kUsbSerial = 0x51000000;
constexpr uint32_t kEthSerial = 0x52000000;

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

tsim::DeviceConfig sModule(uint32_t serial) {
    tsim::DeviceConfig c;
    c.module.serial = serial;
    c.module.heartbeatInterval = 0;
    c.module.name = "bench";
    return c;
}

// Eight modules on the emulated bus; the first stays plugged, the others
// are plugged or pulled to choose between one and eight.
struct UsbFleet {
    UsbFleet() {
        if (!tsim::UsbBus::available(&why)) return;
        const std::set<std::string> before = benchthreads::Ids();
        bus = std::make_unique<tsim::UsbBus>();
        for (int i = 0; i < kFleet; ++i) {
            devices.push_back(std::make_unique<tsim::Device>(sModule(kUsbSerial + i)));
            if (bus->add(devices.back().get(), {}, &why) < 0) return;
        }
        threads = benchthreads::Since(before);
        ok = true;
    }
    bool use(int count) {
        for (int slot = 1; slot < kFleet; ++slot) {
            if (slot < count && !bus->present(slot) && !bus->plug(slot, &why)) return false;
            if (slot >= count && bus->present(slot)) bus->unplug(slot);
        }
        return true;
    }
    // CPU seconds of the bus's threads so far (umockdev's worker, the bus's
    // pump and the thread of each device node, which answers its requests;
    // nodes come with every plug).
    double cpu() const {
        std::set<std::string> all = threads;
        for (const std::string& id : benchthreads::Named(tsim::UsbBus::kNodeThreadName))
            all.insert(id);
        return benchthreads::CpuSeconds(all);
    }
    std::vector<std::unique_ptr<tsim::Device>> devices;
    std::unique_ptr<tsim::UsbBus> bus;
    std::set<std::string> threads;
    std::string why;
    bool ok = false;
};

UsbFleet& sUsb() {
    static UsbFleet fleet;
    return fleet;
}

// Eight Ethernet modules answering discovery on the namespace's veth end.
struct EthFleet {
    EthFleet() {
        if (!benchnetns::inside()) {
            why = "not inside a network namespace of its own";
            return;
        }
        for (int i = 0; i < kFleet; ++i) {
            devices.push_back(std::make_unique<tsim::Device>(sModule(kEthSerial + i)));
            tsim::ServerConfig sc;
            sc.tcp = true;
            sc.tcpHost = benchnetns::kHere;
            sc.announce = true;
            sc.announceInterface = benchnetns::kHere;
            servers.push_back(std::make_unique<tsim::Server>(*devices.back(), sc));
            if (!servers.back()->start(&why)) return;
        }
        ok = true;
    }
    ~EthFleet() { servers.clear(); }
    std::vector<std::unique_ptr<tsim::Device>> devices;
    std::vector<std::unique_ptr<tsim::Server>> servers;
    std::string why;
    bool ok = false;
};

EthFleet& sEth() {
    static EthFleet fleet;
    return fleet;
}

// Rows of the device table that name a module: they start with four
// spaces and the eight digits of its serial number.
int sRows(const std::string& out, uint32_t serialBase) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "    %06X", serialBase >> 8);
    int rows = 0;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        ++rows;
    return rows;
}

// One `updater -D -t <transport>`: its wall time, or a negative value (with
// the reason) when it failed or did not list `expected` modules.
double sDiscover(const char* transport, int expected, uint32_t serialBase, std::string* why) {
    testing_support::TempDir store;
    const Clock::time_point start = Clock::now();
    const testing_support::RunResult r =
        testing_support::runProgram({UPDATER_BINARY, "-i", store.path(), "-D", "-t", transport});
    const double seconds = sSeconds(Clock::now() - start);
    if (r.status != 0) {
        *why = "updater -D failed: " + r.err;
        return -1;
    }
    if (sRows(r.out, serialBase) != expected || r.out.find("Error (") != std::string::npos) {
        *why = "the table is not one good row per module: " + r.out;
        return -1;
    }
    return seconds;
}

void BM_DiscoverUsb(benchmark::State& state) {
    UsbFleet& usb = sUsb();
    const int count = static_cast<int>(state.range(0));
    if (!usb.ok || !usb.use(count)) return state.SkipWithError(usb.why.c_str());
    std::string why;
    for (auto _ : state) {
        const double seconds = sDiscover("USB", count, kUsbSerial, &why);
        if (seconds < 0) return state.SkipWithError(why.c_str());
        state.SetIterationTime(seconds);
    }
}

// One `updater -h`: the tool's start and exit alone, under the same
// preload; negative when it failed.
double sStartAlone() {
    const Clock::time_point start = Clock::now();
    const testing_support::RunResult r = testing_support::runProgram({UPDATER_BINARY, "-h"});
    return r.status == 0 ? sSeconds(Clock::now() - start) : -1;
}

void BM_DiscoverUsbOneVsEight(benchmark::State& state) {
    UsbFleet& usb = sUsb();
    if (!usb.ok) return state.SkipWithError(usb.why.c_str());
    double one = 0, eight = 0, busOne = 0, busEight = 0, alone = 0;
    std::string why;
    for (auto _ : state) {
        const double started = sStartAlone();
        if (started < 0) return state.SkipWithError("updater -h failed");
        alone += started;
        double cpu = usb.cpu();
        double seconds = usb.use(1) ? sDiscover("USB", 1, kUsbSerial, &why) : -1;
        if (seconds < 0) return state.SkipWithError(why.empty() ? usb.why.c_str() : why.c_str());
        busOne += usb.cpu() - cpu;
        one += seconds;
        const double first = seconds;
        cpu = usb.cpu();
        seconds = usb.use(kFleet) ? sDiscover("USB", kFleet, kUsbSerial, &why) : -1;
        if (seconds < 0) return state.SkipWithError(why.empty() ? usb.why.c_str() : why.c_str());
        busEight += usb.cpu() - cpu;
        eight += seconds;
        state.SetIterationTime(first + seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_s"] = one / n;
    state.counters["eight_s"] = eight / n;
    state.counters["eight_over_one"] = eight / one;
    state.counters["start_alone_s"] = alone / n;
    // The bus's CPU time over the wall time of the run: near 1 for eight,
    // its one worker thread is what they all wait for.
    state.counters["bus_busy_one"] = busOne / one;
    state.counters["bus_busy_eight"] = busEight / eight;
}

struct Search {
    Clock::time_point start;
    Clock::time_point lastReply;
    int replies = 0;
};

bool sReplied(const linkSpec* spec, bool* found, void* reference) {
    Search* search = static_cast<Search*>(reference);
    if (spec->serial_num >> 8 == kEthSerial >> 8) {
        ++search->replies;
        search->lastReply = Clock::now();
    }
    *found = true;
    return true;
}

void BM_DiscoverTcpip(benchmark::State& state) {
    EthFleet& eth = sEth();
    if (!eth.ok) return state.SkipWithError(eth.why.c_str());
    double tool = 0, lastReply = 0, quiet = 0;
    std::string why;
    for (auto _ : state) {
        const double seconds = sDiscover("TCPIP", kFleet, kEthSerial, &why);
        if (seconds < 0) return state.SkipWithError(why.c_str());
        state.SetIterationTime(seconds);
        // The same search from here, timed reply by reply.
        Search search;
        search.start = Clock::now();
        aDiscovery_EnumerateModules(TCPIP, sReplied, &search, htonl(INADDR_LOOPBACK));
        const Clock::time_point end = Clock::now();
        if (search.replies != kFleet) return state.SkipWithError("not every module replied");
        const double searchSeconds = sSeconds(end - search.start);
        lastReply += sSeconds(search.lastReply - search.start);
        quiet += sSeconds(end - search.lastReply);
        tool += seconds - searchSeconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["replies_in_s"] = lastReply / n;
    state.counters["quiet_s"] = quiet / n;
    state.counters["rest_of_tool_s"] = tool / n;
}

}  // namespace

BENCHMARK(BM_DiscoverUsb)
    ->Arg(1)
    ->Arg(kFleet)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_DiscoverUsbOneVsEight)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_DiscoverTcpip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Apply(benchspread::withSpread);

int main(int argc, char** argv) {
    return benchnetns::runInside(argc, argv);
}
