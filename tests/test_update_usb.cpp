// Firmware update (-U) against simulated modules on the emulated USB bus:
// the module leaves the bus at LOAD and at REBOOT and comes back under a
// new device number, and the update finds it again each time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BuildDigest.h"
#include "Module.h"
#include "UpdaterConnection.h"
#include "UpdaterEntity.h"
#include "aFile.h"
#include "child_process.h"
#include "emulated_usb.h"
#include "json_lines.h"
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
              tsim::Millis restartDelay = tsim::Millis(50), uint32_t version = 0) {
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, kModel);
        c.restartDelay = restartDelay;
        if (build != 0) c.module.build = build;
        c.module.version = version;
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

// A module that another program holds (not an updater: no device lock
// tells of it) is named with that program, in text and in the outcome's
// held_by, and nothing reaches it.
TEST_F(UpdateUsb, AModuleHeldByAnotherProgramNamesItAndIsLeftAlone) {
    plug();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    testing_support::ChildProcess holder({USB_HOLDER_BIN, "40F5849A"});
    std::string said;
    ASSERT_TRUE(holder.readLine("", &said, 20000));
    ASSERT_EQ(said, "held");
    const testing_support::RunResult r =
        testing_support::runUpdater({"-U", "-d", "40F5849A", "-f", path, "-i", dir.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string failed = "Failed to connect to module [40F5849A]: in use by ";
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usb_holder (pid " + std::to_string(holder.pid()) + ")"),
              std::string::npos)
        << r.err;

    const testing_support::RunResult j = testing_support::runUpdater(
        {"--json", "-U", "-d", "40F5849A", "-f", path, "-i", dir.path()});
    const std::vector<jsontest::json> outcomes =
        jsontest::parseRun(j.out, j.status, "update").of("outcome");
    ASSERT_EQ(outcomes.size(), 1u) << j.out;
    const jsontest::json& o = outcomes[0];
    EXPECT_EQ(o["action"], "failed") << o;
    EXPECT_EQ(o["error"].get<std::string>().rfind(failed, 0), 0u) << o;
    ASSERT_TRUE(o["held_by"].is_array()) << o;
    EXPECT_NE(std::find(o["held_by"].begin(), o["held_by"].end(),
                        jsontest::json{{"pid", holder.pid()}, {"program", "usb_holder"}}),
              o["held_by"].end())
        << o;
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "the loader was started";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u);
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

// A loader that comes back after LOAD under the default serial number
// DEADDEAD is taken only when it is the one device with that number on the
// bus: beside another, the tool cannot tell which is its own, and the
// other is not even claimed.
TEST_F(UpdateUsb, ALoaderUnderTheDefaultSerialIsTakenOnlyWhenItIsTheOnlyOne) {
    const struct {
        const char* what;
        bool stranger;
        bool reached;  // connected to the loader as DEADDEAD
    } cases[] = {{"alone", false, true}, {"beside another DEADDEAD", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tsim::DeviceConfig config = usbtest::quietModule(kSerial, kModel);
        config.restartDelay = tsim::Millis(50);
        config.module.loaderSerial = 0xDEADDEAD;
        // No answer to LOAD: the tool reaches the loader again to hear it.
        usbtest::addFaults(config, {"silent-load"});
        slot = EmulatedUsb::plug(config);
        ASSERT_GE(slot, 0);
        device = devices.back().get();
        int strangerSlot = -1;
        if (c.stranger) {
            strangerSlot = EmulatedUsb::plug(usbtest::quietModule(0xDEADDEAD, kModel));
            ASSERT_GE(strangerSlot, 0);
        }
        {
            Module module(2, false, 0);
            RecordingDisplay display;
            ASSERT_EQ(_disableZorvex(module, display), aErrNone);
            ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
            UpdaterEntity loader;
            loader.init(&module, 0, true, false);
            // The LOAD answer never comes, whoever is reached.
            EXPECT_EQ(loader.LoaderStart(), aErrTimeout);
            EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Loader);
            EXPECT_EQ(module.isConnected(), c.reached);
            if (c.reached) {
                linkSpec spec;
                ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
                EXPECT_EQ(spec.serial_num, 0xDEADDEADu);
                EXPECT_GE(bus->counters(slot).claims, 2u) << "reached again as DEADDEAD";
            }
            module.disconnect();
        }
        if (strangerSlot >= 0) {
            EXPECT_EQ(bus->counters(strangerSlot).claims, 0u) << "the other DEADDEAD was taken";
            bus->unplug(strangerSlot);
        }
        bus->unplug(slot);
    }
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

// A device that runs a newer build (1250) than the only stored one (1200),
// however that build is chosen.
struct OlderBuildCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the stored file's path
    bool written;
};

class OlderBuild : public UpdateUsb, public ::testing::WithParamInterface<OlderBuildCase> {};

}  // namespace

