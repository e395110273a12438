// Time to load (read, inflate, scan) a BIRD file of a given firmware size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "BirdFile.h"
#include "BirdWriter.h"

// The file is written once, before the timed loop, so only constructing the BirdFile is measured.
// The process ID in its name keeps runs at the same time apart.
static void BM_LoadBird(benchmark::State& state) {
    birdwriter::FirmwareRecipe recipe;
    recipe.firmwareSize = static_cast<size_t>(state.range(0));
    const std::string path = "/tmp/bench_bird_" + std::to_string(getpid()) + ".bird";
    if (!birdwriter::MakeFirmware(recipe).WriteTo(path)) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    for (auto _ : state) {
        BirdFile bird(path.c_str());
        benchmark::DoNotOptimize(bird.buffer.get());
    }
    // The rate refers to the firmware size asked for, not to the size of the file on disk.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    unlink(path.c_str());
}
BENCHMARK(BM_LoadBird)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
