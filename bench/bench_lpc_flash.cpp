// Flashing 256 KiB into the simulated LPC17xx boot ROM over a pty: our
// client (synchronise, unlock, erase, 4 KiB chunks), the updater's whole
// recovery (`updater -U -t RECOVER -f FILE`, a process like lpc21isp, from
// a BIRD file scrambled for the chip) and lpc21isp doing the same job on
// the same simulator. Compare the real times.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LpcIspRom.h"
#include "NXPSerial.h"
#include "PtyServer.h"
#include "nxp_flash_sequence.h"
#include "tests_support.h"

namespace {

// Each of the three benchmarks drives one client against a simulated boot ROM behind a
// pseudo-terminal. Every iteration builds a new ROM and a new PtyServer, hands the server's slave
// path to the client as its serial port, and feeds what the client sends to rom.receive through a
// lambda. That setup lies inside the timed loop, while the image is made once before it. A failure
// marks the benchmark as skipped and returns, so throughput is set only after all iterations
// succeed.
std::vector<uint8_t> sImage() {
    std::vector<uint8_t> v = nxpRandomBytes(256 * 1024, 256);
    nxpSetVectorChecksum(v);  // so both clients write identical flash
    return v;
}

void BM_OurClientFlash256K(benchmark::State& state) {
    const std::vector<uint8_t> image = sImage();
    for (auto _ : state) {
        bootromsim::LpcIspRom rom;
        // The handler holds rom by reference, so rom has to be declared first: destruction runs in
        // reverse order and the server goes before the ROM it calls.
        bootromsim::PtyServer server([&](const uint8_t* d, size_t n) { return rom.receive(d, n); });
        if (!server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        NXPSerialClass nxp;
        // The order matters, and || stops at the first step that fails, so nothing is flashed
        // unless the connection and synchronisation succeeded.
        if (nxp.Connect(server.slavePath().c_str(), 115200) != aErrNone || nxp.Sync() != aErrNone ||
            nxpFlashImage(nxp, image, 0) != aErrNone || nxp.ExecuteFrom(0) != aErrNone) {
            state.SkipWithError("flashing failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

void BM_UpdaterRecovery256K(benchmark::State& state) {
    const std::vector<uint8_t> image = sImage();
    const bootromsim::LpcIspConfig chip;
    // The key comes from the same chip config that builds each ROM below, so the file and the
    // simulated chip agree on the serial words.
    const birdwriter::Key key = {chip.serial[0], chip.serial[1], chip.serial[2], chip.serial[3]};
    testing_support::TempDir dir;
    birdwriter::BirdWriter writer;
    writer.AddScrambledFirmware(0, image, key).AddInfo({1, "1.0.0", 0x40F5849A, "TSHUB"});
    // Written once ahead of the loop, so scrambling and packing the file are not timed.
    if (!writer.WriteTo(dir.file("recovery.bird"))) {
        state.SkipWithError("cannot write the BIRD file");
        return;
    }
    for (auto _ : state) {
        bootromsim::LpcIspRom rom(chip);
        // Naming RateHandler selects the three-argument handler, which also passes the line rate
        // on to the ROM.
        bootromsim::PtyServer server(bootromsim::PtyServer::RateHandler(
            [&](const uint8_t* d, size_t n, uint32_t rate) { return rom.receive(d, n, rate); }));
        if (!server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        testing_support::RunOptions options;
        options.timeoutMs = 120000;
        // No server is asked with -f; -u still keeps the default host out.
        auto r = testing_support::runProgram(
            {UPDATER_BIN, "-U", "-t", "RECOVER", "-f", dir.file("recovery.bird"), "-s",
             server.slavePath(), "-i", dir.path(), "-u", "http://127.0.0.1:1/cgi/u"},
            options);
        // A zero exit status is not enough here: the flash must match the image. The size test
        // comes first because std::equal reads image.size() bytes from the flash without a bound
        // of its own.
        if (r.status != 0 || rom.flash().size() < image.size() ||
            !std::equal(image.begin(), image.end(), rom.flash().begin())) {
            state.SkipWithError("recovery failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

void BM_Lpc21ispFlash256K(benchmark::State& state) {
    if (access("/usr/bin/lpc21isp", X_OK) != 0) {
        state.SkipWithError("lpc21isp is not installed");
        return;
    }
    const std::vector<uint8_t> image = sImage();
    testing_support::TempDir dir;
    testing_support::writeFile(dir.file("image.bin"), std::string(image.begin(), image.end()));
    for (auto _ : state) {
        bootromsim::LpcIspRom rom;
        bootromsim::PtyServer server([&](const uint8_t* d, size_t n) { return rom.receive(d, n); });
        if (!server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        testing_support::RunOptions options;
        options.timeoutMs = 120000;
        auto r = testing_support::runProgram({"/usr/bin/lpc21isp", "-bin", dir.file("image.bin"),
                                              server.slavePath(), "115200", "14746"},
                                             options);
        if (r.status != 0) {
            state.SkipWithError("lpc21isp failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

}  // namespace

// Real time is needed because much of the work happens outside the benchmark thread, in child
// processes and waits, which its CPU time would miss.
BENCHMARK(BM_OurClientFlash256K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UpdaterRecovery256K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Lpc21ispFlash256K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
