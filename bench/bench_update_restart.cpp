// The fixed cost of the real binary's -U over TCP/IP beyond the module's
// own restarts: one simulated Ethernet module that stays away 50 ms at each
// of its two restarts (into the loader after LOAD, into the firmware after
// REBOOT) takes a 64 KiB and a 128 KiB image in turns in every iteration.
// The transfer's share grows with the image and the rest does not, so
//   fixed_ms = 2 * t64 - t128, and beyond_restarts_ms = fixed_ms - 2 * 50.
// With UPDATER_BEFORE naming another build of the tool, that build is
// timed in the same turns (before_beyond_restarts_ms).
//
// The program re-runs itself inside a network namespace of its own (see
// bench_netns.h), where the module answers discovery:
//   build/default/bench/bench_update_restart --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "SimDevice.h"
#include "SimServer.h"
#include "bench_netns.h"
#include "bench_spread.h"
#include "tests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x73000001;
constexpr uint8_t kModel = 13;
constexpr int kRestartMs = 50;
// Nothing listens here: the file given with -f is all the update needs.
constexpr const char* kServer = "http://127.0.0.1:9/cgi/u";

struct Bench {
    Bench() {
        if (!benchnetns::inside()) {
            why = "not inside a network namespace of its own";
            return;
        }
        tsim::DeviceConfig c;
        c.module.serial = kSerial;
        c.module.model = kModel;
        c.module.build = 1234;
        c.module.heartbeatInterval = 0;
        c.restartDelay = tsim::Millis(kRestartMs);
        device = std::make_unique<tsim::Device>(c);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = benchnetns::kHere;
        sc.announce = true;
        sc.announceInterface = benchnetns::kHere;
        server = std::make_unique<tsim::Server>(*device, sc);
        if (!server->start(&why)) return;
        small = sImage("64k.bird", 64 * 1024);
        large = sImage("128k.bird", 128 * 1024);
        ok = !small.empty() && !large.empty();
        if (!ok) why = "cannot write the images";
    }
    ~Bench() { server.reset(); }
    std::string sImage(const char* name, size_t bytes) {
        birdwriter::FirmwareRecipe recipe;
        recipe.build = 5678;
        recipe.version = "2.15.1";
        recipe.model = "TS-Switch2";
        recipe.generic = true;
        recipe.loaderSize = 700;
        recipe.firmwareSize = bytes;
        const std::string path = dir.file(name);
        return birdwriter::MakeFirmware(recipe).WriteTo(path) ? path : std::string();
    }

    testing_support::TempDir dir;
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    std::string small, large, why;
    bool ok = false;
};

Bench& sBench() {
    static Bench bench;
    return bench;
}

// The wall time in seconds of one -U with the image, or negative (with the
// reason) when it failed.
// With reinstall, the module takes the build it already runs (this tool
// leaves such a module alone otherwise; builds of it from before that rule
// know no --reinstall and write it anyway).
double sUpdate(const std::string& tool, const std::string& image, bool reinstall,
               std::string* why) {
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", kSerial);
    Bench& b = sBench();
    std::vector<std::string> argv = {tool,  "-U", "-d",    serial, "-f",
                                     image, "-u", kServer, "-i",   b.dir.path()};
    if (reinstall) argv.push_back("--reinstall");
    testing_support::RunOptions options;
    options.timeoutMs = 120000;
    const Clock::time_point start = Clock::now();
    const testing_support::RunResult r = testing_support::runProgram(argv, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0) {
        *why = tool + " -U failed: " + r.out + r.err;
        return -1;
    }
    return seconds;
}

void BM_UpdateFixedCost(benchmark::State& state) {
    Bench& b = sBench();
    if (!b.ok) return state.SkipWithError(b.why.c_str());
    const char* before = std::getenv("UPDATER_BEFORE");
    double t64 = 0, t128 = 0, b64 = 0, b128 = 0;
    std::string why;
    for (auto _ : state) {
        const double s = sUpdate(UPDATER_BINARY, b.small, true, &why);
        const double l = s < 0 ? -1 : sUpdate(UPDATER_BINARY, b.large, true, &why);
        double bs = 0, bl = 0;
        if (before && l >= 0) {
            bs = sUpdate(before, b.small, false, &why);
            bl = bs < 0 ? -1 : sUpdate(before, b.large, false, &why);
        }
        if (s < 0 || l < 0 || bs < 0 || bl < 0) return state.SkipWithError(why.c_str());
        t64 += s;
        t128 += l;
        b64 += bs;
        b128 += bl;
        state.SetIterationTime(s + l);
    }
    const double n = static_cast<double>(state.iterations());
    const double fixed = (2 * t64 - t128) / n * 1e3;
    state.counters["t64_s"] = t64 / n;
    state.counters["t128_s"] = t128 / n;
    state.counters["fixed_ms"] = fixed;
    state.counters["beyond_restarts_ms"] = fixed - 2 * kRestartMs;
    if (before) {
        const double beforeFixed = (2 * b64 - b128) / n * 1e3;
        state.counters["before_t64_s"] = b64 / n;
        state.counters["before_beyond_restarts_ms"] = beforeFixed - 2 * kRestartMs;
    }
}

}  // namespace

BENCHMARK(BM_UpdateFixedCost)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Apply(benchspread::withSpread);

int main(int argc, char** argv) {
    return benchnetns::runInside(argc, argv);
}
