// -U failures that need no device: the choice of a build and the files
// that must never reach one. Each failure exits 1 with exactly one error
// line, and none of them gets as far as looking for the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BirdWriter.h"
#include "UpdaterStore.h"
#include "tests_support.h"

using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// Each test runs the updater on a scratch directory and judges it by its exit status and error
// output. In the fixture, update() joins the common arguments with those of the test and runs the
// program, and expectOneError() checks what came back. Files and store entries are laid down
// before the run that should meet them. The directory lives as long as the fixture, so a second
// run in the same test sees what was left there. The recovery test calls the program directly,
// because it names no device.
const char* const kSerialText = "40F5849A";
constexpr uint32_t kSerial = 0x40F5849A;
// A loopback address, so a question about newer builds stays on this machine.
const char* const kNoServer = "http://127.0.0.1:9/cgi/u";

// Empty pieces are dropped and a last line without a newline still counts: "a\n\nb" gives "a" and
// "b". A blank line in the output is therefore not taken for a second error.
std::vector<std::string> sLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class UpdateCli : public ::testing::Test {
   protected:
    RunResult update(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-U",       "-d", kSerialText, "-i",
                                         dir.path(), "-u", kNoServer};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing_support::runUpdater(args);
    }
    void expectOneError(const RunResult& r, const std::string& error) {
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = sLines(r.err);
        // Stops here on a wrong count, since lines[0] does not exist when the output is empty.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0], error);
        EXPECT_EQ(r.err.find("Failed to connect"), std::string::npos)
            << "the device was looked for";
    }
    // Opens the store in the updater directory below the one passed with -i. The store object is
    // gone on return; tests go on through the returned item alone.
    UpdaterStoreItem entry() {
        UpdaterStore store(dir.file("updater"));
        return store.AddDevice(kSerial);
    }
    TempDir dir;
};

}  // namespace

TEST_F(UpdateCli, NoBuildAnywhere) {
    expectOneError(update({}), "Could not find valid build for this device.");
    // A device entry with nothing recorded changes nothing.
    entry();
    expectOneError(update({}), "Could not find valid build for this device.");
}

TEST_F(UpdateCli, OnlyStoredBirdFilesNamedByTheirBuildCountAsBuilds) {
    // "2000_test.bird" (a path once given with -f) is no build 2000, a
    // "2100.bird" without a BIRD header (a download that stopped) is no
    // build 2100, and names in the settings choose nothing.
    UpdaterStoreItem item = entry();
    // A sound file, so that its name alone keeps it from counting as a build.
    const birdwriter::Bytes file = birdwriter::MakeFirmware({}).File();
    ASSERT_EQ(item.WriteFile("2000_test.bird", file.data(), file.size()), aErrNone);
    // The reverse case: the name is a build number, but the content ends one byte before the
    // "bird" mark is complete.
    const uint8_t partial[3] = {'b', 'i', 'r'};
    ASSERT_EQ(item.WriteFile("2100.bird", partial, sizeof(partial)), aErrNone);
    item.settings.Add("LATEST_TRANSFER", "2000_test.bird");
    item.settings.Add("LATEST_DOWNLOAD", "/tmp/2000.bird");
    item.settings.Save();
    expectOneError(update({}), "Could not find valid build for this device.");
}

TEST_F(UpdateCli, UnwritableFilesAreRefusedEvenWithOverride) {
    birdwriter::FileFaults leftover;
    leftover.leftover = birdwriter::Bytes(3, 0);
    birdwriter::FileFaults cut;
    cut.truncateBody = 10;
    // Firmware and info without a loader; noFirmware below is the opposite. Each lacks just one
    // part, so the message can only be about that part.
    birdwriter::BirdWriter noLoader;
    noLoader.AddFirmware(0, birdwriter::PatternImage(512, 1))
        .AddInfo({1, "1.0.0", kSerial, "TS-Switch2"});
    birdwriter::BirdWriter noFirmware;
    noFirmware.AddLoader(0x10000000, birdwriter::PatternImage(512, 1))
        .AddInfo({1, "1.0.0", kSerial, "TS-Switch2"});
    // The faults are arguments of File(), so both damaged files come from this one sound content.
    const birdwriter::BirdWriter good = birdwriter::MakeFirmware({});
    const struct {
        const char* name;
        birdwriter::Bytes file;
        const char* why;
    } cases[] = {
        {"leftover.bird", good.File(leftover), "its blocks are damaged"},
        {"cut.bird", good.File(cut), "its blocks are damaged"},
        {"noloader.bird", noLoader.File(), "it holds no loader blocks"},
        {"nofirmware.bird", noFirmware.File(), "it holds no firmware blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Copying by iterators keeps zero bytes, which would end a string made from a plain char
        // pointer.
        testing_support::writeFile(path, std::string(c.file.begin(), c.file.end()));
        // The override must make no difference: cut.bird ends with "its blocks are damaged" both
        // times.
        for (bool override : {true, false}) {
            std::vector<std::string> extra = {"-f", path};
            if (override) extra.push_back("-OVERRIDE");
            expectOneError(update(extra),
                           std::string("Bird file cannot be written to a device: ") + c.why);
        }
    }
}

TEST_F(UpdateCli, FailuresNameTheirCause) {
    const std::string damaged = dir.file("damaged.bird");
    // Starts like a BIRD file but goes on with text instead of compressed data, so loading gets as
    // far as the body and fails there.
    testing_support::writeFile(damaged, std::string("bird\x01\x01not a zlib stream", 22));
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string error;
    } cases[] = {
        {"damaged file",
         {"-f", damaged},
         "Failed to load bird file: BIRD file " + damaged +
             " is not sound: its body does not inflate (damaged or truncated)"},
        {"missing file",
         {"-f", dir.file("absent.bird")},
         "Failed to load bird file: Cannot read BIRD file " + dir.file("absent.bird") +
             ": No such file or directory"},
        {"build not stored", {"-b", "1200"}, "Failed to load bird file: build 1200 is not stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOneError(update(c.extra), c.error);
    }
}

// Compares the whole of stderr with its final newline, so nothing may stand before or after the
// message.
TEST_F(UpdateCli, RecoveryWithoutAPortSaysSoAndAMissingPortIsNamed) {
    const RunResult none =
        testing_support::runUpdater({"-U", "-t", "RECOVER", "-i", dir.path(), "-u", kNoServer});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "Recovery needs the port of the boot ROM: add -s PORT (a serial port, or USB for an "
              "i.MX board)\n");
    // Only the name is made, never the file, so opening the port must fail.
    const std::string port = dir.file("ttyNONE");
    for (const char* command : {"-N", "-U"}) {
        std::vector<std::string> args = {command, "-s", port, "-i", dir.path(), "-u", kNoServer};
        // The arguments become -U -t RECOVER -s and the port, while -N goes without a type. The
        // std::string matters: == on two char pointers would compare addresses.
        if (std::string(command) == "-U") args.insert(args.begin() + 1, {"-t", "RECOVER"});
        const RunResult r = testing_support::runUpdater(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err, "Cannot open serial port " + port + ": No such file or directory\n")
            << command;
    }
}
