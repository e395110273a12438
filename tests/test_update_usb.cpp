// Firmware update (-U) against simulated modules on the emulated USB bus:
// the module leaves the bus at LOAD and at REBOOT and comes back under a
// new device number, and the update finds it again each time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulated_usb.h"
#include "log_capture.h"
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
    void plug(const std::vector<std::string>& faults = {}, uint32_t build = 0,
              tsim::Millis restartDelay = tsim::Millis(50)) {
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, kModel);
        c.restartDelay = restartDelay;
        if (build != 0) c.module.build = build;
        usbtest::addFaults(c, faults);
        slot = EmulatedUsb::plug(c);
        ASSERT_GE(slot, 0);
        device = devices.back().get();
    }

    // Stores build N of version `version` as N.bird in the device's entry;
    // its path.
    std::string storeBuild(uint32_t build, const char* version) {
        birdwriter::FirmwareRecipe r = recipe(true);
        r.build = build;
        r.version = version;
        const birdwriter::Bytes bytes = birdwriter::MakeFirmware(r).File();
        UpdaterStore s(store);
        UpdaterStoreItem entry = s.AddDevice(kSerial);
        const std::string name = std::to_string(build) + ".bird";
        EXPECT_EQ(entry.WriteFile(name.c_str(), bytes.data(), bytes.size()), aErrNone);
        return entry.Path() + "/" + name;
    }

    // The update failed with exactly `error` before any loader request
    // reached the module at `address`: its flash is untouched.
    void expectRefusedBeforeTheLoader(const UpdateRun& run, const std::string& error,
                                      uint8_t address = 2) {
        EXPECT_FALSE(run.ok);
        ASSERT_EQ(run.display.errors.size(), 1u) << joined(run.display.errors);
        EXPECT_EQ(run.display.errors[0], error);
        EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "the loader was started";
        EXPECT_EQ(device->status(address).flashBytesWritten, 0u);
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
    EXPECT_NE(
        r.out.find("Updated device [40F5849A] from 2.10.4 (build 1234) to 2.15.1 (build 5678)"),
        std::string::npos)
        << r.out;
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
}

// One updater per device: a second one started at any stage of the first,
// restart included, is refused before it sends anything.
TEST_F(UpdateUsb, ASecondUpdaterOfTheDeviceIsRefusedAtEveryStageOfTheFirst) {
    for (const SecondUpdaterMoment& moment : secondUpdaterMoments()) {
        plug(moment.faults, 0, tsim::Millis(1500));
        expectSecondUpdaterRefused(*device, moment, dir, store);
        bus->unplug(slot);
    }
}

// A run started while the device is off the bus (restarting after an
// earlier run's LOAD or REBOOT) waits a few seconds for it to come back
// instead of failing at its first look.
TEST_F(UpdateUsb, ARunStartedWhileTheDeviceRestartsWaitsForIt) {
    plug();
    const int bystander = EmulatedUsb::plug(usbtest::quietModule(0x0A0A0A0A, kModel));
    ASSERT_GE(bystander, 0);
    bus->unplug(slot);
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    const unsigned readsBefore = bus->counters(bystander).serialReads;
    testing_support::ChildProcess run(
        {testing_support::updaterBinary(), "-U", "-d", "40F5849A", "-f", path, "-i", dir.path()});
    ASSERT_TRUE(run.started());
    // Each look opens every module on the bus: once the run has looked and
    // not found the device, it comes back.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return bus->counters(bystander).serialReads > readsBefore; }, 20000));
    std::string error;
    ASSERT_TRUE(bus->plug(slot, &error)) << error;
    const int status = run.wait(60000);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
}

TEST_F(UpdateUsb, NewestStoredBuildIsWrittenNotTheLastDownload) {
    plug({}, 1250);
    const std::string newest = storeBuild(1300, "2.12.0");
    storeBuild(1200, "2.11.0");
    {
        UpdaterStore s(store);
        UpdaterStoreItem entry = s.AddDevice(kSerial);
        entry.settings.Add("LATEST_DOWNLOAD", "1200.bird");
        entry.settings.Save();
    }
    UpdateRun run;
    update(run, store, kSerial, "");
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    expectFlashHolds(*device, 2, newest, kSerial);
    EXPECT_EQ(device->status(2).build, 1300u);
    EXPECT_TRUE(said(run.display.info, "Updating with the newest stored build 1300"));
    EXPECT_TRUE(said(run.display.info,
                     "Updated device [40F5849A] from 2.10.4 (build 1250) to 2.12.0 (build 1300)"))
        << joined(run.display.info);
    // The progress calls count the whole image once, up to its end.
    ASSERT_FALSE(run.display.steps.empty());
    const RecordingDisplay::Progress& last = run.display.steps.back();
    EXPECT_EQ(last.serial, kSerial);
    EXPECT_EQ(last.phase, "firmware");
    EXPECT_EQ(last.done, last.total);
    EXPECT_EQ(last.total, 3000u);
}

