// Start-up of the tool (`updater -h`) next to Debian's dfu-util (`dfu-util
// -V`), a small program of the same kind, in turns in one run: each
// iteration starts one and then the other and waits for both to end;
// `ratio` is the tool's time over dfu-util's. The program that the tool
// runs for the commands reaching the update server is timed in the same
// turns (`online_ratio`): what those commands start with. With UPDATER_BEFORE naming
// another build of the tool, that build is timed in the same turns as well
// (`before_ratio`).
//   build/default/bench/bench_startup --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_spread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with its output thrown away; its wall time in seconds,
// or a negative value when it could not be run.
double sRun(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StartupBesideDfuUtil(benchmark::State& state) {
    const std::vector<std::string> tool = {UPDATER_BINARY, "-h"};
    const std::vector<std::string> peer = {"dfu-util", "-V"};
    const std::vector<std::string> online = {UPDATER_ONLINE_BINARY, "-h"};
    const char* beforeBinary = std::getenv("UPDATER_BEFORE");
    const std::vector<std::string> before = {beforeBinary ? beforeBinary : "", "-h"};
    double toolTime = 0, peerTime = 0, onlineTime = 0, beforeTime = 0;
    for (auto _ : state) {
        const double t = sRun(tool);
        const double p = sRun(peer);
        const double o = sRun(online);
        const double b = beforeBinary ? sRun(before) : 0;
        if (t < 0 || p < 0 || o < 0 || b < 0) {
            state.SkipWithError("a program could not be run (dfu-util installed?)");
            return;
        }
        toolTime += t;
        peerTime += p;
        onlineTime += o;
        beforeTime += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["updater_ms"] = toolTime / n * 1e3;
    state.counters["dfu_util_ms"] = peerTime / n * 1e3;
    state.counters["ratio"] = toolTime / peerTime;
    state.counters["online_ms"] = onlineTime / n * 1e3;
    state.counters["online_ratio"] = onlineTime / peerTime;
    if (beforeBinary) {
        state.counters["before_ms"] = beforeTime / n * 1e3;
        state.counters["before_ratio"] = beforeTime / peerTime;
    }
}
BENCHMARK(BM_StartupBesideDfuUtil)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Apply(benchspread::withSpread);

}  // namespace

BENCHMARK_MAIN();
