// The Updater's firmware acquisition operations against the local update
// server, with a display that records what they show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "KeyValueStore.h"
#include "RecordingDisplay.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aDirectory.h"
#include "server_test_support.h"

using namespace server_testing;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Compared without printing: the files are binary and long.
bool SameFile(const std::string& a, const std::string& b) {
    const std::string x = readFile(a), y = readFile(b);
    return !x.empty() && x == y;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Acquisition : public ::testing::Test {
   protected:
    Acquisition() : tree({{1200, "2.10.1"}, {1300, "2.9.0"}}), server(tree.path()) {}

    Updater& updater() {
        if (!made) made = std::make_unique<Updater>(server.url(), store_dir(), display);
        return *made;
    }
    std::string store_dir() const { return store.path() + "/updater"; }
    std::string device_dir() const { return store_dir() + "/" + kSerialText; }
    std::string settings_text() const { return readFile(device_dir() + "/.settings"); }
    std::vector<std::string> ops() {
        std::vector<std::string> result;
        for (const std::string& q : server.queries()) {
            std::smatch m;
            result.push_back(std::regex_search(q, m, std::regex("op=([a-z_]+)")) ? m[1].str() : "");
        }
        return result;
    }

    ServedTree tree;
    LocalServer server;
    TempDir store;
    RecordingDisplay display;
    std::unique_ptr<Updater> made;
};

TEST_F(Acquisition, DownloadsTheNewestBuildByteForByte) {
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 1300u);
    EXPECT_TRUE(SameFile(device_dir() + "/1300.bird", tree.BirdPath(1300)));
    EXPECT_TRUE(display.errors.empty()) << display.errors[0];
    const std::string stored = device_dir() + "/1300.bird";
    EXPECT_EQ(
        display.info,
        (std::vector<std::string>{
            "Retrieving build 1300", "Validating build 1300 with server", "Build 1300 is valid",
            "Stored build 1300 as " + stored + ", " +
                std::to_string(testing_support::readFile(stored).size()) + " bytes"}));
    EXPECT_EQ(ops(), (std::vector<std::string>{"hi", "qu", "builds", "bird"}));

    KeyValueStore settings((device_dir() + "/.settings").c_str());
    EXPECT_STREQ(settings["LATEST_DOWNLOAD"], "1300.bird");
    ASSERT_NE(settings["LAST_DOWNLOAD_DATE"], nullptr);
    EXPECT_TRUE(std::regex_match(settings["LAST_DOWNLOAD_DATE"],
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << settings["LAST_DOWNLOAD_DATE"];
    // Nothing but the build and the settings in the device's directory.
    std::vector<UpdaterStoreItem> items;
    UpdaterStore(store_dir()).FindLocalBuilds(kSerial, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "1300.bird");
}

TEST_F(Acquisition, DownloadsAGivenBuildAndPassesNoCal) {
    EXPECT_EQ(updater().Download_Firmware(kSerial, "1200", false, true), 1200u);
    EXPECT_TRUE(SameFile(device_dir() + "/1200.bird", tree.BirdPath(1200)));
    EXPECT_NE(server.queries().back().find("bld=1200&"), std::string::npos);
    EXPECT_NE(server.queries().back().find("no_cal=true&"), std::string::npos);
}

TEST_F(Acquisition, UnlistedBuildIsRefusedUnlessOverridden) {
    EXPECT_EQ(updater().Download_Firmware(kSerial, "1234", false, false), 0u);
    EXPECT_TRUE(display.HasInfo("Validating build 1234 with server"));
    EXPECT_EQ(display.errors, (std::vector<std::string>{"No valid build 1234"}));
    EXPECT_FALSE(Exists(device_dir() + "/1234.bird"));
    EXPECT_EQ(settings_text().find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_EQ(ops(), (std::vector<std::string>{"hi", "qu", "builds"}));

    // With override the check is skipped and the server is asked for it.
    writeFile(tree.DeviceDir() + "/1234.bird", BirdBytes(1234, "3.0.0"));
    display.errors.clear();
    EXPECT_EQ(updater().Download_Firmware(kSerial, "1234", true, false), 1234u);
    EXPECT_TRUE(display.HasInfo("Override specified, skipping validation of build 1234"));
    EXPECT_TRUE(display.errors.empty());
    EXPECT_TRUE(SameFile(device_dir() + "/1234.bird", tree.DeviceDir() + "/1234.bird"));
    EXPECT_EQ(ops().back(), "bird");
    EXPECT_EQ(ops()[ops().size() - 2], "qu");
}

TEST_F(Acquisition, BuildTextIsReadByItsLeadingDigits) {
    struct Case {
        const char* text;
        uint32_t result;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"12x", 0, "No valid build 12"},  // read as 12, which the server does not list
        {"1200abc", 1200, nullptr},
        {"x12", 0, "Build number 'x12' must be an number"},
        {"-5", 0, "Build number '-5' must be an number"},
        {"4294967296", 0, "Build number '4294967296' must be an number"},
    };
    for (const Case& c : cases) {
        display.errors.clear();
        EXPECT_EQ(updater().Download_Firmware(kSerial, c.text, false, false), c.result) << c.text;
        if (c.error)
            EXPECT_EQ(display.errors, std::vector<std::string>{c.error}) << c.text;
        else
            EXPECT_TRUE(display.errors.empty()) << c.text;
    }
}

TEST_F(Acquisition, FailuresBeforeTheDownloadWriteNothing) {
    struct Case {
        const char* what;
        uint32_t serial;
        updateserver::Misbehaviour m;
        std::string error;
    };
    auto with = [](auto change) {
        updateserver::Misbehaviour m;
        change(m);
        return m;
    };
    const std::vector<Case> cases = {
        {"serial 0", 0, {}, "Serial Number must be non-zero"},
        {"server says OK", kSerial, with([](auto& m) { m.first_line = "OK"; }),
         "Server request failed for " + server.url() + ": the server refused the request: OK"},
        {"no build information", kSerial, with([](auto& m) { m.status = 500, m.only_op = "qu"; }),
         "No build information for device"},
        {"newest build not a number", kSerial,
         with([](auto& m) { m.use_body = true, m.body = "ok\nlatest\nFW\n", m.only_op = "qu"; }),
         "No build information for device"},
    };
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        display.errors.clear();
        EXPECT_EQ(updater().Download_Firmware(c.serial, "", false, false), 0u) << c.what;
        EXPECT_EQ(display.errors, std::vector<std::string>{c.error}) << c.what;
        const std::vector<std::string> asked = ops();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "bird"), 0) << c.what;
        EXPECT_EQ(settings_text().find("LATEST_DOWNLOAD"), std::string::npos) << c.what;
    }
}

