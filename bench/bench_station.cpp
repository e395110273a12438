// updater -U --watch, the real binary, against units plugged into the
// emulated USB bus one after another:
//  - BM_StationTakesAUnit: from the start of a unit's plugging to the first
//    packet the station sends it (its update has begun), appear_to_update_s;
//    and to its "outcome" line, appear_to_outcome_s. Goal: the first within
//    0.5 s.
//  - BM_StationRunsForUnits/N: one station handles N units (200, and 1000
//    to show where its memory levels off), each stale, updated and
//    unplugged before the next; the station's peak RSS (VmHWM), RSS,
//    threads and open descriptors after unit 10, 200, 400, ... up to N,
//    each read while the station waits between units. Goal: equal within
//    noise.
// Every unit must end "updated"; the benchmark stops with the reason
// otherwise.
//
// The station looks for a unit that leaves USB over TCP/IP: the program
// re-runs itself inside a network namespace of its own (bench_netns.h), and
// must run under umockdev's preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_station --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "SimDevice.h"
#include "UsbBus.h"
#include "bench_netns.h"
#include "bench_spread.h"
#include "child_process.h"
#include "tests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModel = 13;
constexpr uint32_t kOldBuild = 1234;
constexpr int kUnitMs = 60000;  // bounds a unit that never ends
// Nothing listens here: the file given with -f is all an update needs.
constexpr const char* kServer = "http://127.0.0.1:9/cgi/u";

std::string sHex(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What /proc tells of the station between two units.
struct Usage {
    double peakKib = 0;
    double rssKib = 0;
    double threads = 0;
    double descriptors = 0;
};

Usage sUsage(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto value = [&](const char* key) { return std::stod(line.substr(strlen(key))); };
        if (line.rfind("VmHWM:", 0) == 0) u.peakKib = value("VmHWM:");
        if (line.rfind("VmRSS:", 0) == 0) u.rssKib = value("VmRSS:");
        if (line.rfind("Threads:", 0) == 0) u.threads = value("Threads:");
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.descriptors;
        closedir(d);
    }
    return u;
}

// The bus, the image and the store, made once; units are added as asked.
struct Line {
    Line() {
        if (!benchnetns::inside()) {
            why = "not inside a network namespace of its own";
            return;
        }
        if (!tsim::UsbBus::available(&why)) return;
        bus = std::make_unique<tsim::UsbBus>();
        birdwriter::FirmwareRecipe recipe;
        recipe.build = 5678;
        recipe.version = "2.15.1";
        recipe.model = "TS-Switch2";
        recipe.generic = true;
        recipe.loaderSize = 700;
        recipe.firmwareSize = 16 * 1024;
        image = dir.file("station.bird");
        if (!birdwriter::MakeFirmware(recipe).WriteTo(image)) {
            why = "cannot write the image";
            return;
        }
        ok = true;
    }
    ~Line() { bus.reset(); }

    std::unique_ptr<testing_support::ChildProcess> station() {
        auto child = std::make_unique<testing_support::ChildProcess>(
            std::vector<std::string>{UPDATER_BINARY, "-U", "--watch", "-f", image, "-i", dir.path(),
                                     "-u", kServer, "--json"});
        std::string line;
        if (!child->started() || !child->readLine("{\"type\":\"start\"", &line, kUnitMs)) {
            why = "the station did not start: " + child->output();
            return nullptr;
        }
        return child;
    }

    // Plugs in the next stale unit; the time its first packet came, told
    // through `first` once it has.
    struct Unit {
        uint32_t serial = 0;
        int slot = -1;
        Clock::time_point plugged;
        std::mutex lock;
        std::condition_variable heard;
        bool spoken = false;
        Clock::time_point first;
    };
    Unit& plug() {
        units.push_back(std::make_unique<Unit>());
        Unit& u = *units.back();
        u.serial = 0x6C000000u + static_cast<uint32_t>(units.size());
        tsim::DeviceConfig c;
        c.module.serial = u.serial;
        c.module.model = kModel;
        c.module.build = kOldBuild;
        c.module.heartbeatInterval = 0;
        c.restartDelay = tsim::Millis(50);
        devices.push_back(std::make_unique<tsim::Device>(c));
        devices.back()->setTrace([&u](const std::string& line) {
            if (line.find("<- ") == std::string::npos) return;
            std::lock_guard<std::mutex> hold(u.lock);
            if (u.spoken) return;
            u.spoken = true;
            u.first = Clock::now();
            u.heard.notify_all();
        });
        u.plugged = Clock::now();
        u.slot = bus->add(devices.back().get(), {}, &why);
        return u;
    }