TEST_P(OlderBuild, NeedsConsentHoweverItWasChosen) {
    const OlderBuildCase& c = GetParam();
    plug({}, 1250);
    const std::string older = storeBuild(1200, "2.11.0");
    std::vector<std::string> args = {"-U", "-d", "40F5849A", "-i", dir.path(), "-u", kNoServer};
    for (const std::string& a : c.args) args.push_back(a == "@" ? older : a);
    const testing_support::RunResult r = testing_support::runUpdater(args);
    // Its history line: the file by its store name or its path.
    const std::vector<jsontest::json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["action"], c.written ? "updated" : "refused") << history[0];
    EXPECT_EQ(history[0]["file"], std::find(c.args.begin(), c.args.end(), "@") != c.args.end()
                                      ? older
                                      : std::string("1200.bird"));
    EXPECT_EQ(history[0]["from"], (jsontest::json{{"version", "2.10.4"}, {"build", 1250}}));
    EXPECT_EQ(history[0]["to"], (jsontest::json{{"version", "2.11.0"}, {"build", 1200}}));
    if (c.written) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expectFlashHolds(*device, 2, older, kSerial);
        EXPECT_EQ(device->status(2).build, 1200u);
        EXPECT_EQ(history[0]["left"], "new firmware");
        return;
    }
    EXPECT_TRUE(history[0]["left"].is_null()) << history[0];
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Device [40F5849A] runs 2.10.4 (build 1250); the file holds 2.11.0 (build 1200), an "
              "older build: add --allow-older to write it\n");
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "the loader was started";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u);
    EXPECT_EQ(device->status(2).build, 1250u);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateUsb, OlderBuild,
    ::testing::Values(OlderBuildCase{"from_the_store", {}, false},
                      OlderBuildCase{"from_the_store_allowed", {"--allow-older"}, true},
                      OlderBuildCase{"named_with_b", {"-b", "1200"}, false},
                      OlderBuildCase{"named_with_b_allowed", {"-b", "1200", "--allow-older"}, true},
                      OlderBuildCase{"given_with_f", {"-f", "@"}, false},
                      OlderBuildCase{"given_with_f_allowed", {"-f", "@", "--allow-older"}, true},
                      OlderBuildCase{"overridden", {"-OVERRIDE"}, true}),
    [](const ::testing::TestParamInfo<OlderBuildCase>& info) {
        return std::string(info.param.name);
    });