// What the server sends for the build does not become a file unless it is
// a loadable BIRD file; a good file already in the store stays as it was.
TEST_F(Acquisition, BadDownloadsNeverReplaceAStoredBuild) {
    ASSERT_EQ(updater().Download_Firmware(kSerial, "1300", false, false), 1300u);
    const std::string good = readFile(device_dir() + "/1300.bird");
    ASSERT_FALSE(good.empty());
    // Without its digest the stored copy vouches for nothing, so each -G
    // below asks the server again.
    ASSERT_EQ(remove((device_dir() + "/1300.bird.sha256").c_str()), 0);
    const std::string settings_before = settings_text();

    struct Case {
        const char* what;
        updateserver::Misbehaviour m;
        const char* served;  // replaces the served file when set
        std::vector<std::string> errors;
    };
    auto with = [](auto change) {
        updateserver::Misbehaviour m;
        change(m);
        return m;
    };
    const std::vector<Case> cases = {
        {"empty BIRD line",
         with([](auto& m) { m.empty_bird = true; }),
         nullptr,
         {"Failed to retrieve a valid BIRD file"}},
        {"refused download",
         with([](auto& m) { m.status = 503, m.only_op = "bird"; }),
         nullptr,
         {"Download failed: the server answered with HTTP status 503"}},
        {"redirected download",
         with([](auto& m) { m.status = 302, m.only_op = "bird"; }),
         nullptr,
         {"Download failed: the server redirected the request (HTTP status 302), which is not "
          "followed"}},
        {"endless body",
         with([](auto& m) { m.endless_body = true, m.only_op = "bird"; }),
         nullptr,
         {"Download failed: the reply passed " +
          std::to_string(UpdateServerRequest::kBirdReplyBytes) +
          " bytes, more than any sound reply can be"}},
        {"trickled body",
         with([](auto& m) { m.trickle_ms = 200, m.only_op = "bird"; }),
         nullptr,
         {"Download failed: the transfer stalled: slower than 1024 bytes/s for 1 s"}},
        {"not base64",
         with([](auto& m) { m.bad_base64 = true; }),
         nullptr,
         {"Failed to retrieve a valid BIRD file: the reply does not decode"}},
        {"not a BIRD file",
         {},
         "just some text that is no firmware",
         {"Build 1300 from the server is not a valid BIRD file"}},
        {"BIRD header, broken body",
         {},
         "bird\x01\x01 this does not inflate",
         {"Build 1300 from the server is not a valid BIRD file"}},
    };
    const std::string served_original = readFile(tree.BirdPath(1300));
    // A trickle is cut after a second, not half a minute.
    const HTTPRequest::Limits saved = HTTPRequest::limits;
    HTTPRequest::limits.low_speed_time_s = 1;
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        writeFile(tree.BirdPath(1300), c.served ? std::string(c.served) : served_original);
        display.errors.clear();
        EXPECT_EQ(updater().Download_Firmware(kSerial, "1300", false, false), 0u) << c.what;
        EXPECT_EQ(display.errors, c.errors) << c.what;
        EXPECT_TRUE(readFile(device_dir() + "/1300.bird") == good) << c.what;
        EXPECT_EQ(settings_text(), settings_before) << c.what;
        EXPECT_EQ(testing_support::temporaryFiles(device_dir()), std::set<std::string>{}) << c.what;
    }
    HTTPRequest::limits = saved;
}

