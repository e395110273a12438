// The digest of a stored build, end to end: the real updater downloads
// from the local update server into its store, then writes the stored build
// into a simulated module on the emulated USB bus, checking the build
// against the digest recorded at download first. Runs whole under
// umockdev's preload, like test_update_usb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BuildDigest.h"
#include "emulated_usb.h"
#include "server_test_support.h"
#include "update_sim.h"

using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace updatetest;

namespace {

const std::string kSerialText = "40F5849A";

// The build the server offers, and another sound file of the same build
// (a different image), as a replaced store file would be.
birdwriter::FirmwareRecipe Served() {
    return recipe(false);
}
birdwriter::FirmwareRecipe Replacement() {
    birdwriter::FirmwareRecipe r = recipe(false);
    r.firmwareSize = 3100;
    return r;
}

std::string Bytes(const birdwriter::FirmwareRecipe& r) {
    const birdwriter::Bytes bytes = birdwriter::MakeFirmware(r).File();
    return std::string(bytes.begin(), bytes.end());
}

std::string DigestOf(const std::string& bytes) {
    return BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

class DigestUsb : public usbtest::EmulatedUsb {
   protected:
    DigestUsb() : tree(std::vector<std::pair<uint32_t, std::string>>{}) {}

    void SetUp() override {
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        writeFile(tree.BirdPath(kNewBuild), Bytes(Served()));
        server = std::make_unique<server_testing::LocalServer>(tree.path());
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, kModel);
        c.restartDelay = tsim::Millis(50);
        ASSERT_GE(plug(c, {}, &received), 0);
        device = devices.back().get();
        before = device->status(2);
    }

    RunResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"-u", server->url(), "-i", dir.path()});
        testing_support::RunOptions options;
        options.timeoutMs = 60000;
        RunResult r = testing_support::runUpdater(args, options);
        EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
        return r;
    }
    std::string DeviceDir() const { return dir.path() + "/updater/" + kSerialText; }
    std::string Stored() const { return DeviceDir() + "/" + std::to_string(kNewBuild) + ".bird"; }

    // Nothing reached the module: no packet at all (so no loader request),
    // its flash and identity as they were.
    void ExpectUntouched() {
        EXPECT_TRUE(received.all().empty())
            << received.all().size() << " packets, the first " << received.all().front();
        for (tsim::Step step : {tsim::Step::Init, tsim::Step::Data, tsim::Step::Load,
                                tsim::Step::Prepare, tsim::Step::Write, tsim::Step::Reboot})
            EXPECT_EQ(device->requests(step), 0u) << static_cast<int>(step);
        const tsim::ModuleStatus now = device->status(2);
        EXPECT_EQ(now.flashBytesWritten, before.flashBytesWritten);
        EXPECT_EQ(now.build, before.build);
        EXPECT_EQ(device->restarts(), 0u);
    }
    void ExpectUpdatedWith(const std::string& path) {
        expectFlashHolds(*device, 2, path, kSerial);
        expectNewIdentity(*device, 2);
    }

    server_testing::ServedTree tree;
    std::unique_ptr<server_testing::LocalServer> server;
    TempDir dir;
    usbtest::ReceivedPackets received;
    tsim::Device* device = nullptr;
    tsim::ModuleStatus before;
};

// -G stores the build with its digest, and -U (the server's newest, found
// in the store) checks it and writes it.
TEST_F(DigestUsb, DownloadedBuildIsCheckedAndWritten) {
    const RunResult got = Run({"-G", "-d", kSerialText});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(readFile(Stored() + ".sha256"),
              DigestOf(Bytes(Served())) + "  " + std::to_string(kNewBuild) + ".bird\n");

    const RunResult r = Run({"-U", "-d", kSerialText});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("No digest recorded"), std::string::npos) << r.out;
    ExpectUpdatedWith(Stored());
}

// The stored file replaced by another sound BIRD file of the same build:
// refused with one message naming the file and both digests, before the
// module hears anything.
TEST_F(DigestUsb, ReplacedStoredBuildIsRefusedBeforeTheModuleIsTouched) {
    ASSERT_EQ(Run({"-G", "-d", kSerialText}).status, 0);
    writeFile(Stored(), Bytes(Replacement()));

    const RunResult r = Run({"-U", "-d", kSerialText});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Refusing to write " + Stored() + ": its SHA-256 is " +
                         DigestOf(Bytes(Replacement())) + " but its digest file records " +
                         DigestOf(Bytes(Served())) + "\n");
    ExpectUntouched();
}