// A device that already runs the file's build is not written: no loader
// request reaches it, and the run succeeds. --reinstall writes it.
TEST_F(UpdateUsb, TheBuildTheDeviceRunsIsLeftAloneUnlessReinstalled) {
    plug({}, kNewBuild, tsim::Millis(50), aVersion_Pack(2, 15, 1));
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    const std::vector<std::string> args = {"-U", "-d", "40F5849A", "-f", path, "-i", dir.path()};

    const testing_support::RunResult r = testing_support::runUpdater(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Device [40F5849A] already runs 2.15.1 (build 5678): up to date\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Updated device"), std::string::npos) << r.out;
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "the loader was started";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u);

    std::vector<std::string> json = args;
    json.push_back("--json");
    const testing_support::RunResult j = testing_support::runUpdater(json);
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    const jsontest::JsonRun run = jsontest::parseRun(j.out, 0, "update");
    const jsontest::json identity = {{"version", "2.15.1"}, {"build", kNewBuild}};
    ASSERT_EQ(run.of("outcome").size(), 1u) << j.out;
    const jsontest::json o = run.of("outcome")[0];
    EXPECT_EQ(o["serial"], "40F5849A");
    EXPECT_EQ(o["action"], "up_to_date");
    EXPECT_EQ(o["from"], identity);
    EXPECT_EQ(o["to"], identity);
    EXPECT_TRUE(o["error"].is_null()) << o;
    EXPECT_TRUE(o["left"].is_null()) << o;
    EXPECT_TRUE(o["seconds"].is_number()) << o;
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u);

    std::vector<std::string> again = args;
    again.push_back("--reinstall");
    const testing_support::RunResult w = testing_support::runUpdater(again);
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("Updated device [40F5849A] from 2.15.1 (build 5678) to 2.15.1 (build "
                         "5678)"),
              std::string::npos)
        << w.out;
    EXPECT_GT(device->requests(tsim::Step::Init), 0u);
    expectFlashHolds(*device, 2, path, kSerial);

    // A line per attempt, what each did, the file and its digest.
    std::string digest;
    ASSERT_TRUE(BuildDigest::OfFile(path, digest));
    const std::vector<jsontest::json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), 3u);
    const char* const actions[] = {"up_to_date", "up_to_date", "updated"};
    for (size_t i = 0; i < history.size(); ++i) {
        const jsontest::json& h = history[i];
        SCOPED_TRACE(h.dump());
        EXPECT_TRUE(
            std::regex_match(h["time"].get<std::string>(),
                             std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                        "[0-6][0-9]Z")));
        EXPECT_FALSE(h["host"].get<std::string>().empty());
        EXPECT_EQ(h["tool"], "2.12.2");
        EXPECT_EQ(h["command"], "update");
        EXPECT_EQ(h["serial"], "40F5849A");
        EXPECT_EQ(h["model"], "TS-Switch2");
        EXPECT_EQ(h["from"], identity);
        EXPECT_EQ(h["to"], identity);
        EXPECT_EQ(h["file"], path);
        EXPECT_EQ(h["sha256"], digest);
        EXPECT_EQ(h["action"], actions[i]);
        EXPECT_TRUE(h["error"].is_null());
        EXPECT_TRUE(h["seconds"].is_number());
        EXPECT_TRUE(h["key"].is_null()) << "no key signed the file";
        EXPECT_EQ(h["allowed_unsigned"], false);
    }
    EXPECT_TRUE(history[0]["left"].is_null());
    EXPECT_EQ(history[2]["left"], "new firmware");

    // --history shows them, oldest first; -d picks a device.
    const testing_support::RunResult shown =
        testing_support::runUpdater({"--history", "-i", dir.path()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const size_t heading = shown.out.find("Time                  Device    Command");
    const size_t first = shown.out.find("40F5849A  update   2.15.1 (5678)");
    const size_t last = shown.out.rfind("updated      new firmware");
    EXPECT_TRUE(heading != std::string::npos && first > heading && last != std::string::npos &&
                last > first)
        << shown.out;
    const testing_support::RunResult listed =
        testing_support::runUpdater({"--history", "-d", "40F5849A", "--json", "-i", dir.path()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const jsontest::JsonRun records = jsontest::parseRun(listed.out, 0, "history");
    ASSERT_EQ(records.of("history").size(), 3u) << listed.out;
    jsontest::json expected = history[2];
    expected.erase("type");
    jsontest::json got = records.of("history")[2];
    got.erase("type");
    EXPECT_EQ(got, expected);
    const testing_support::RunResult other =
        testing_support::runUpdater({"--history", "-d", "0BADF00D", "--json", "-i", dir.path()});
    EXPECT_TRUE(jsontest::parseRun(other.out, 0, "history").of("history").empty()) << other.out;

    // A record that cannot be written is told, and the update still counts.
    const std::string file = dir.path() + "/updater/history.jsonl";
    ASSERT_EQ(rename(file.c_str(), (file + ".kept").c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    const testing_support::RunResult unrecorded = testing_support::runUpdater(args);
    EXPECT_EQ(unrecorded.status, 0) << unrecorded.out << unrecorded.err;
    EXPECT_EQ(unrecorded.err, "Could not record the attempt on [40F5849A] in " + file + "\n");
}

// A dry run of one device makes the update's checks and shows the plan;
// the module sees queries only.
TEST_F(UpdateUsb, DryRunShowsThePlanAndWritesNothing) {
    plug({}, 1250);
    const std::string older = storeBuild(1200, "2.11.0");
    const std::string newer = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    const std::string stored = storeBuild(1300, "2.12.0");  // no digest recorded yet
    const struct {
        const char* name;
        std::string file;
        int status;
        const char* action;
        const char* row;  // after the serial number
    } cases[] = {
        {"newer", newer, 0, "would_write",
         "2.10.4 (1250)           2.15.1 (5678)           would write"},
        {"older", older, 1, "refused",
         "2.10.4 (1250)           2.11.0 (1200)           refused: older build"},
        {"newest stored", "", 0, "would_write",
         "2.10.4 (1250)           2.12.0 (1300)           would write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-U",       "-d", "40F5849A", "-i",
                                         dir.path(), "-u", kNoServer,  "--dry-run"};
        if (!c.file.empty()) args.insert(args.end(), {"-f", c.file});
        const testing_support::RunResult r = testing_support::runUpdater(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("Device    Runs now (build)        Would write (build)     Action\n"
                             "40F5849A  " +
                             std::string(c.row) + "\n"),
                  std::string::npos)
            << r.out;
        std::vector<std::string> json = args;
        json.push_back("--json");
        const testing_support::RunResult j = testing_support::runUpdater(json);
        EXPECT_EQ(j.status, c.status) << j.out << j.err;
        const jsontest::JsonRun run = jsontest::parseRun(j.out, c.status, "update");
        ASSERT_EQ(run.of("outcome").size(), 1u) << j.out;
        EXPECT_EQ(run.of("outcome")[0]["action"], c.action);
        EXPECT_TRUE(run.of("outcome")[0]["left"].is_null());
    }
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "the loader was started";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u);
    EXPECT_FALSE(aFile_Exists((stored + ".sha256").c_str())) << "the dry run recorded a digest";
}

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
    // Each round writes the build the round before completed, so it
    // reinstalls.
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
                                           kNoServer,
                                           "--reinstall"};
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
            {"-U", "-d", "40F5849A", "-f", path, "-i", dir.path(), "-u", kNoServer, "--reinstall"});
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