// A write that fails part way (a file-size limit, as a full disk does)
// names the file and the system's reason, and leaves nothing behind.
TEST_F(Acquisition, FailedWriteIsAnErrorAndLeavesTheSettings) {
    ASSERT_EQ(updater().Download_Firmware(kSerial, "1200", false, false), 1200u);
    const std::string settings_before = settings_text();
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit old = {}, limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    limit = old;
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const uint32_t got = updater().Download_Firmware(kSerial, "1300", false, false);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        display.errors[0], std::regex("Cannot write " + device_dir() +
                                      "/\\.1300\\.bird\\.[A-Za-z0-9]{12}\\.part: File too large")))
        << display.errors[0];
    EXPECT_FALSE(Exists(device_dir() + "/1300.bird"));
    EXPECT_EQ(settings_text(), settings_before);
    EXPECT_EQ(testing_support::temporaryFiles(device_dir()), std::set<std::string>{});
}

TEST_F(Acquisition, CrLfAndEmptyLinesDownloadToo) {
    for (const bool crlf : {true, false}) {
        updateserver::Misbehaviour m;
        m.crlf = crlf;
        m.empty_lines = !crlf;
        server->SetMisbehaviour(m);
        remove((device_dir() + "/1300.bird").c_str());
        EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 1300u) << crlf;
        EXPECT_TRUE(SameFile(device_dir() + "/1300.bird", tree.BirdPath(1300))) << crlf;
    }
}

// The spinner keeps turning while the request is outstanding: the server
// holds the reply until the display has been updated several times.
TEST_F(Acquisition, SpinnerTurnsWhileTheDownloadRuns) {
    std::mutex mutex;
    std::condition_variable turned;
    int active_spins = 0;
    display.on_spinner = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++active_spins;
        turned.notify_all();
    };
    bool held = false;
    server->SetRequestHook([&](const std::string& op) {
        if (op != "bird") return;
        std::unique_lock<std::mutex> lock(mutex);
        held = turned.wait_for(lock, std::chrono::seconds(20), [&] { return active_spins >= 5; });
    });
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 1300u);
    server->SetRequestHook(nullptr);
    EXPECT_TRUE(held) << "the spinner did not turn while the reply was held";

    std::lock_guard<std::mutex> lock(display.mutex);
    ASSERT_GE(display.spins.size(), 6u);
    for (size_t i = 0; i + 1 < display.spins.size(); ++i) {
        EXPECT_TRUE(display.spins[i].active) << i;
        EXPECT_EQ(display.spins[i].label, "Downloading") << i;
    }
    EXPECT_FALSE(display.spins.back().active);
    EXPECT_EQ(display.spins.back().label, "Downloading");
}