namespace {

// A device that runs a newer build than the only stored one.
struct OlderBuildCase {
    const char* name;
    uint32_t build;  // named with -b
    bool override;
    bool written;
};

class OlderBuild : public UpdateUsb, public ::testing::WithParamInterface<OlderBuildCase> {};

}  // namespace

TEST_P(OlderBuild, IsWrittenOnlyWhenNamedOrOverridden) {
    const OlderBuildCase& c = GetParam();
    plug({}, 1250);
    const std::string older = storeBuild(1200, "2.11.0");
    UpdateRun run;
    update(run, store, kSerial, "", 0, 0, c.override, true, c.build);
    if (c.written) {
        ASSERT_TRUE(run.ok) << joined(run.display.errors);
        expectFlashHolds(*device, 2, older, kSerial);
        EXPECT_EQ(device->status(2).build, 1200u);
        return;
    }
    expectRefusedBeforeTheLoader(
        run,
        "Device [40F5849A] runs 2.10.4 (build 1250), newer than the chosen build 1200; "
        "name it with -b 1200 or add -OVERRIDE to write it anyway");
    EXPECT_EQ(device->status(2).build, 1250u);
}

INSTANTIATE_TEST_SUITE_P(UpdateUsb, OlderBuild,
                         ::testing::Values(OlderBuildCase{"chosen", 0, false, false},
                                           OlderBuildCase{"named", 1200, false, true},
                                           OlderBuildCase{"overridden", 0, true, true}),
                         [](const ::testing::TestParamInfo<OlderBuildCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UpdateUsb, ModuleComingBackWithAnotherBuildFailsTheUpdate) {
    plug({"stale-build"});
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdateRun run;
    update(run, store, kSerial, path);
    EXPECT_FALSE(run.ok);
    ASSERT_EQ(run.display.errors.size(), 1u) << joined(run.display.errors);
    EXPECT_EQ(run.display.errors[0],
              "Device [40F5849A] came back with 2.10.4 (build 1234), not with the file's 2.15.1 "
              "(build 5678)");
    EXPECT_EQ(settings(store, kSerial)["LATEST_TRANSFER"], nullptr) << "a transfer was recorded";
    EXPECT_FALSE(said(run.display.info, "Updated device"));
}

TEST_F(UpdateUsb, ChangedByteOfAPieceIsSentAgain) {
    // A byte changed on arrival: the loader's sum then differs from the
    // host's, the block is sent again and the flash ends equal to the
    // image. On the plain path and on the byte-array path.
    const struct {
        const char* fault;
        bool uei;
        tsim::Step step;
    } cases[] = {{"flip=data@40", false, tsim::Step::Data},
                 {"flip=uei-data@2", true, tsim::Step::UeiData}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        plug({c.fault});
        const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
        UpdateRun run;
        LogCapture alwaysWritten(0);
        update(run, store, kSerial, path, 0, 0, false, c.uei);
        ASSERT_TRUE(run.ok) << joined(run.display.errors);
        EXPECT_TRUE(said(run.display.info, "  Retry 1")) << "the block was not sent again";
        EXPECT_TRUE(run.display.errors.empty()) << joined(run.display.errors);
        EXPECT_EQ(alwaysWritten.text(), "") << "a retried piece shows at level 1";
        EXPECT_GE(device->requests(c.step), 2u);
        expectFlashHolds(*device, 2, path, kSerial);
        bus->unplug(slot);
    }
}

TEST_F(UpdateUsb, DeviceReportingAnotherSerialNumberIsRefused) {
    // Found on the bus as 40F5849A, its system entity says 12345678: no
    // loader request may reach it, with or without -OVERRIDE.
    tsim::DeviceConfig c = usbtest::quietModule(0x12345678, kModel);
    tsim::UsbIdentity id;
    id.serialText = "40F5849A";
    slot = EmulatedUsb::plug(c, id);
    ASSERT_GE(slot, 0);
    device = devices.back().get();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    for (bool override : {false, true}) {
        UpdateRun run;
        update(run, store, kSerial, path, 0, 0, override);
        expectRefusedBeforeTheLoader(
            run, "Device reached as [40F5849A] reports serial number [12345678]");
    }
}

TEST_F(UpdateUsb, ModuleBehindARouterReportingAnotherSerialNumberIsRefused) {
    tsim::DeviceConfig c = usbtest::quietModule(0x22222222, kModel);
    tsim::ModuleConfig behind;
    behind.serial = 0x11111111;
    behind.model = kModel;
    behind.address = 4;
    behind.heartbeatInterval = 0;
    c.behind.push_back(behind);
    slot = EmulatedUsb::plug(c);
    ASSERT_GE(slot, 0);
    device = devices.back().get();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdateRun run;
    // Asked for 33333333 at address 4, where 11111111 answers.
    update(run, store, 0x33333333, path, 4, 0x22222222);
    expectRefusedBeforeTheLoader(
        run, "Device reached as [33333333] reports serial number [11111111]", 4);
}

// Ctrl+C stops the run at its next exchange and says where the device was
// left; a run killed outright says nothing, but the kernel releases what it
// held. Either way the device is free and the same command completes it.
TEST_F(UpdateUsb, InterruptedRunLeavesTheDeviceFreeForTheNextRun) {
    // Long enough for the signal to land inside each phase, and a restart
    // slow enough to be caught waiting for the device to come back.
    plug({}, 0, tsim::Millis(1500));
    birdwriter::FirmwareRecipe big = recipe(true);
    big.firmwareSize = 96 * 1024;
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(big));
    const struct {
        const char* name;
        int signal;
        tsim::Step step;
        uint32_t count;    // requests of that kind the device has seen
        const char* said;  // after Ctrl+C
    } points[] = {
        {"loader", SIGINT, tsim::Step::Data, 5, "device [40F5849A] runs its application;"},
        {"firmware", SIGINT, tsim::Step::Write, 3, "device [40F5849A] runs its loader;"},
        {"reboot", SIGINT, tsim::Step::Reboot, 1, "after the new firmware was written"},
        // Killed in the middle of the firmware, the loader still expecting more.
        {"firmware, killed", SIGKILL, tsim::Step::Write, 3, nullptr},
    };
    // Both streams on the pipe; exec keeps the signal for the program.
    const std::vector<std::string> args = {"/bin/sh",
                                           "-c",
                                           "exec \"$0\" \"$@\" 2>&1",
                                           testing_support::updaterBinary(),
                                           "-U",
                                           "-d",
                                           "40F5849A",
                                           "-f",
                                           path,
                                           "-i",
                                           dir.path(),
                                           "-u",
                                           kNoServer};
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        const uint32_t before = device->requests(p.step);
        testing_support::ChildProcess run(args);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return device->requests(p.step) >= before + p.count; }, 60000));
        run.signal(p.signal);
        const int status = run.wait(30000);
        ASSERT_NE(status, -1) << "the program did not stop";
        if (p.signal == SIGINT) {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
            EXPECT_EQ(WEXITSTATUS(status), 130);
            EXPECT_NE(run.output().find("Stopped by Ctrl+C"), std::string::npos) << run.output();
            EXPECT_NE(run.output().find(p.said), std::string::npos) << run.output();
        }

        // Free once it is on the bus again (it may be restarting): listed,
        // not held by a claim of the stopped run.
        ASSERT_TRUE(testing_support::waitUntil([&] { return bus->present(slot); }, 10000, 10));
        const testing_support::RunResult listed =
            testing_support::runUpdater({"-D", "-i", dir.path()});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("40F5849A"), std::string::npos) << listed.out;
        EXPECT_EQ(listed.err.find("someone else"), std::string::npos) << listed.err;

        const testing_support::RunResult again = testing_support::runUpdater(
            {"-U", "-d", "40F5849A", "-f", path, "-i", dir.path(), "-u", kNoServer});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        expectFlashHolds(*device, 2, path, kSerial);
    }
}

