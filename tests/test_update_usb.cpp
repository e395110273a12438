// Firmware update (-U) against simulated modules on the emulated USB bus:
// the module leaves the bus at LOAD and at REBOOT and comes back under a
// new device number, and the update finds it again each time.
#include <gtest/gtest.h>

#include <memory>

#include "emulated_usb.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::TempDir;

namespace {

class UpdateUsb : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        store = storeDir(dir);
    }
    void plug(const std::vector<std::string>& faults = {}) {
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, kModel);
        c.restartDelay = tsim::Millis(50);
        usbtest::addFaults(c, faults);
        slot = EmulatedUsb::plug(c);
        ASSERT_GE(slot, 0);
        device = devices.back().get();
    }

    TempDir dir;
    std::string store;
    tsim::Device* device = nullptr;
    int slot = -1;
};

}  // namespace

TEST_F(UpdateUsb, ModuleIsFoundAgainAfterEachReEnumeration) {
    plug();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdateRun run;
    update(run, store, kSerial, path);
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
    EXPECT_EQ(device->restarts(), 2u);
    EXPECT_EQ(bus->counters(slot).plugs, 3u) << "on the bus at the start, after LOAD, after REBOOT";
    EXPECT_STREQ(settings(store, kSerial)["LATEST_TRANSFER"], path.c_str());
}

TEST_F(UpdateUsb, LoaderThatDoesNotConfirmItsStartIsReachedAgain) {
    plug({"silent-load"});
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(false)));
    UpdateRun run;
    update(run, store, kSerial, path, 0, 0, false, false);
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
}

TEST_F(UpdateUsb, TheProgramUpdatesTheModule) {
    plug();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    const testing_support::RunResult r =
        testing_support::runUpdater({"-U", "-d", "40F5849A", "-f", path, "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
}