TEST_F(Acquisition, DownloadFromAFingerprint) {
    writeFile(tree.path() + "/recovery.txt", "00000001 00000002 00000003 00000004 40F5849A 1200\n");
    Fingerprint known;
    known.word[0] = 1, known.word[1] = 2, known.word[2] = 3, known.word[3] = 4;
    EXPECT_EQ(updater().Download_Firmware(known, "", false), 1200u);
    EXPECT_TRUE(SameFile(device_dir() + "/1200.bird", tree.BirdPath(1200)));
    // A build given by the caller wins over the server's.
    EXPECT_EQ(updater().Download_Firmware(known, "1300", false), 1300u);

    Fingerprint unknown;
    EXPECT_EQ(updater().Download_Firmware(unknown, "", false), 0u);
    EXPECT_EQ(display.errors,
              std::vector<std::string>{
                  "Failed to retrieve recovery information from Quorvane update server: the "
                  "server refused the request: error: unknown fingerprint"});
}

TEST_F(Acquisition, BuildListAndToken) {
    EXPECT_EQ(updater().Get_BuildList(kSerial), (BuildMap{{"1200", "2.10.1"}, {"1300", "2.9.0"}}));
    EXPECT_EQ(updater().Get_JWT(kSerial), updateserver::DefaultToken(kSerial));
    EXPECT_TRUE(display.errors.empty());

    struct Case {
        updateserver::Misbehaviour m;
        std::string list_error, jwt_error;
    };
    updateserver::Misbehaviour refused;
    refused.first_line = "OK";
    updateserver::Misbehaviour broken_list;
    broken_list.status = 500;
    broken_list.only_op = "builds";
    updateserver::Misbehaviour broken_jwt;
    broken_jwt.use_body = true;
    broken_jwt.body = "ok\naa.bb.c\n";
    broken_jwt.only_op = "ent_jwt";
    const std::vector<Case> cases = {
        {refused,
         "Server request failed for " + server.url() + ": the server refused the request: OK",
         "Server request failed for " + server.url() + ": the server refused the request: OK"},
        {broken_list,
         "Failed to retrieve builds for 40F5849A: the server answered with HTTP status 500", ""},
        {broken_jwt, "", "Failed to retrieve jwt for 40F5849A: the reply holds no token"},
    };
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        display.errors.clear();
        const BuildMap builds = updater().Get_BuildList(kSerial);
        EXPECT_EQ(builds.empty(), !c.list_error.empty());
        const std::string token = updater().Get_JWT(kSerial);
        EXPECT_EQ(token.empty(), !c.jwt_error.empty());
        std::vector<std::string> expected;
        if (!c.list_error.empty()) expected.push_back(c.list_error);
        if (!c.jwt_error.empty()) expected.push_back(c.jwt_error);
        EXPECT_EQ(display.errors, expected);
    }
}

// The form main uses tells a failed request from a server without builds;
// a stalled server is a failure like any other once the limits expire.
TEST_F(Acquisition, BuildListFailureIsToldFromNoBuilds) {
    BuildMap builds{{"stale", "x"}};
    EXPECT_TRUE(updater().Get_BuildList(0x1A2B3C4D, builds));
    EXPECT_TRUE(builds.empty());

    updateserver::Misbehaviour stall;
    stall.delay_ms = 3000;
    stall.only_op = "builds";
    server->SetMisbehaviour(stall);
    const HTTPRequest::Limits saved = HTTPRequest::limits;
    HTTPRequest::limits.low_speed_time_s = 1;
    builds = {{"stale", "x"}};
    const bool answered = updater().Get_BuildList(kSerial, builds);
    HTTPRequest::limits = saved;
    EXPECT_FALSE(answered);
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(display.errors,
              std::vector<std::string>{
                  "Failed to retrieve builds for 40F5849A: no answer within the time-out (1 s)"});
}

TEST_F(Acquisition, LocalListShowsEveryEntryAndNeverTrustsAFile) {
    ASSERT_EQ(aDirectory_Ensure(device_dir().c_str(), 0755), aErrNone);
    writeFile(device_dir() + "/1200.bird", BirdBytes(1200, "2.1.3"));
    writeFile(device_dir() + "/notes.txt", "not firmware");
    writeFile(device_dir() + "/1300.bird", "bird\x01\x01 body that does not inflate");
    writeFile(device_dir() + "/1400.bird", "");
    birdwriter::BirdWriter no_info;
    no_info.AddFirmware(0, birdwriter::PatternImage(64, 1));
    ASSERT_TRUE(no_info.WriteTo(device_dir() + "/1500.bird"));

    EXPECT_EQ(
        updater().Get_BuildListLocal(kSerial),
        (BuildMap{{"1200", "2.1.3"}, {"1300", ""}, {"1400", ""}, {"1500", ""}, {"notes.txt", ""}}));
    EXPECT_TRUE(updater().Get_BuildListLocal(0x1234).empty());
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(Acquisition, StoreThatCannotBeMadeIsReported) {
    writeFile(store_dir(), "a file where the store should be");
    EXPECT_TRUE(updater().Get_BuildListLocal(kSerial).empty());
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], "Cannot use the store directory " + store_dir() +
                                     ": it exists and is not a directory");
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(display.errors.back(), display.errors[0]);
}

