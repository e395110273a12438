// Writing an i.MX live loader (64 KiB, with its image vector table) into
// the simulated i.MX RT boot ROM over its serial download protocol on a
// pty: our SDP loader over the serial transport next to imx_uart doing the
// same job on the same simulator, each from opening the port until the ROM
// has been told to start the image. Our loader runs twice: inside this
// process, and as a process of its own started like imx_uart
// (sdp_write_loader), so process start-up is counted on both sides.
// Compare the real times.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ImxSdpRom.h"
#include "PtyServer.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "tests_support.h"

namespace {

constexpr uint32_t kLoad = 0x20000000;
constexpr uint32_t kIvt = kLoad + 0x400;
constexpr size_t kSize = 64 * 1024;

void sPut32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A loader image as the boot ROM boots it: an image vector table at 0x400
// and the boot data that names where the image goes and how long it is.
std::vector<uint8_t> sLoaderImage() {
    std::vector<uint8_t> image(kSize, 0x5A);
    const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41};
    memcpy(image.data() + 0x400, header, 4);
    sPut32(image, 0x404, kLoad + 0x1000);  // entry
    sPut32(image, 0x408, 0);
    sPut32(image, 0x40C, 0);            // no DCD
    sPut32(image, 0x410, kIvt + 0x20);  // boot data
    sPut32(image, 0x414, kIvt);         // self
    sPut32(image, 0x418, 0);
    sPut32(image, 0x41C, 0);
    sPut32(image, 0x420, kLoad);  // boot data: start, size, plugin
    sPut32(image, 0x424, static_cast<uint32_t>(kSize));
    sPut32(image, 0x428, 0);
    return image;
}

struct Rom {
    bootromsim::ImxSdpRom rom;
    bootromsim::PtyServer server{
        [this](const uint8_t* d, size_t n) { return rom.receiveSerial(d, n); }};
};

void BM_OurSerialSdpLoader64K(benchmark::State& state) {
    const std::vector<uint8_t> image = sLoaderImage();
    for (auto _ : state) {
        Rom r;
        if (!r.server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        SDPLoader loader;
        if (!loader.setLoader(std::make_unique<Serial_SDPLoader>(r.server.slavePath())) ||
            loader.init() != 0 || loader.writeLoader(image, kLoad) != SDPLoader::kOK) {
            state.SkipWithError("writing the loader failed");
            return;
        }
        loader.startLoader(kIvt);
        if (r.rom.jumpedTo() != kIvt) {
            state.SkipWithError("the ROM did not start the image");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

// Starts a program on the ROM's port with its output discarded; the job
// is done once the ROM has been told to start the image, and the program is
// stopped there (imx_uart keeps waiting on the port after the jump). False
// when the ROM was not told to start the image.
bool sRunToJump(Rom& r, const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto jumped = r.rom.waitForJump(60000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return jumped == kIvt;
}

void BM_OurSerialSdpLoaderProcess64K(benchmark::State& state) {
    const std::vector<uint8_t> image = sLoaderImage();
    testing_support::TempDir dir;
    testing_support::writeFile(dir.file("loader.imx"), std::string(image.begin(), image.end()));
    for (auto _ : state) {
        Rom r;
        if (!r.server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        if (!sRunToJump(r, {SDP_WRITE_LOADER_BIN, r.server.slavePath(), dir.file("loader.imx"),
                            std::to_string(kLoad), std::to_string(kIvt)})) {
            state.SkipWithError("the ROM did not start the image");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

void BM_ImxUart64K(benchmark::State& state) {
    if (access("/usr/bin/imx_uart", X_OK) != 0) {
        state.SkipWithError("imx_uart is not installed");
        return;
    }
    const std::vector<uint8_t> image = sLoaderImage();
    testing_support::TempDir dir;
    testing_support::writeFile(dir.file("loader.imx"), std::string(image.begin(), image.end()));
    testing_support::writeFile(dir.file("rt.conf"), "mxrt\nhid,1024,0x20000000,0x20000000,128K\n");
    for (auto _ : state) {
        Rom r;
        if (!r.server.start()) {
            state.SkipWithError("no pty");
            return;
        }
        if (!sRunToJump(r, {"/usr/bin/imx_uart", "-n", "-N", r.server.slavePath(),
                            dir.file("rt.conf"), dir.file("loader.imx")})) {
            state.SkipWithError("imx_uart did not start the image");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

}  // namespace

BENCHMARK(BM_OurSerialSdpLoader64K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OurSerialSdpLoaderProcess64K)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ImxUart64K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
