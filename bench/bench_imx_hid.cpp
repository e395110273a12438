// The i.MX boot ROM client over USB HID against the simulated RT1050 boot
// ROM, presented to hidapi as a hidraw node in a umockdev testbed: reading
// the fingerprint, then writing a 64 KiB live loader and starting it, as
// the recovery does. Every exchange is a reply of one or two reports, so
// the figure is dominated by how soon a read ends once its reply is whole.
// Run it under the preload:
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_imx_hid

#include <benchmark/benchmark.h>
#include <umockdev.h>

#include <cstring>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "HidRomTestbed.h"
#include "ImxSdpRom.h"

namespace {

constexpr uint32_t kLoad = 0x20000000;
constexpr uint32_t kIvt = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
constexpr size_t kSize = 64 * 1024;

void BM_HidFingerprintAndLoader64K(benchmark::State& state) {
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "umockdev-preload")) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    std::vector<uint8_t> image(kSize, 0x5A);
    image[kIvt - kLoad] = 0xD1;  // image vector table tag: the ROM jumps to it
    UMockdevTestbed* testbed = umockdev_testbed_new();
    {
        bootromsim::ImxSdpRom rom;
        bootromsim::HidRomTestbed device(testbed, rom);
        if (!device.start()) {
            state.SkipWithError(device.error().c_str());
            g_object_unref(testbed);
            return;
        }
        for (auto _ : state) {
            rom.reset();
            SDPLoader loader;
            uint64_t fingerprint = 0;
            if (!loader.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID)) ||
                loader.init() != 0 || loader.getFingerprint(fingerprint) != SDPLoader::kOK ||
                loader.writeLoader(image, kLoad) != SDPLoader::kOK) {
                state.SkipWithError("the boot ROM exchange failed");
                break;
            }
            loader.startLoader(kIvt);
            if (rom.waitForJump(10000) != kIvt) {
                state.SkipWithError("the ROM did not start the image");
                break;
            }
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
    }
    g_object_unref(testbed);
}

}  // namespace

BENCHMARK(BM_HidFingerprintAndLoader64K)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

BENCHMARK_MAIN();