    // Waits for the unit's outcome; false (with the reason) unless it says
    // "updated".
    bool updated(testing_support::ChildProcess& station, const Unit& u) {
        std::string line;
        if (!station.readLine("{\"type\":\"outcome\",\"serial\":\"" + sHex(u.serial), &line,
                              kUnitMs)) {
            why = "no outcome for " + sHex(u.serial) + ": " + station.output();
            return false;
        }
        if (line.find("\"action\":\"updated\"") == std::string::npos) {
            why = sHex(u.serial) + " was not updated: " + line;
            return false;
        }
        return true;
    }

    testing_support::TempDir dir;
    std::unique_ptr<tsim::UsbBus> bus;
    // The bus keeps pointers to them: they stay until it goes.
    std::vector<std::unique_ptr<tsim::Device>> devices;
    std::vector<std::unique_ptr<Unit>> units;
    std::string image;
    std::string why;
    bool ok = false;
};

Line& sLine() {
    static Line line;
    return line;
}

void sStop(testing_support::ChildProcess& station) {
    station.signal(SIGINT);
    station.wait(kUnitMs);
}

void BM_StationTakesAUnit(benchmark::State& state) {
    Line& line = sLine();
    if (!line.ok) return state.SkipWithError(line.why.c_str());
    auto station = line.station();
    if (!station) return state.SkipWithError(line.why.c_str());
    double toUpdate = 0, toOutcome = 0;
    for (auto _ : state) {
        Line::Unit& u = line.plug();
        if (u.slot < 0) return state.SkipWithError(line.why.c_str());
        {
            std::unique_lock<std::mutex> hold(u.lock);
            if (!u.heard.wait_for(hold, std::chrono::milliseconds(kUnitMs),
                                  [&] { return u.spoken; }))
                return state.SkipWithError("the station never spoke to the unit");
        }
        if (!line.updated(*station, u)) return state.SkipWithError(line.why.c_str());
        toUpdate += sSeconds(u.first - u.plugged);
        toOutcome += sSeconds(Clock::now() - u.plugged);
        line.bus->unplug(u.slot);
    }
    sStop(*station);
    const double n = static_cast<double>(state.iterations());
    state.counters["appear_to_update_s"] = toUpdate / n;
    state.counters["appear_to_outcome_s"] = toOutcome / n;
}
BENCHMARK(BM_StationTakesAUnit)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(benchspread::withSpread);

void BM_StationRunsForUnits(benchmark::State& state) {
    Line& line = sLine();
    if (!line.ok) return state.SkipWithError(line.why.c_str());
    const int units = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto station = line.station();
        if (!station) return state.SkipWithError(line.why.c_str());
        for (int n = 1; n <= units; ++n) {
            Line::Unit& u = line.plug();
            if (u.slot < 0 || !line.updated(*station, u))
                return state.SkipWithError(line.why.c_str());
            line.bus->unplug(u.slot);
            if (n != 10 && n % 200 != 0) continue;
            const Usage at = sUsage(station->pid());
            const std::string n_text = std::to_string(n);
            state.counters["peak_rss_kib_" + n_text] = at.peakKib;
            state.counters["rss_kib_" + n_text] = at.rssKib;
            state.counters["threads_" + n_text] = at.threads;
            state.counters["fds_" + n_text] = at.descriptors;
        }
        sStop(*station);
    }
}
BENCHMARK(BM_StationRunsForUnits)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Apply(benchspread::withSpread);

}  // namespace

int main(int argc, char** argv) {
    return benchnetns::runInside(argc, argv);
}
