// The writer is what the simulators and the local server rely on: the
// marker, the serial places and the command-line tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "tests_support.h"

using namespace birdwriter;
using testing_support::runProgram;
using testing_support::TempDir;

// Checks the writer by feeding what it makes back to the reading side. The first two tests work in
// memory: a marker is put into a patterned image and searched for again, and scrambled bytes are
// descrambled with the same key. The last one runs the command-line tool as a separate process and
// opens its output through BirdFile, so it needs BIRD_WRITER_BIN in the environment and is skipped
// without it.
TEST(BirdWriter, MarkerIsFoundOnlyWhenIntact) {
    ImageMarker m;
    m.build = 4321;
    ASSERT_TRUE(ParseVersion("2.15.3", m.major, m.minor, m.patch));
    m.version = "2.15.3";
    m.model = "USBHub3c";
    m.serial = 0xABCD;
    Bytes image = PatternImage(1000, 1);
    PutMarker(image, 333, m);
    auto found = FindMarker(image.data(), image.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->build, 4321u);
    EXPECT_EQ(found->major, 2);
    EXPECT_EQ(found->minor, 15);
    EXPECT_EQ(found->patch, 3);
    EXPECT_EQ(found->version, "2.15.3");
    EXPECT_EQ(found->model, "USBHub3c");
    EXPECT_EQ(found->serial, 0xABCDu);

    // The length given ends one byte before the marker does, so a marker cut off by the end of the
    // image must not be reported.
    EXPECT_FALSE(FindMarker(image.data(), 333 + kMarkerSize - 1).has_value());
    // One flipped bit inside the marker, 20 bytes from its start, is enough for the search to
    // reject it.
    image[333 + 20] ^= 1;
    EXPECT_FALSE(FindMarker(image.data(), image.size()).has_value());

    uint8_t a, b, c;
    // All three parts are required, nothing may follow them, and each must fit a uint8_t, so 256
    // is refused.
    EXPECT_FALSE(ParseVersion("2.15", a, b, c));
    EXPECT_FALSE(ParseVersion("2.15.3x", a, b, c));
    EXPECT_FALSE(ParseVersion("2.256.3", a, b, c));
}

TEST(BirdWriter, ScrambleAndDescrambleAreInverse) {
    const Key key = {1, 2, 3, 4};
    const Bytes plain = PatternImage(100, 3);
    // Without this check, a pair of functions that left the bytes unchanged would pass the round
    // trip below.
    EXPECT_NE(Scramble(plain, key), plain);
    EXPECT_EQ(Descramble(Scramble(plain, key), key), plain);
}

TEST(BirdWriter, CommandLineToolMakesGoodAndBrokenFiles) {
    const char* tool = getenv("BIRD_WRITER_BIN");
    if (!tool) GTEST_SKIP() << "BIRD_WRITER_BIN not set (run through ctest)";
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool verifies;
        bool loads;
        size_t blocks;
        const char* version;
    } cases[] = {
        {"standard",
         {"--build", "1300", "--version", "2.12.2", "--model", "Hub"},
         true,
         true,
         3,
         "2.12.2"},
        {"generic", {"--generic", "--loader-entry", "0x20000400"}, true, true, 5, "1.0.0"},
        {"old version bytes", {"--file-version", "0100"}, false, true, 3, "1.0.0"},
        {"count mismatch", {"--declared-blocks", "9"}, true, true, 3, "1.0.0"},
        {"custom blocks",
         {"--loader", "0x100:random:64", "--firmware", "0:fill:64:0x5A", "--marker", "--raw",
          "7:1:0102", "--no-info"},
         true,
         true,
         3,
         ""},
        {"truncated", {"--truncate-file", "12"}, true, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("f.bird");
        std::vector<std::string> argv = {tool, "-o", out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = runProgram(argv);
        ASSERT_EQ(run.status, 0) << run.err;
        // Verifying and loading are expected to differ: old version bytes fail here yet load,
        // while the truncated file passes here and then fails to load with no blocks.
        EXPECT_EQ(BirdFile::VerifyFile(out.c_str()), c.verifies);
        BirdFile bird;
        bird.path = out;
        ASSERT_EQ(bird.Load(), c.loads);
        EXPECT_EQ(bird.blocks.size(), c.blocks);
        EXPECT_EQ(bird.GetVersion(), c.version);
    }
    const auto bad = runProgram({tool, "-o", dir.file("x"), "--build", "12z"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad number for --build: '12z'"), std::string::npos);
}
