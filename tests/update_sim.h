// Shared pieces of the firmware-update tests: BIRD files for the simulated
// module, the update call with a recording display, and the checks of
// what the module's flash and the store hold afterwards.
#ifndef UPDATER_TESTS_UPDATE_SIM_H
#define UPDATER_TESTS_UPDATE_SIM_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "KeyValueStore.h"
#include "RecordingDisplay.h"
#include "SimDevice.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aVersion.h"
#include "tests_support.h"

namespace updatetest {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModel = 13;  // "TS-Switch2"
constexpr const char* kModelName = "TS-Switch2";
constexpr uint32_t kNewBuild = 5678;
// Nothing listens here: a server step fails at once.
constexpr const char* kNoServer = "http://127.0.0.1:9/cgi/u";

inline birdwriter::FirmwareRecipe recipe(bool generic, const char* model = kModelName) {
    birdwriter::FirmwareRecipe r;
    r.build = kNewBuild;
    r.version = "2.15.1";
    r.model = model;
    r.serial = generic ? 0 : kSerial;
    r.generic = generic;
    r.loaderSize = 700;
    r.firmwareSize = 3000;
    return r;
}

inline std::string writeBird(const testing_support::TempDir& dir, const std::string& name,
                             const birdwriter::BirdWriter& writer) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(writer.WriteTo(path));
    return path;
}

// The storage directory Updater works on (main appends "updater").
inline std::string storeDir(const testing_support::TempDir& dir) {
    const std::string path = dir.file("updater");
    mkdir(path.c_str(), 0755);
    return path;
}

struct UpdateRun {
    bool ok = false;
    RecordingDisplay display;
};

inline void update(UpdateRun& run, const std::string& store, uint32_t serial,
                   const std::string& path, uint8_t moduleAddress = 0, uint32_t router = 0,
                   bool override = false, bool uei = true, uint32_t build = 0,
                   const std::string& url = kNoServer,
                   const UpdatePolicy& policy = UpdatePolicy()) {
    Updater updater(url, store, run.display);
    updater.Set_UEIBytes_Load(uei);
    updater.Set_Policy(policy);
    run.ok = updater.Update_Firmware(serial, build, path, moduleAddress, router, override);
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

inline bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The module's flash holds exactly the file's firmware blocks, with the
// device's serial number patched in for a generic image.
inline void expectFlashHolds(const tsim::Device& device, uint8_t module, const std::string& path,
                             uint32_t serial) {
    BirdFile file(path.c_str());
    if (file.has_serial_offsets) {
        ASSERT_TRUE(file.ReplaceSerialNumber(serial));
    }
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_FALSE(blocks.empty());
    for (const BirdBlock& b : blocks) {
        const std::vector<uint8_t> want(b.data + 4, b.data + b.length);
        EXPECT_EQ(device.flash(module, b.address, want.size()), want)
            << "firmware block at " << b.address;
        EXPECT_EQ(device.flash(module, b.address + static_cast<uint32_t>(want.size()), 4),
                  std::vector<uint8_t>(4, 0xFF))
            << "nothing written past the block";
    }
}

inline void expectNewIdentity(const tsim::Device& device, uint8_t module) {
    const tsim::ModuleStatus st = device.status(module);
    EXPECT_EQ(st.mode, tsim::SimModule::Mode::Firmware);
    EXPECT_EQ(st.version, aVersion_Pack(2, 15, 1));
    EXPECT_EQ(st.build, kNewBuild);
}

inline KeyValueStore settings(const std::string& store, uint32_t serial) {
    return KeyValueStore((store + "/" + UpdaterStore::SerialName(serial) + "/.settings").c_str());
}

// Moments of a first update at which a second updater of the same device
// is started: each holds the first there a while with a fault of the
// simulated module, and tells when it has been reached.
struct SecondUpdaterMoment {
    const char* what;
    std::vector<std::string> faults;
    std::function<bool(const tsim::Device&)> reached;
};

inline std::vector<SecondUpdaterMoment> secondUpdaterMoments() {
    using tsim::Step;
    return {
        {"before LOAD, the loader starting",
         {"delay=init:400"},
         [](const tsim::Device& d) { return d.requests(Step::Init) > 0; }},
        {"during the restart after LOAD",
         {},
         [](const tsim::Device& d) { return d.restarts() > 0 && d.requests(Step::Reboot) == 0; }},
        {"during the transfer",
         {"delay=write:400"},
         [](const tsim::Device& d) { return d.requests(Step::Write) > 0; }},
    };
}

// Runs a first update of the module in this process and, once `moment` is
// reached, the program for the same device with another image and another
// storage directory: the second is refused at once, naming this process,
// and the first writes its own image, through one LOAD.
inline void expectSecondUpdaterRefused(const tsim::Device& device,
                                       const SecondUpdaterMoment& moment,
                                       const testing_support::TempDir& dir,
                                       const std::string& store) {
    SCOPED_TRACE(moment.what);
    const std::string first = writeBird(dir, "first.bird", birdwriter::MakeFirmware(recipe(true)));
    birdwriter::FirmwareRecipe other = recipe(true);
    other.build = kNewBuild + 1;
    other.version = "2.15.2";
    const std::string second = writeBird(dir, "second.bird", birdwriter::MakeFirmware(other));
    const std::string otherStore = dir.file("other-store");
    mkdir(otherStore.c_str(), 0755);

    UpdateRun run;
    std::thread firstRun([&] { update(run, store, kSerial, first); });
    const bool reached = testing_support::waitUntil([&] { return moment.reached(device); }, 20000);
    testing_support::RunResult r;
    if (reached) {
        const uint32_t loadsBefore = device.requests(tsim::Step::Load);
        r = testing_support::runUpdater({"-U", "-d", "40F5849A", "-f", second, "-i", otherStore});
        EXPECT_EQ(device.requests(tsim::Step::Load), loadsBefore) << "the second sent LOAD";
    }
    firstRun.join();
    ASSERT_TRUE(reached) << "the first update never got there";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string refusal = "Device [40F5849A] is being updated by another updater (pid " +
                                std::to_string(getpid()) + ")";
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    EXPECT_EQ(device.requests(tsim::Step::Load), 1u);
    expectFlashHolds(device, 2, first, kSerial);
    expectNewIdentity(device, 2);
}

}  // namespace updatetest

#endif
