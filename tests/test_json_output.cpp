// --json through the real binary, for every command that needs no USB
// device: the local update server for -B, -L, -G and -J, BIRD files for -C,
// the simulated LPC boot ROM on a pty for -N and the recovery. Each run's
// standard output must be JSON Lines only (json_lines.h) with the objects
// the command reports; a failing run ends with its one message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LpcIspRom.h"
#include "PtyServer.h"
#include "json_lines.h"
#include "nxp_flash_sequence.h"
#include "server_test_support.h"
#include "tests_support.h"

using jsontest::json;
using jsontest::JsonRun;
using server_testing::kSerial;
using server_testing::kSerialText;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A file that cannot be examined gives -1, which no real size equals.
off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What `sha256sum` prints for the file: an account of the digest that is
// not the tool's own.
std::string Sha256sumOf(const std::string& path) {
    const RunResult r = testing_support::runProgram({"/usr/bin/sha256sum", path});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a failure the text returned may be empty, which the caller catches by
    // checking for 64 characters.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

class JsonCli : public ::testing::Test {
   public:
    // The three orders disagree on purpose of the listing check: by version the builds run 1200,
    // 1100, 1300, by number 1300, 1200, 1100, and as plain text "2.10.1" would sort below "2.9.0".
    // Only a comparison of versions by their numeric parts gives the expected list.
    JsonCli() : tree({{1200, "2.10.1"}, {1300, "2.9.0"}, {1100, "2.9.12"}}), server(tree.path()) {}

    // Every case gets the server and the store, even those that need neither, so a command line in
    // the table holds only what is particular to it. The arguments are taken by value because they
    // are extended here.
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        args.insert(args.end(), {"-u", server.url(), "-i", store.path()});
        RunOptions options;
        options.timeoutMs = 60000;
        const RunResult r = testing_support::runUpdater(args, options);
        EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
        return r;
    }
    // The layout the tool uses inside its store: updater, then the serial number, then the build
    // number as the file name.
    std::string StoredBuild(uint32_t build) const {
        return store.path() + "/updater/" + kSerialText + "/" + std::to_string(build) + ".bird";
    }
    // Writes a small firmware file and returns its path. The sizes, loader address, build and
    // version set here are the ones the "check a BIRD file" case expects back, so the two must
    // change together.
    std::string Bird(const std::string& name, bool generic) const {
        birdwriter::FirmwareRecipe recipe;
        recipe.build = 4321;
        recipe.version = "2.15.1";
        recipe.model = "TS-Switch2";
        // A generic file belongs to no single device: its serial is 0 and the flag is set, and the
        // check must report the serial as null.
        recipe.serial = generic ? 0 : kSerial;
        recipe.generic = generic;
        recipe.loaderAddress = 0x10000000;
        recipe.loaderSize = 700;
        recipe.firmwareSize = 3000;
        const std::string path = files.file(name);
        EXPECT_TRUE(birdwriter::MakeFirmware(recipe).WriteTo(path));
        return path;
    }

    // Filled by the first local-builds case and read by the next one, which by then has altered
    // the file.
    std::string sha256_1100;  // of build 1100 as downloaded
    // Declared before the server, since members are built in this order and the server's
    // constructor takes the tree's path. Destruction runs the other way, so the server goes first.
    server_testing::ServedTree tree;
    server_testing::LocalServer server;
    TempDir store;
    TempDir files;
};

// One command line: what it must exit with and report.
struct Case {
    const char* label;
    // A function rather than a fixed list, because some cases must create or alter files first,
    // and that has to happen just before their own run, not when the table is built.
    std::function<std::vector<std::string>(JsonCli&)> args;
    // Passed to parseRun together with the exit status, as the command this run should report.
    const char* command;
    int status;
    // Empty for the failing cases, where the loop then checks the error alone.
    std::function<void(const JsonRun&, JsonCli&)> check;  // on success
    // Null for the cases that succeed. A prefix is enough, since the rest of a message may hold a
    // path that changes from run to run.
    const char* error;  // the result's "error" starts with this, on failure
};

