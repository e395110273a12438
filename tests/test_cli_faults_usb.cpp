// Command lines that must not reach a device, run through the real binary
// with a simulated module on the emulated USB bus: the module's flash and
// its running build stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulated_usb.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;

namespace {

class CliFaultsUsb : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, kModel);
        c.restartDelay = tsim::Millis(50);
        ASSERT_GE(plug(c), 0);
        device = devices.back().get();
        before = device->status(2);
        // A stored build that a -U without -b would write.
        const std::string path =
            writeBird(dir, "seed.bird", birdwriter::MakeFirmware(recipe(true)));
        UpdaterStore store(storeDir(dir));
        UpdaterStoreItem item = store.AddDevice(kSerial);
        const std::string bytes = testing_support::readFile(path);
        const std::string name = std::to_string(kNewBuild) + ".bird";
        ASSERT_EQ(item.WriteFile(name.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size()),
                  aErrNone);
        item.settings.Add("LATEST_DOWNLOAD", name);
        item.settings.Save();
        stored = dir.file("updater/40F5849A/" + name);
    }
    RunResult updater(std::vector<std::string> args) {
        args.insert(args.end(), {"-i", dir.path()});
        testing_support::RunOptions options;
        options.timeoutMs = 60000;
        return runUpdater(args, options);
    }
    void expectUntouched(const std::string& label) {
        const tsim::ModuleStatus now = device->status(2);
        EXPECT_EQ(now.flashBytesWritten, 0u) << label;
        EXPECT_EQ(now.mode, tsim::SimModule::Mode::Firmware) << label;
        EXPECT_EQ(now.build, before.build) << label;
        EXPECT_EQ(now.version, before.version) << label;
        EXPECT_EQ(device->restarts(), 0u) << label;
    }

    TempDir dir;
    tsim::Device* device = nullptr;
    tsim::ModuleStatus before;
    std::string stored;
};

}  // namespace

// With the server down, -G fails and the -U after it must not fall back to
// the build stored earlier; each of these lines leaves the module alone.
TEST_F(CliFaultsUsb, CommandsThatMustNotRunLeaveTheFlashAlone) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-G", "-U", "-d", "40F5849A", "-u", kNoServer},
         std::string("Server request failed for ") + kNoServer + ": connection refused\n"},
        {{"-G", "-U", "-d", "40F5849A", "-b", std::to_string(kNewBuild), "-u", kNoServer},
         std::string("Server request failed for ") + kNoServer + ": connection refused\n"},
        // What was typed is not what would run.
        {{"-U", "-d", "40F5849A", std::to_string(kNewBuild)},
         "Unexpected argument [5678]: a value must follow its option\n"},
        {{"-U", "-d", "40F5849A", "-j", "17"},
         "Invalid number of devices at once obtained from argument [17]: use 1 to 16\n"},
        {{"-U", "-d", "40F5849A", "--frobnicate"}, "Unknown option [--frobnicate]\n"},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        const RunResult r = updater(c.args);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err.substr(0, r.err.find("\nApplication Usage:")), c.error) << label;
        expectUntouched(label);
    }

    // The stored build was writable all along: without the faults, -U
    // writes it.
    const RunResult r = updater({"-U", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectFlashHolds(*device, 2, stored, kSerial);
}