// A file given with -f needs no digest and gets none; one that has a
// digest file beside it is checked against it like a stored build.
TEST_F(DigestUsb, GivenFileIsCheckedOnlyAgainstADigestBesideIt) {
    const std::string given = dir.file("fw.bird");
    writeFile(given, Bytes(Replacement()));
    writeFile(given + ".sha256", DigestOf(Bytes(Served())) + "  fw.bird\n");
    const RunResult refused = Run({"-U", "-d", kSerialText, "-f", given});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.err, "Refusing to write " + given + ": its SHA-256 is " +
                               DigestOf(Bytes(Replacement())) + " but its digest file records " +
                               DigestOf(Bytes(Served())) + "\n");
    ExpectUntouched();

    ASSERT_EQ(unlink((given + ".sha256").c_str()), 0);
    const RunResult r = Run({"-U", "-d", kSerialText, "-f", given});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("No digest recorded"), std::string::npos) << r.out;
    EXPECT_NE(access((given + ".sha256").c_str(), F_OK), 0)
        << "no digest beside the operator's file";
    expectFlashHolds(*device, 2, given, kSerial);
}

// The digest file beside a stored build, each as sha256sum -c would take
// it: a store from an older version (no digest file) updates and gains one;
// upper-case hex is a digest like any other; an empty, malformed or other
// file's digest file vouches for nothing and the build is refused.
struct DigestFileRow {
    const char* label;
    bool present;
    std::string text;  // $H: the stored file's digest, $U: the same in upper case
    bool written;
    std::string problem;  // what the refusal says of the digest file
};

void PrintTo(const DigestFileRow& c, std::ostream* os) {
    *os << c.label;
}

class DigestFileUpdate : public DigestUsb, public ::testing::WithParamInterface<DigestFileRow> {};

TEST_P(DigestFileUpdate, RefusedOrWrittenAsSha256sumWould) {
    const DigestFileRow& row = GetParam();
    // The store as an older version left it: the build and the settings of
    // its download, no digest.
    mkdir((dir.path() + "/updater").c_str(), 0755);
    mkdir(DeviceDir().c_str(), 0755);
    const std::string bytes = Bytes(Served());
    writeFile(Stored(), bytes);
    const std::string hex = DigestOf(bytes);
    std::string text = row.text;
    for (const auto& [mark, value] : {std::make_pair("$H", hex), std::make_pair("$U", Upper(hex))})
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, 2, value);
    if (row.present) writeFile(Stored() + ".sha256", text);

    const RunResult r = Run({"-U", "-d", kSerialText});
    if (row.written) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectUpdatedWith(Stored());
        if (!row.present) {
            EXPECT_NE(r.out.find("No digest recorded for " + Stored() +
                                 " (stored by an older version): recording SHA-256 " + hex + "\n"),
                      std::string::npos)
                << r.out;
        }
        const DigestCheck after = BuildDigest::Check(Stored());
        EXPECT_EQ(after.state, DigestState::Matching);
    } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "Refusing to write " + Stored() + ": its digest file " + Stored() +
                             ".sha256 " + row.problem + "\n");
        ExpectUntouched();
        EXPECT_EQ(readFile(Stored() + ".sha256"), text) << "a refused digest file stays as it is";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DigestFileUpdate,
    ::testing::Values(DigestFileRow{"missing", false, "", true, ""},
                      DigestFileRow{"upper_case", true, "$U  5678.bird\n", true, ""},
                      DigestFileRow{"empty", true, "", false, "is empty"},
                      DigestFileRow{"malformed", true, "5678.bird: OK\n", false,
                                    "has no properly formatted SHA-256 line for it"},
                      DigestFileRow{"another_file", true, "$H  1234.bird\n", false,
                                    "names another file (1234.bird)"}),
    [](const ::testing::TestParamInfo<DigestFileRow>& info) { return info.param.label; });

}  // namespace
