// The digest of a stored build with the real updater and the local update
// server, no device needed: -G records it beside the file in sha256sum's
// format, -L shows each stored build's state, -C prints a file's SHA-256.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "BuildDigest.h"
#include "server_test_support.h"

using namespace server_testing;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const char* const kSha256sum = "/usr/bin/sha256sum";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string DigestOf(const std::string& bytes) {
    return BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::set<std::string> Entries(const std::string& dir) {
    return testing_support::dirEntries(dir);
}

class DigestStore : public ::testing::Test {
   protected:
    DigestStore()
        : tree({{1200, "2.10.1"}, {1300, "2.11.0"}, {1400, "2.12.0"}}), server(tree.path()) {}

    RunResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"-u", server.url(), "-i", store.path()});
        return runUpdater(args);
    }
    std::string DeviceDir() const { return store.path() + "/updater/" + kSerialText; }
    std::string Stored(uint32_t build) const {
        return DeviceDir() + "/" + std::to_string(build) + ".bird";
    }

    ServedTree tree;
    LocalServer server;
    TempDir store;
};

// The digest is of the file as served, in the line sha256sum writes, and
// sha256sum -c in the store folder accepts it. Nothing else is left behind.
TEST_F(DigestStore, GetRecordsADigestSha256sumAccepts) {
    const RunResult r = Run({"-G", "-d", kSerialText});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(Stored(1400) + ".sha256"),
              DigestOf(readFile(tree.BirdPath(1400))) + "  1400.bird\n");
    EXPECT_EQ(Entries(DeviceDir()),
              (std::set<std::string>{".settings", "1400.bird", "1400.bird.sha256"}));

    if (access(kSha256sum, X_OK) != 0) GTEST_SKIP() << "no sha256sum";
    RunOptions inStore;
    inStore.workingDirectory = DeviceDir();
    const RunResult check = runProgram({kSha256sum, "-c", "1400.bird.sha256"}, inStore);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "1400.bird: OK\n");
}

// A download that fails its check leaves neither the file nor a digest.
TEST_F(DigestStore, FailedGetLeavesNoDigest) {
    writeFile(tree.BirdPath(1400), "bird\x01\x01 not a body");
    const RunResult r = Run({"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Entries(DeviceDir()), (std::set<std::string>{".settings"}));
}

// -L: recorded and matching, not recorded (an older store), and changed,
// the last marked; digest files are not listed as builds.
TEST_F(DigestStore, LocalListShowsEachBuildsDigestState) {
    for (const char* build : {"1200", "1300", "1400"})
        ASSERT_EQ(Run({"-G", "-d", kSerialText, "-b", build}).status, 0) << build;
    ASSERT_EQ(unlink((Stored(1300) + ".sha256").c_str()), 0);
    writeFile(Stored(1400), BirdBytes(1400, "2.12.0", 0x1234));  // sound, but another file
    writeFile(DeviceDir() + "/notes.txt", "not firmware");

    const RunResult r = Run({"-L", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        Contains(r.out,
                 "Build          \tVersion        \tSHA-256                       \tSignature\n"
                 "1400           \t2.12.0         \t*** CHANGED since recorded ***\tunsigned\n"
                 "1300           \t2.11.0         \tnot recorded                  \tunsigned\n"
                 "1200           \t2.10.1         \trecorded, matches             \tunsigned\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "notes.txt      \t               \n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "sha256\t")) << r.out;
    EXPECT_FALSE(Contains(r.out, "1400.bird.sha256")) << r.out;
    // Listing records nothing: only an update records a missing digest.
    EXPECT_NE(access((Stored(1300) + ".sha256").c_str(), F_OK), 0);
}

// -C prints the same digest as sha256sum, for a sound file and for one
// that is not.
TEST_F(DigestStore, CheckPrintsTheFilesSha256) {
    TempDir dir;
    const std::string sound = dir.file("fw.bird");
    const std::string broken = dir.file("broken.bird");
    writeFile(sound, BirdBytes(1200, "2.10.1"));
    writeFile(broken, "bird\x01\x01 not a body");
    for (const std::string& path : {sound, broken}) {
        const RunResult r = runUpdater({"-C", "-f", path, "-i", store.path()});
        EXPECT_TRUE(Contains(r.out, "SHA-256:       " + DigestOf(readFile(path)) + "\n")) << r.out;
        if (access(kSha256sum, X_OK) == 0) {
            const RunResult sum = runProgram({kSha256sum, path});
            EXPECT_TRUE(Contains(r.out, "SHA-256:       " + sum.out.substr(0, 64) + "\n"));
        }
    }
}

}  // namespace
