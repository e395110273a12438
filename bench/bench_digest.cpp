// What checking a stored build's digest costs next to writing the build,
// for an 8 MiB firmware image in the store, in one run:
//  - BM_DigestCheck: the check an update makes before it writes a stored
//    build (BuildDigest::VouchBeforeWrite: the file read in chunks and
//    hashed, its digest file read and compared);
//  - BM_FirmwareWrite: the same file loaded from the store and its
//    firmware written through the loader of a simulated module over
//    loopback TCP, ending with the reboot (_transfer_firmware, as -U does
//    it, with byte arrays and pooled packets);
//  - BM_CheckShareOfUpdate: both in turns, one of each per iteration, so a
//    change of load on the machine falls on both alike; check_share is the
//    check's time over the write's. Run with --benchmark_repetitions=N for
//    its spread (mean, median, stddev, min, max).
// The write leaves out the loader transfer and the device's restarts of a
// whole -U, so the share of a real update is smaller still.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "BuildDigest.h"
#include "Module.h"
#include "RecordingDisplay.h"
#include "SimDevice.h"
#include "SimServer.h"
#include "UpdaterConnection.h"
#include "UpdaterTransfer.h"
#include "aTime.h"
#include "bench_spread.h"
#include "tests_support.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 2;
constexpr size_t kFirmwareBytes = 8u << 20;
constexpr int kConnectAttempts = 50;
constexpr uint32_t kConnectRetryMs = 20;
constexpr auto kBackWithin = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A simulated module on loopback TCP, its loader running, that comes back
// soon after each reboot.
struct LoaderSim {
    LoaderSim() {
        tsim::DeviceConfig config;
        config.module.serial = kSerial;
        config.module.heartbeatInterval = 0;
        config.restartDelay = tsim::Millis(20);
        device = std::make_unique<tsim::Device>(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        ok = server->start(&error);
    }
    ~LoaderSim() { server->stop(); }

    // Puts the loader back, once the module is back from its last reboot.
    bool rearm() {
        const Clock::time_point deadline = Clock::now() + kBackWithin;
        while (tsim::Clock::now() < device->offlineUntil()) {
            if (Clock::now() > deadline) return false;
            aTime_MSSleep(5);
        }
        return device->withModule(kModule, [](tsim::SimModule& m) {
            m.restart(tsim::SimModule::Restart::Loader, tsim::Clock::now());
        });
    }

    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    bool ok = false;
};

LoaderSim& sSim() {
    static LoaderSim sim;
    return sim;
}

// The 8 MiB build as the store holds it after a download: N.bird and its
// digest file.
const std::string& sStoredBuild() {
    static testing_support::TempDir dir;
    static const std::string path = [] {
        birdwriter::FirmwareRecipe recipe;
        recipe.build = 5678;
        recipe.serial = kSerial;
        recipe.model = "TS-Switch2";
        recipe.firmwareSize = kFirmwareBytes;
        const std::string file = dir.file("5678.bird");
        std::string hex;
        if (!birdwriter::MakeFirmware(recipe).WriteTo(file) || !BuildDigest::OfFile(file, hex) ||
            BuildDigest::Record(file, hex) != aErrNone)
            return std::string();
        return file;
    }();
    return path;
}

bool sConnect(Module& module) {
    RecordingDisplay display;
    if (_disableZorvex(module, display) != aErrNone) return false;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.port = sSim().server->tcpPort();
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (module.connectFromSpec(spec) == aErrNone) return true;
        module.disconnect();
        aTime_MSSleep(kConnectRetryMs);
    }
    return false;
}

// The check, as the update makes it; null or why it failed.
const char* sCheck(const std::string& path) {
    RecordingDisplay display;
    return BuildDigest::VouchBeforeWrite(display, path, true) ? nullptr : "the check refused it";
}

// The write, as the update makes it after the check: load, connect,
// firmware blocks, reboot; null or why it failed.
const char* sWrite(const std::string& path) {
    if (!sSim().rearm()) return "the module did not come back";
    BirdFile file(path.c_str());
    Module module(0, 0);
    if (!sConnect(module)) return "no link to the simulated module";
    RecordingDisplay display;
    const aErr err = _transfer_firmware(display, module, file, false, true);
    module.disconnect();
    return err == aErrNone ? nullptr : aError_GetErrorText(err);
}

const char* sReady() {
    if (!sSim().ok) return "simulated module did not start";
    if (sStoredBuild().empty()) return "cannot write the stored build";
    return nullptr;
}

void BM_DigestCheck(benchmark::State& state) {
    if (const char* why = sReady()) return state.SkipWithError(why);
    for (auto _ : state)
        if (const char* why = sCheck(sStoredBuild())) return state.SkipWithError(why);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFirmwareBytes);
}

void BM_FirmwareWrite(benchmark::State& state) {
    if (const char* why = sReady()) return state.SkipWithError(why);
    for (auto _ : state)
        if (const char* why = sWrite(sStoredBuild())) return state.SkipWithError(why);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFirmwareBytes);
}

void BM_CheckShareOfUpdate(benchmark::State& state) {
    if (const char* why = sReady()) return state.SkipWithError(why);
    Clock::duration check{}, write{};
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        const char* why = sCheck(sStoredBuild());
        check += Clock::now() - start;
        start = Clock::now();
        if (!why) why = sWrite(sStoredBuild());
        write += Clock::now() - start;
        if (why) return state.SkipWithError(why);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check_s"] = sSeconds(check) / n;
    state.counters["write_s"] = sSeconds(write) / n;
    state.counters["check_share"] = sSeconds(check) / sSeconds(write);
}

}  // namespace

BENCHMARK(BM_DigestCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirmwareWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CheckShareOfUpdate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Apply(benchspread::withSpread);

BENCHMARK_MAIN();