TEST_F(Acquisition, LoadBirdFromPathStoreOrServer) {
    // Not in the store, no download allowed.
    try {
        updater().load_bird("Updating", "", kSerial, 1200, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
    EXPECT_TRUE(display.HasInfo("Updating firmware with build: 1200"));
    EXPECT_EQ(ops(), std::vector<std::string>{});

    // Downloaded on demand.
    BirdFile fetched = updater().load_bird("Recovering", "", kSerial, 1200, true);
    EXPECT_EQ(fetched.GetVersion(), "2.10.1");
    EXPECT_TRUE(display.HasInfo("Downloading firmware build 1200"));
    EXPECT_EQ(ops().back(), "bird");

    // From the store without asking the server again.
    const size_t asked = server.queries().size();
    EXPECT_EQ(updater().load_bird("Updating", "", kSerial, 1200, false).GetVersion(), "2.10.1");
    EXPECT_EQ(server.queries().size(), asked);

    // A named file.
    const std::string path = tree.BirdPath(1300);
    EXPECT_EQ(updater().load_bird("Updating", path, kSerial, 0, false).GetVersion(), "2.9.0");
    EXPECT_TRUE(display.HasInfo("Updating from Birdfile: " + path));

    // A build the server does not have either: the second read throws.
    EXPECT_THROW(updater().load_bird("Recovering", "", kSerial, 999, true), std::runtime_error);
}

}  // namespace

// -G run again asks the server what the build is but does not fetch a
// build it holds with a matching digest; a stored copy that no longer
// matches is fetched again. A dry run fetches nothing and stores nothing.
TEST_F(Acquisition, GetAgainKeepsAStoredBuildThatMatchesItsDigest) {
    const std::vector<std::string> get = {"-G",         "-d", kSerialText, "-i",
                                          store.path(), "-u", server.url()};
    auto bird_requests = [this] {
        const std::vector<std::string> asked = ops();
        return std::count(asked.begin(), asked.end(), "bird");
    };
    std::vector<std::string> plan = get;
    plan.push_back("--dry-run");
    const testing_support::RunResult planned = testing_support::runUpdater(plan);
    EXPECT_EQ(planned.status, 0) << planned.out << planned.err;
    EXPECT_NE(planned.out.find("Would download build 1300 of " + std::string(kSerialText)),
              std::string::npos)
        << planned.out;
    EXPECT_EQ(bird_requests(), 0);
    EXPECT_FALSE(Exists(device_dir())) << "the dry run made the device's entry";

    const testing_support::RunResult first = testing_support::runUpdater(get);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(bird_requests(), 1);
    const std::string settings_after_first = settings_text();

    const testing_support::RunResult second = testing_support::runUpdater(get);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Build 1300 of " + std::string(kSerialText) + " is already stored"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(bird_requests(), 1) << "the stored build was downloaded again";
    EXPECT_EQ(settings_text(), settings_after_first);
    const testing_support::RunResult planned_again = testing_support::runUpdater(plan);
    EXPECT_NE(planned_again.out.find("is already stored"), std::string::npos) << planned_again.out;

    // A changed byte: the digest no longer matches, so the build is
    // fetched again and the good copy takes its place.
    std::string changed = readFile(device_dir() + "/1300.bird");
    changed[changed.size() / 2] ^= 0x5A;
    writeFile(device_dir() + "/1300.bird", changed);
    const testing_support::RunResult planned_changed = testing_support::runUpdater(plan);
    EXPECT_NE(planned_changed.out.find("Would download build 1300 of " + std::string(kSerialText) +
                                       " again: the stored copy fails its digest check"),
              std::string::npos)
        << planned_changed.out;
    EXPECT_EQ(bird_requests(), 1);
    const testing_support::RunResult third = testing_support::runUpdater(get);
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_EQ(bird_requests(), 2);
    EXPECT_TRUE(SameFile(device_dir() + "/1300.bird", tree.BirdPath(1300)));
}
