// updater -C -f FILE: the real binary reads the file the way an update
// would, shows what it holds and exits 1 with the reason when it is not fit
// to be written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "tests_support.h"

using birdwriter::BirdWriter;
using birdwriter::Bytes;
using birdwriter::FileFaults;
using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The sound file the other cases start from: three blocks holding a loader, a firmware image and
// the build information. The expected report and the block counts in the tests below depend on
// these exact sizes, addresses and values.
BirdWriter Standard() {
    BirdWriter w;
    w.AddLoader(0x10000000, birdwriter::PatternImage(512, 1))
        .AddFirmware(0x0, birdwriter::PatternImage(4096, 2))
        .AddInfo({1200, "2.10.1", 0x40F5849A, "TS-Switch2"});
    return w;
}

// A new fixture object is built for each test, so each one works in its own temporary directory
// and file names cannot clash between tests.
class BirdCheck : public ::testing::Test {
   protected:
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = dir.file(name);
        // Building the string from iterators keeps zero bytes, which a C string would cut off.
        testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    RunResult Check(const std::string& path) {
        return runUpdater({"-C", "-f", path, "-i", dir.path()});
    }
    TempDir dir;
};

TEST_F(BirdCheck, SoundFileShowsItsBlocksAndBuild) {
    const RunResult r = Check(Write("fw.bird", Standard().File()));
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole report belongs on standard output; a sound file leaves the error stream empty.
    EXPECT_EQ(r.err, "");
    // The fragments are searched one by one, so their order is not checked. The second block
    // starts at 0x20D, which is 525: 4 for the first block's position, 512 image bytes and 9 more
    // around them. The build information line is matched without its position.
    for (const char* line :
         {"3 blocks:\n",
          "  at 00000004  type 0 loader         flags 0  512 bytes to address 10000000\n",
          "  at 0000020D  type 1 firmware       flags 0  4096 bytes to address 00000000\n",
          "type 4 build info     flags 0  64 bytes\n", "Build:         1200\n",
          "Version:       2.10.1\n", "Model:         TS-Switch2\n", "Serial number: 40F5849A\n",
          "BIRD file is sound\n"})
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
}

TEST_F(BirdCheck, GenericImageShowsWhereTheSerialNumberGoes) {
    BirdWriter w;
    // The serial number 0 in the build information goes with the generic report. Both offsets are
    // absolute addresses inside the image, which runs from 0x8000 to 0x83FF.
    w.AddFirmware(0x8000, birdwriter::PatternImage(1024, 3))
        .AddSerialOffsets(0x8180, 0x8190)
        .AddInfo({77, "3.0.0", 0, "TS-Hub"});
    const RunResult r = Check(Write("generic.bird", w.File()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "type 2 serial offsets "));
    EXPECT_TRUE(
        Contains(r.out, "Serial number: generic (serial at 00008180, descriptor at 00008190)\n"))
        << r.out;
}

TEST_F(BirdCheck, FilesThatAreNotFitToWrite) {
    // The fixed seed gives the same 700 bytes in each run, so the outcome cannot change by chance.
    std::mt19937 rng(16);
    Bytes random(700);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    const Bytes sound = Standard().File();
    // Cutting the file in half keeps its start intact, so the signature check passes and the
    // damage only shows when the body is inflated.
    const Bytes truncated(sound.begin(), sound.begin() + static_cast<long>(sound.size() / 2));
    // The file still holds the three standard blocks, and only the declared count is raised to 4.
    FileFaults moreDeclared;
    moreDeclared.declaredBlocks = 4;
    // Here the blocks and their count agree, but three extra bytes remain in the body after them.
    FileFaults leftover;
    leftover.leftover = {1, 2, 3};
    // The next two files are well formed but incomplete: one has an image and no build
    // information, the other the reverse. Being readable is not enough to be fit for writing.
    BirdWriter noInfo;
    noInfo.AddFirmware(0, birdwriter::PatternImage(64, 1));
    BirdWriter noImage;
    noImage.AddInfo({5, "1.0.0", 1, "M"});

    const struct {
        std::string name;
        Bytes bytes;
        std::string reason;
    } cases[] = {
        {"random.bin", random, "no BIRD signature and format version at its start"},
        {"truncated.bird", truncated, "its body does not inflate (damaged or truncated)"},
        {"empty.bird", {}, "no BIRD signature and format version at its start"},
        {"count.bird", Standard().File(moreDeclared), "3 blocks read where it declares 4"},
        {"leftover.bird", Standard().File(leftover), "its blocks do not fill its body"},
        {"noinfo.bird", noInfo.File(), "it has no build information"},
        {"noimage.bird", noImage.File(), "it holds no loader or firmware image"},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.name, c.bytes);
        const RunResult r = Check(path);
        EXPECT_EQ(r.status, 1) << c.name;
        // The whole error stream is compared, so the reason must be the only message and the path
        // must appear as it was given.
        EXPECT_EQ(r.err, "BIRD file " + path + " is not sound: " + c.reason + "\n") << c.name;
        // A rejected file must not also get the success line on standard output.
        EXPECT_FALSE(Contains(r.out, "is sound")) << c.name;
    }
}

TEST_F(BirdCheck, MissingFileDirectoryAndMissingName) {
    // No file of this name is written, so the open itself fails and the message ends with the
    // system's own error text.
    const RunResult missing = Check(dir.file("absent.bird"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Cannot read BIRD file " + dir.file("absent.bird") + ": No such file or directory\n");

    // A directory opens like a file; its first read must not surface as an
    // unexpected failure.
    const RunResult directory = Check(dir.path());
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "Cannot read BIRD file " + dir.path() + ": Is a directory\n");

    // Check would add -f, so this run builds its own arguments to leave the file name out.
    const RunResult unnamed = runUpdater({"-C", "-i", dir.path()});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_EQ(unnamed.err, "-C must name the BIRD file to check via -f\n");
}

}  // namespace