TEST_F(JsonCli, EveryCommandWritesJsonLinesOnly) {
    // Placed in the served tree before the table runs. The file ends with a line break, and the
    // token case expects the text without it.
    testing_support::writeFile(tree.DeviceDir() + "/jwt",
                               "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln\n");
    // The order matters: all cases share one store. The download puts build 1100 there, the next
    // case lists it and notes its digest, and the one after damages the file and lists it again.
    const std::vector<Case> cases = {
        {"list builds",
         [](JsonCli&) {
             return std::vector<std::string>{"-B", "-d", kSerialText};
         },
         "builds", 0,
         [](const JsonRun& run, JsonCli&) {
             // Newest version first, build numbers as numbers.
             EXPECT_EQ(run.of("build"), (std::vector<json>{{{"type", "build"},
                                                            {"serial", kSerialText},
                                                            {"build", 1200},
                                                            {"version", "2.10.1"}},
                                                           {{"type", "build"},
                                                            {"serial", kSerialText},
                                                            {"build", 1100},
                                                            {"version", "2.9.12"}},
                                                           {{"type", "build"},
                                                            {"serial", kSerialText},
                                                            {"build", 1300},
                                                            {"version", "2.9.0"}}}));
         },
         nullptr},
        {"download",
         [](JsonCli&) {
             // Build 1100 has neither the newest version (1200 does) nor the highest number
             // (1300), so a tool that ignored -b and took its own favourite would not pass.
             return std::vector<std::string>{"-G", "-d", kSerialText, "-b", "1100"};
         },
         "download", 0,
         [](const JsonRun& run, JsonCli& t) {
             const std::string file = t.StoredBuild(1100);
             // Guards the access to the first element. Inside a lambda a fatal assertion leaves
             // only the lambda, so the remaining cases still run.
             ASSERT_EQ(run.objects.size(), 1u);
             // The whole object is compared, so an extra key fails as much as an absent one. The
             // byte count is checked against the file on disk.
             EXPECT_EQ(run.objects[0], (json{{"type", "download"},
                                             {"serial", kSerialText},
                                             {"build", 1100},
                                             {"file", file},
                                             {"action", "downloaded"},
                                             {"bytes", FileSize(file)}}));
             // FileSize gives -1 for an absent file, and a reported -1 would satisfy the
             // comparison above; this rules that out.
             EXPECT_GT(FileSize(file), 0);
         },
         nullptr},
        {"local builds, after the download",
         [](JsonCli&) {
             return std::vector<std::string>{"-L", "-d", kSerialText};
         },
         "local-builds", 0,
         [](const JsonRun& run, JsonCli& t) {
             ASSERT_EQ(run.objects.size(), 1u);
             // The digest recorded by the download, the file's own.
             t.sha256_1100 = Sha256sumOf(t.StoredBuild(1100));
             // SHA-256 is 256 bits, or 64 hex digits. The check also stops an empty result from
             // sha256sum being carried into the next case.
             ASSERT_EQ(t.sha256_1100.size(), 64u);
             EXPECT_EQ(run.objects[0], (json{{"type", "build"},
                                             {"serial", kSerialText},
                                             {"build", 1100},
                                             {"version", "2.9.12"},
                                             {"file", t.StoredBuild(1100)},
                                             {"sha256", t.sha256_1100},
                                             {"digest", "match"},
                                             {"signature", "unsigned"},
                                             {"key", nullptr}}));
         },
         nullptr},
        {"local builds, the stored file changed since",
         [](JsonCli& t) {
             std::string bytes = testing_support::readFile(t.StoredBuild(1100));
             // Flipping one bit of the last byte is sure to change the content and keeps the
             // length, so the difference cannot be noticed from the file's size.
             bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
             testing_support::writeFile(t.StoredBuild(1100), bytes);
             return std::vector<std::string>{"-L", "-d", kSerialText};
         },
         "local-builds", 0,
         [](const JsonRun& run, JsonCli& t) {
             // Still the recorded digest, and the file no longer has it.
             ASSERT_EQ(run.objects.size(), 1u);
             // The reported digest must equal the one from before the change. A tool that printed
             // a freshly computed digest would show another value here.
             EXPECT_EQ(run.objects[0]["sha256"], t.sha256_1100);
             EXPECT_EQ(run.objects[0]["digest"], "CHANGED");
         },
         nullptr},
        {"token",
         [](JsonCli&) {
             return std::vector<std::string>{"-J", "-d", kSerialText};
         },
         "token", 0,
         [](const JsonRun& run, JsonCli&) {
             // Comparing the full list also requires that the token is the one object reported.
             EXPECT_EQ(
                 run.objects,
                 (std::vector<json>{{{"type", "token"},
                                     {"serial", kSerialText},
                                     {"token", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln"}}}));
         },
         nullptr},
        {"check a BIRD file",
         [](JsonCli& t) {
             // The file is written while the arguments are built, so it exists by the time the
             // tool starts.
             return std::vector<std::string>{"-C", "-f", t.Bird("own.bird", false)};
         },
         "check", 0,
         [](const JsonRun& run, JsonCli& t) {
             ASSERT_EQ(run.objects.size(), 1u);
             const json& bird = run.objects[0];
             EXPECT_EQ(bird["type"], "bird");
             EXPECT_EQ(bird["file"], t.files.file("own.bird"));
             EXPECT_EQ(bird["build"], 4321);
             EXPECT_EQ(bird["version"], "2.15.1");
             EXPECT_EQ(bird["model"], "TS-Switch2");
             EXPECT_EQ(bird["serial"], kSerialText);
             // These repeat the recipe in Bird(): 700 bytes of loader at 0x10000000 and 3000 bytes
             // of firmware, reported at address 0.
             const json loader = {{"type", "loader"}, {"bytes", 700}, {"address", 0x10000000}};
             const json firmware = {{"type", "firmware"}, {"bytes", 3000}, {"address", 0}};
             ASSERT_TRUE(bird["blocks"].is_array());
             // Looks for an equal block anywhere in the array, so neither the order nor further
             // blocks matter, but type, size and address must all agree.
             EXPECT_NE(std::find(bird["blocks"].begin(), bird["blocks"].end(), loader),
                       bird["blocks"].end())
                 << bird;
             EXPECT_NE(std::find(bird["blocks"].begin(), bird["blocks"].end(), firmware),
                       bird["blocks"].end())
                 << bird;
         },
         nullptr},
        {"check a generic BIRD file",
         [](JsonCli& t) {
             return std::vector<std::string>{"-C", "-f", t.Bird("any.bird", true)};
         },
         "check", 0,
         [](const JsonRun& run, JsonCli&) {
             ASSERT_EQ(run.objects.size(), 1u);
             // Null rather than 0, so a reader of the output cannot take it for a serial number.
             EXPECT_TRUE(run.objects[0]["serial"].is_null()) << run.objects[0];
         },
         nullptr},
        {"help", [](JsonCli&) { return std::vector<std::string>{"--help"}; }, "help", 0,
         [](const JsonRun& run, JsonCli&) { EXPECT_TRUE(run.objects.empty()); }, nullptr},

        {"list without a serial number", [](JsonCli&) { return std::vector<std::string>{"-B"}; },
         "builds", 1, nullptr,
         "-B needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)"},
        {"list of a device that has no builds",
         [](JsonCli&) {
             // A device without builds is an empty answer with status 0, not an error; leaving the
             // serial number out, as in the case before, is one.
             return std::vector<std::string>{"-B", "-d", "1A2B3C4D"};
         },
         "builds", 0, [](const JsonRun& run, JsonCli&) { EXPECT_TRUE(run.objects.empty()); },
         nullptr},
        {"download without a device", [](JsonCli&) { return std::vector<std::string>{"-G"}; },
         "download", 1, nullptr,
         "-G needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)"},
        {"download of a build the server does not list",
         [](JsonCli&) {
             // The served builds are 1200, 1300 and 1100, so 1234 is well formed but not on offer.
             return std::vector<std::string>{"-G", "-d", kSerialText, "-b", "1234"};
         },
         "download", 1, nullptr, "No valid build 1234"},
        {"check of a damaged file",
         [](JsonCli& t) {
             // The content opens with the letters "bird" and goes wrong after them. The space
             // after the second \x01 is needed: a hex escape takes in every hex digit that
             // follows, and the "c" of "corrupt" is one.
             testing_support::writeFile(t.files.file("bad.bird"), "bird\x01\x01 corrupt body");
             return std::vector<std::string>{"-C", "-f", t.files.file("bad.bird")};
         },
         "check", 1, nullptr, "BIRD file "},
        {"fingerprint without a port", [](JsonCli&) { return std::vector<std::string>{"-N"}; },
         "fingerprint", 1, nullptr, "Must specify the serial port used for connecting"},
        {"update from a file that is not there",
         [](JsonCli& t) {
             // This name is not written by any case, so loading it must fail.
             return std::vector<std::string>{"-U", "-d", kSerialText, "-f",
                                             t.files.file("missing.bird")};
         },
         "update", 1, nullptr, "Failed to load bird file"},
        {"a value that is not a build number",
         [](JsonCli&) {
             // The value is refused although the rest of the command is the valid listing from the
             // first case, and the message quotes the argument as typed.
             return std::vector<std::string>{"-B", "-d", kSerialText, "-b", "x1"};
         },
         "builds", 1, nullptr, "Invalid build number obtained from argument [x1]"},
    };
    // The checks in this loop are not fatal, so one failing case does not hide the others; the
    // trace puts the case's label into each message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Building the arguments may change files, so it happens here, once per case and right
        // before the run.
        const RunResult r = Run(c.args(*this));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const JsonRun run = jsontest::parseRun(r.out, r.status, c.command);
        if (c.check) c.check(run, *this);
        if (c.error) {
            // An absent "error" is read as empty text, which then fails the prefix check with a
            // clear message.
            const std::string error = run.result.value("error", "");
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // The one message the operator saw: also on standard error.
            EXPECT_TRUE(Contains(r.err, error + "\n")) << r.err;
        }
    }
}

// The recovery reports its progress and the build it wrote; the device in
// its boot ROM tells no version to update "from".
TEST(JsonRecovery, ProgressAndTheUpdatedBuild) {
    // Both runs below share one store, so the history read at the end covers the fingerprint run
    // as well as the recovery.
    TempDir root;
    TempDir store;
    const bootromsim::LpcIspConfig chip;
    // A fresh board for each run; the port stops before the ROM it calls,
    // at the end of the test too (declared after it, so destroyed first).
    std::unique_ptr<bootromsim::LpcIspRom> rom;
    std::unique_ptr<bootromsim::PtyServer> pty;
    // Replaces board and port together. The old port is dropped first, because its handler calls
    // into the ROM that is about to be replaced.
    auto startRom = [&] {
        pty.reset();
        rom = std::make_unique<bootromsim::LpcIspRom>(chip);
        pty = std::make_unique<bootromsim::PtyServer>(
            bootromsim::PtyServer::RateHandler([&rom](const uint8_t* d, size_t n, uint32_t rate) {
                return rom->receive(d, n, rate);
            }));
        return pty->start();
    };

    // The two blocks add up to 10000 + 301 = 10301 bytes, the total the progress lines must show.
    // The second has an odd length, so it does not end on a word boundary.
    const std::vector<uint8_t> big = nxpRandomBytes(10000, 1);
    const std::vector<uint8_t> odd = nxpRandomBytes(301, 2);
    // The key consists of the chip's four serial words, the same ones written to recovery.txt
    // below, so file, table and simulated chip all describe one board.
    const birdwriter::Key key = {chip.serial[0], chip.serial[1], chip.serial[2], chip.serial[3]};
    birdwriter::BirdWriter writer;
    // The blocks lie apart: the first ends at 0x10000 + 10000 = 0x12710, well short of 0x30000.
    // The info gives the build, version and serial number the recovery is expected to report.
    writer.AddScrambledFirmware(0x10000, big, key)
        .AddScrambledFirmware(0x30000, odd, key)
        .AddInfo({2345, "3.1.4", kSerial, "TSHUB"});
    const birdwriter::Bytes file = writer.File();
    // The served tree has one directory per serial number, with the build number as the file name.
    mkdir(root.file(kSerialText).c_str(), 0755);
    testing_support::writeFile(root.file(kSerialText) + "/2345.bird",
                               std::string(file.begin(), file.end()));
    char line[128];
    // One line ties the chip to its device and build: four serial words and the device's serial in
    // hex, then the build in decimal. That is 50 characters here, well within the buffer.
    snprintf(line, sizeof(line), "%08X %08X %08X %08X %08X %u\n", chip.serial[0], chip.serial[1],
             chip.serial[2], chip.serial[3], kSerial, 2345u);
    testing_support::writeFile(root.file("recovery.txt"), line);
    server_testing::LocalServer server(root.path());

    RunOptions options;
    options.timeoutMs = 60000;
    // The port's path is read at each call, so a run uses the port made by the latest startRom.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-s", pty->slavePath(), "-i", store.path(), "-u", server.url()});
        return testing_support::runUpdater(args, options);
    };
    ASSERT_TRUE(startRom()) << pty->error();
    const RunResult n = run({"--json", "-N"});
    ASSERT_EQ(n.status, 0) << n.out << n.err;
    // The words are expected as text of eight upper-case hex digits, so leading zeros such as the
    // one in 0C01A00B must be kept.
    EXPECT_EQ(jsontest::parseRun(n.out, n.status, "fingerprint").objects,
              (std::vector<json>{{{"type", "fingerprint"},
                                  {"words", {"0C01A00B", "5E4C2311", "4B9F1C02", "F5000003"}}}}));

    // The first board has already talked to the fingerprint run, so the recovery starts with a new
    // one.
    ASSERT_TRUE(startRom()) << pty->error();
    const RunResult r = run({"--json", "-U", "-t", "RECOVER"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const JsonRun updatedRun = jsontest::parseRun(r.out, r.status, "update");
    const std::vector<json> progress = updatedRun.of("progress");
    // Guards the later use of back(), and the loop, which would check nothing on an empty list.
    ASSERT_FALSE(progress.empty()) << r.out;
    uint64_t done = 0;
    for (const json& p : progress) {
        EXPECT_EQ(p["serial"], kSerialText);
        EXPECT_EQ(p["phase"], "recovery");
        EXPECT_EQ(p["total"], 10301);
        // Equal values in a row are accepted here; the checks after the loop are stricter about
        // the final value.
        EXPECT_GE(p["done"].get<uint64_t>(), done) << "progress never goes back";
        done = p["done"].get<uint64_t>();
    }
    EXPECT_EQ(progress.back()["done"], 10301) << "the last one is at 100%";
    // Together with the check on the last line, this means the full count appears once and at the
    // very end.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const json& p) { return p["done"] == p["total"]; }),
              1)
        << "100% is reported once";
    ASSERT_EQ(updatedRun.of("updated").size(), 1u) << r.out;
    // The element is copied, so it stays valid on its own for the comparison with the outcome
    // below.
    const json updated = updatedRun.of("updated")[0];
    EXPECT_EQ(updated["serial"], kSerialText);
    EXPECT_TRUE(updated["from"].is_null());
    EXPECT_EQ(updated["to"], (json{{"version", "3.1.4"}, {"build", 2345}}));
    // The duration varies from run to run, so only its sign and its being a number are checked.
    EXPECT_GE(updated["seconds"].get<double>(), 0.0);
    // The recovery's one outcome closes its lines: a chip in its boot ROM
    // told nothing of what it ran, and nothing confirms what it runs now.
    ASSERT_FALSE(updatedRun.objects.empty());
    const json& outcome = updatedRun.objects.back();
    // The time is copied from the outcome itself, since it cannot be predicted, and "to" comes
    // from the "updated" object, so the two must agree. All other values and the set of keys are
    // fixed.
    EXPECT_EQ(outcome, (json{{"type", "outcome"},
                             {"serial", kSerialText},
                             {"action", "updated"},
                             {"from", nullptr},
                             {"to", updated["to"]},
                             {"error", nullptr},
                             {"left", "unconfirmed"},
                             {"seconds", outcome["seconds"]},
                             {"signature", "unsigned"},
                             {"key", nullptr},
                             {"allowed_unsigned", false}}));
    // And its record, with the build it wrote.
    const std::vector<json> history = jsontest::historyRecords(store.path());
    // Exactly one record after two runs: the fingerprint run must leave none in the shared store.
    ASSERT_EQ(history.size(), 1u);
    // The history names the recovery "recover", although the run's own output goes by "update".
    EXPECT_EQ(history[0]["command"], "recover");
    EXPECT_EQ(history[0]["serial"], kSerialText);
    EXPECT_EQ(history[0]["action"], "updated");
    // The bare file name is recorded, without the server's address or the directory.
    EXPECT_EQ(history[0]["file"], "2345.bird");
    // Only the length is checked: 64 hex digits for a SHA-256.
    EXPECT_EQ(history[0]["sha256"].get<std::string>().size(), 64u) << history[0];
}

}  // namespace
