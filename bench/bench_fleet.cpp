// Wall time of the real binary's -U of eight simulated modules at once
// (four on the emulated USB bus, four Ethernet modules on a veth address),
// each given the same generic 256 KiB image, against the update of one
// module, in turns within each iteration so that both see the same load:
//  - one_usb_s, one_tcp_s: `updater -U -d S -f FILE` of the first USB and
//    the first TCP/IP module of the fleet;
//  - fleet_s: `updater -U -d S1,...,S8 -j 8 -f FILE`;
//  - fleet_over_one: fleet_s over the slower of the two single updates;
//  - fleet_sim_cpu_s, fleet_tool_cpu_s: CPU time of the fleet run spent by
//    the simulators with the emulated bus (this process) and by the tool;
//    one_usb_cpu_s, one_tcp_cpu_s: the same, both together, of the single
//    updates. On a machine of two cores, eight updates cannot take less
//    wall time than their CPU time over two.
// BM_TcpFleetOverOne: the four TCP/IP modules at once against one of them.
// Every module takes the same build again each time (--reinstall: a module
// already running it would otherwise be left alone as up to date). Every run must exit 0 with each
// device's summary row saying "updated"; the benchmark stops with the reason otherwise.
//
// The program re-runs itself inside a network namespace of its own (see
// bench_netns.h), where the Ethernet modules answer discovery, and must run
// under umockdev's preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_fleet
//   (add --benchmark_repetitions=3 for the spread)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "SimDevice.h"
#include "SimServer.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"
#include "bench_netns.h"
#include "bench_spread.h"
#include "tests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerTransport = 4;
constexpr uint8_t kModel = 13;
constexpr uint32_t kOldBuild = 1234;
constexpr size_t kImageBytes = 256 * 1024;
// Nothing listens here: the file given with -f is all the update needs, and
// a server step fails at once on loopback.
constexpr const char* kServer = "http://127.0.0.1:9/cgi/u";

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU seconds (user and system) of this process, which hosts the simulated
// modules and the emulated bus, or of its finished children (the tool).
double sCpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string sHex(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

tsim::DeviceConfig sModule(uint32_t serial) {
    tsim::DeviceConfig c;
    c.module.serial = serial;
    c.module.model = kModel;
    c.module.build = kOldBuild;
    c.module.heartbeatInterval = 0;
    c.restartDelay = tsim::Millis(50);
    return c;
}

// The eight modules, the image and the store, made once.
struct Fleet {
    Fleet() {
        if (!benchnetns::inside()) {
            why = "not inside a network namespace of its own";
            return;
        }
        if (!tsim::UsbBus::available(&why)) return;
        bus = std::make_unique<tsim::UsbBus>();
        for (int i = 0; i < kPerTransport; ++i) {
            const uint32_t usbSerial = 0x71000000u + static_cast<uint32_t>(i);
            devices.push_back(std::make_unique<tsim::Device>(sModule(usbSerial)));
            if (bus->add(devices.back().get(), {}, &why) < 0) return;
            usb.push_back(usbSerial);

            const uint32_t tcpSerial = 0x72000000u + static_cast<uint32_t>(i);
            devices.push_back(std::make_unique<tsim::Device>(sModule(tcpSerial)));
            tsim::ServerConfig sc;
            sc.tcp = true;
            sc.tcpHost = benchnetns::kHere;
            sc.announce = true;
            sc.announceInterface = benchnetns::kHere;
            servers.push_back(std::make_unique<tsim::Server>(*devices.back(), sc));
            if (!servers.back()->start(&why)) return;
            tcp.push_back(tcpSerial);
        }
        birdwriter::FirmwareRecipe recipe;
        recipe.build = 5678;
        recipe.version = "2.15.1";
        recipe.model = "TS-Switch2";
        recipe.generic = true;
        recipe.loaderSize = 700;
        recipe.firmwareSize = kImageBytes;
        image = dir.file("fleet.bird");
        if (!birdwriter::MakeFirmware(recipe).WriteTo(image)) {
            why = "cannot write the image";
            return;
        }
        ok = true;
    }
    ~Fleet() {
        servers.clear();  // before the devices they serve
        bus.reset();
    }
    std::vector<uint32_t> all() const {
        std::vector<uint32_t> serials;
        for (int i = 0; i < kPerTransport; ++i) {
            serials.push_back(usb[i]);
            serials.push_back(tcp[i]);
        }
        return serials;
    }

    testing_support::TempDir dir;
    std::unique_ptr<tsim::UsbBus> bus;
    std::vector<std::unique_ptr<tsim::Device>> devices;
    std::vector<std::unique_ptr<tsim::Server>> servers;
    std::vector<uint32_t> usb, tcp;
    std::string image;
    std::string why;
    bool ok = false;
};

Fleet& sFleet() {
    static Fleet fleet;
    return fleet;
}

// One -U of the devices: its wall time, or a negative value (with the
// reason) when it failed or a device's row does not say "updated".
double sUpdate(Fleet& fleet, const std::vector<uint32_t>& serials, std::string* why) {
    std::string list;
    for (uint32_t s : serials) list += (list.empty() ? "" : ",") + sHex(s);
    std::vector<std::string> argv = {UPDATER_BINARY, "-U", "-d", list};
    if (serials.size() > 1) argv.insert(argv.end(), {"-j", std::to_string(serials.size())});
    argv.insert(argv.end(),
                {"--reinstall", "-f", fleet.image, "-u", kServer, "-i", fleet.dir.path()});
    testing_support::RunOptions options;
    options.timeoutMs = 300000;
    const Clock::time_point start = Clock::now();
    const testing_support::RunResult r = testing_support::runProgram(argv, options);
    const double seconds = sSeconds(Clock::now() - start);
    if (r.status != 0) {
        *why = "updater -U -d " + list + " failed: " + r.out + r.err;
        return -1;
    }
    if (serials.size() > 1) {
        for (uint32_t s : serials) {
            const size_t row = r.out.find("\n" + sHex(s) + "  ");
            if (row == std::string::npos ||
                r.out.find("updated", row) > r.out.find('\n', row + 1)) {
                *why = sHex(s) + " has no \"updated\" row: " + r.out;
                return -1;
            }
        }
    }
    return seconds;
}

void BM_FleetOverOne(benchmark::State& state) {
    Fleet& fleet = sFleet();
    if (!fleet.ok) return state.SkipWithError(fleet.why.c_str());
    double oneUsb = 0, oneTcp = 0, all = 0, simCpu = 0, toolCpu = 0, oneUsbCpu = 0, oneTcpCpu = 0;
    std::string why;
    for (auto _ : state) {
        double cpu = sCpuSeconds(RUSAGE_SELF) + sCpuSeconds(RUSAGE_CHILDREN);
        const double usb = sUpdate(fleet, {fleet.usb[0]}, &why);
        double cpuNow = sCpuSeconds(RUSAGE_SELF) + sCpuSeconds(RUSAGE_CHILDREN);
        oneUsbCpu += cpuNow - cpu;
        cpu = cpuNow;
        const double tcp = usb < 0 ? -1 : sUpdate(fleet, {fleet.tcp[0]}, &why);
        cpuNow = sCpuSeconds(RUSAGE_SELF) + sCpuSeconds(RUSAGE_CHILDREN);
        oneTcpCpu += cpuNow - cpu;
        const double simBefore = sCpuSeconds(RUSAGE_SELF);
        const double toolBefore = sCpuSeconds(RUSAGE_CHILDREN);
        const double eight = tcp < 0 ? -1 : sUpdate(fleet, fleet.all(), &why);
        if (eight < 0) return state.SkipWithError(why.c_str());
        simCpu += sCpuSeconds(RUSAGE_SELF) - simBefore;
        toolCpu += sCpuSeconds(RUSAGE_CHILDREN) - toolBefore;
        oneUsb += usb;
        oneTcp += tcp;
        all += eight;
        state.SetIterationTime(usb + tcp + eight);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_usb_s"] = oneUsb / n;
    state.counters["one_tcp_s"] = oneTcp / n;
    state.counters["fleet_s"] = all / n;
    state.counters["fleet_over_one"] = all / std::max(oneUsb, oneTcp);
    // Where the fleet's time goes: CPU of the simulators and emulated bus
    // (this process) and of the tool, each against the fleet's wall time.
    state.counters["fleet_sim_cpu_s"] = simCpu / n;
    state.counters["fleet_tool_cpu_s"] = toolCpu / n;
    state.counters["one_usb_cpu_s"] = oneUsbCpu / n;
    state.counters["one_tcp_cpu_s"] = oneTcpCpu / n;
}

// The same with the four TCP/IP modules only: how the tool scales where the
// transport costs little CPU (emulated USB costs several CPU seconds per
// update, in the simulators and in the tool).
void BM_TcpFleetOverOne(benchmark::State& state) {
    Fleet& fleet = sFleet();
    if (!fleet.ok) return state.SkipWithError(fleet.why.c_str());
    double one = 0, all = 0;
    std::string why;
    for (auto _ : state) {
        const double single = sUpdate(fleet, {fleet.tcp[0]}, &why);
        const double four = single < 0 ? -1 : sUpdate(fleet, fleet.tcp, &why);
        if (four < 0) return state.SkipWithError(why.c_str());
        one += single;
        all += four;
        state.SetIterationTime(single + four);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_tcp_s"] = one / n;
    state.counters["four_tcp_s"] = all / n;
    state.counters["four_over_one"] = all / one;
}

}  // namespace

BENCHMARK(BM_FleetOverOne)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->Apply(benchspread::withSpread);

BENCHMARK(BM_TcpFleetOverOne)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->Apply(benchspread::withSpread);

int main(int argc, char** argv) {
    return benchnetns::runInside(argc, argv);
}