// Pulled off the bus in the middle of the firmware, the module ends the run
// within a bounded time with one error; plugged back in, the same command
// completes the update.
TEST_F(UpdateUsb, ModuleUnpluggedDuringTheFirmwareEndsTheRunAndTheRerunCompletes) {
    plug();
    birdwriter::FirmwareRecipe big = recipe(true);
    big.firmwareSize = 96 * 1024;
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(big));
    const std::vector<std::string> command = {"-U", "-d",       "40F5849A", "-f",     path,
                                              "-i", dir.path(), "-u",       kNoServer};
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                     testing_support::updaterBinary()};
    args.insert(args.end(), command.begin(), command.end());
    testing_support::ChildProcess run(args);
    ASSERT_TRUE(run.started());
    const bool reached =
        testing_support::waitUntil([&] { return device->requests(tsim::Step::Write) >= 3; }, 60000);
    if (!reached) run.wait(1000);
    ASSERT_TRUE(reached) << run.output();
    bus->unplug(slot);
    const int status = run.wait(30000);
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << run.output();
    // One error, naming the lost connection, and nothing after it.
    const std::string out = run.output();
    size_t errors = 0;
    for (size_t at = out.find("failed"); at != std::string::npos; at = out.find("failed", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u) << out;
    const size_t lost = out.find("the connection to the device was lost");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_EQ(out.find('\n', lost), out.size() - 1) << out;

    std::string error;
    ASSERT_TRUE(bus->plug(slot, &error)) << error;
    const testing_support::RunResult again = testing_support::runUpdater(command);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    expectFlashHolds(*device, 2, path, kSerial);
}
