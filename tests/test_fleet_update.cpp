// updater -U with several devices at once, through the real binary:
// simulated modules on the emulated USB bus hosted by this process and
// Ethernet modules answering inside a network namespace of the test's own
// (their discovery multicasts), all in one run.
//
// FleetNamespace.Run re-executes this program inside `unshare -rn` with a
// veth pair; the cases skip anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SimServer.h"
#include "child_process.h"
#include "emulated_usb.h"
#include "json_lines.h"
#include "netns_support.h"
#include "server_test_support.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

constexpr const char* kInsideEnv = "UPDATER_FLEET_IN_NETNS";
constexpr const char* kHere = "10.77.0.1";  // this namespace's end of the veth pair
constexpr uint32_t kOldBuild = 1234;        // what every module runs at first (2.10.4)

bool sNetworkUp() {
    static const int status = std::system(
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev v0 && "
        "ip link set v0 up && ip link set v1 up");
    return status == 0 &&
           testing_support::waitUntil(
               [] { return std::system("ip -o link show v0 | grep -q LOWER_UP") == 0; }, 5000, 20);
}

std::vector<std::string> sLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string sHex(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// One simulated module and what it received.
struct FleetModule {
    uint32_t serial = 0;
    bool usb = false;
    int slot = -1;  // on the bus
    tsim::Device* device = nullptr;
    std::unique_ptr<usbtest::ReceivedPackets> received;
};

class FleetCli : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        if (!netns::inside(kInsideEnv))
            GTEST_SKIP() << "runs inside the test's own network namespace (FleetNamespace.Run)";
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(sNetworkUp());
    }
    void TearDown() override {
        servers.clear();  // before the devices they serve
        EmulatedUsb::TearDown();
    }

    // A module's configuration; `change`, when given, alters it (another
    // model, another build).
    using Change = std::function<void(tsim::DeviceConfig&)>;
    tsim::DeviceConfig config(uint32_t serial, const std::vector<std::string>& faults,
                              int restartMs = 50, const Change& change = nullptr) {
        tsim::DeviceConfig c = usbtest::quietModule(serial, kModel);
        c.module.build = kOldBuild;
        c.restartDelay = tsim::Millis(restartMs);
        usbtest::addFaults(c, faults);
        if (change) change(c);
        return c;
    }
    FleetModule& usb(uint32_t serial, const std::vector<std::string>& faults = {},
                     int restartMs = 50, const Change& change = nullptr) {
        auto m = std::make_unique<FleetModule>();
        m->serial = serial;
        m->usb = true;
        m->received = std::make_unique<usbtest::ReceivedPackets>();
        m->slot = plug(config(serial, faults, restartMs, change), {}, m->received.get());
        EXPECT_GE(m->slot, 0);
        m->device = devices.back().get();
        modules.push_back(std::move(m));
        return *modules.back();
    }
    FleetModule& tcp(uint32_t serial, const std::vector<std::string>& faults = {},
                     int restartMs = 50, const Change& change = nullptr) {
        auto m = std::make_unique<FleetModule>();
        m->serial = serial;
        devices.push_back(
            std::make_unique<tsim::Device>(config(serial, faults, restartMs, change)));
        m->device = devices.back().get();
        m->received = std::make_unique<usbtest::ReceivedPackets>();
        m->received->attach(*m->device);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = kHere;
        sc.announce = true;
        sc.announceInterface = kHere;
        servers.push_back(std::make_unique<tsim::Server>(*m->device, sc));
        std::string error;
        EXPECT_TRUE(servers.back()->start(&error)) << error;
        modules.push_back(std::move(m));
        return *modules.back();
    }
    // Four on the bus, four over TCP/IP, interleaved on the command line.
    void eightModules() {
        for (uint32_t i = 1; i <= 4; ++i) {
            usb(0x1000000 * i + 0xA);
            tcp(0x1000000 * i + 0xE);
        }
    }
    std::string serialList(const std::vector<uint32_t>& serials) const {
        std::string list;
        for (uint32_t s : serials) list += (list.empty() ? "" : ",") + sHex(s);
        return list;
    }
    std::vector<uint32_t> allSerials() const {
        std::vector<uint32_t> serials;
        for (const auto& m : modules) serials.push_back(m->serial);
        return serials;
    }
    std::vector<std::string> fleetArgs(const std::vector<uint32_t>& serials,
                                       const std::string& file) const {
        return {"-U", "-d", serialList(serials), "-f", file, "-i", dir.path(), "-u", kNoServer};
    }
    RunResult updater(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {testing_support::updaterBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::RunOptions options;
        options.timeoutMs = 120000;
        return testing_support::runProgram(argv, options);
    }
    // The summary row of each device: its serial number first.
    static std::map<uint32_t, std::string> summaryRows(const std::string& out) {
        std::map<uint32_t, std::string> rows;
        const std::vector<std::string> lines = sLines(out);
        size_t i = 0;
        while (i < lines.size() && lines[i].rfind("Device    From (build)", 0) != 0) ++i;
        for (++i; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (l.size() < 10 || l[8] != ' ') break;
            rows[static_cast<uint32_t>(std::stoul(l.substr(0, 8), nullptr, 16))] = l;
        }
        return rows;
    }
    static void expectRow(const std::map<uint32_t, std::string>& rows, uint32_t serial,
                          const std::string& from, const std::string& to,
                          const std::string& result) {
        ASSERT_EQ(rows.count(serial), 1u) << sHex(serial) << " has no summary row";
        const std::regex row(sHex(serial) + "  " +
                             std::regex_replace(from, std::regex("[()]"), "\\$&") + " +" +
                             std::regex_replace(to, std::regex("[()]"), "\\$&") + " +" + result +
                             " +[0-9]+\\.[0-9]");
        EXPECT_TRUE(std::regex_match(rows.at(serial), row)) << rows.at(serial);
    }
    // The lines of standard error about one device.
    static std::vector<std::string> errorsOf(const std::string& err, uint32_t serial) {
        std::vector<std::string> found;
        for (const std::string& l : sLines(err))
            if (l.rfind(sHex(serial) + ": ", 0) == 0) found.push_back(l.substr(10));
        return found;
    }

    TempDir dir;
    std::vector<std::unique_ptr<FleetModule>> modules;
    std::vector<std::unique_ptr<tsim::Server>> servers;
};

}  // namespace

TEST(FleetNamespace, Run) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    // FLEET_INNER_FILTER picks cases when one is run by hand.
    const char* only = std::getenv("FLEET_INNER_FILTER");
    run.filter = only ? only : "FleetCli.*:Faults/FleetFaults.*";
    run.timeoutMs = 900000;
    netns::runInside(run);
}

// Eight modules, USB and TCP/IP mixed, one generic file: each flash holds
// the image with its own serial number, and the summary and the JSON lines
// say so per device.
TEST_F(FleetCli, EightModulesAtOnceEachWithItsOwnSerialNumber) {
    eightModules();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));

    const auto begin = std::chrono::steady_clock::now();
    const RunResult r = updater(fleetArgs(allSerials(), path));
    const double fleetSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Updating 8 devices, up to 8 at once\n"), std::string::npos) << r.out;
    const auto rows = summaryRows(r.out);
    EXPECT_EQ(rows.size(), 8u) << r.out;
    for (const auto& m : modules) {
        SCOPED_TRACE(sHex(m->serial));
        expectFlashHolds(*m->device, 2, path, m->serial);
        expectNewIdentity(*m->device, 2);
        expectRow(rows, m->serial, "2.10.4 (1234)", "2.15.1 (5678)", "updated");
        EXPECT_STREQ(settings(dir.file("updater"), m->serial)["LATEST_TRANSFER"], path.c_str())
            << "each device has its own record";
    }
    // Off a terminal: plain lines at phase changes, no redrawing.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_NE(r.out.find(sHex(modules[0]->serial) + ": firmware, "), std::string::npos) << r.out;

    // Again, for programs: every device already runs the build, so none is
    // written; one "outcome" line each says so, and one "result" ends the
    // run.
    std::map<uint32_t, uint32_t> loaderRequests;
    for (const auto& m : modules) loaderRequests[m->serial] = m->device->requests(tsim::Step::Init);
    std::vector<std::string> args = fleetArgs(allSerials(), path);
    args.push_back("--json");
    const RunResult j = updater(args);
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    const jsontest::JsonRun run = jsontest::parseRun(j.out, 0, "update");
    EXPECT_TRUE(run.of("updated").empty()) << j.out;
    std::map<std::string, int> outcomeLines;
    const jsontest::json identity = {{"version", "2.15.1"}, {"build", 5678}};
    for (const auto& o : run.of("outcome")) {
        ++outcomeLines[o["serial"].get<std::string>()];
        EXPECT_EQ(o["action"], "up_to_date") << o;
        EXPECT_EQ(o["from"], identity) << o;
        EXPECT_EQ(o["to"], identity) << o;
        EXPECT_TRUE(o["left"].is_null()) << o;
        EXPECT_TRUE(o["error"].is_null()) << o;
    }
    for (const auto& m : modules) {
        EXPECT_EQ(outcomeLines[sHex(m->serial)], 1) << sHex(m->serial);
        EXPECT_EQ(m->device->requests(tsim::Step::Init), loaderRequests[m->serial])
            << sHex(m->serial) << " was sent a loader request";
    }
    EXPECT_EQ(outcomeLines.size(), 8u);

    // For the record only (the benchmarks measure it): one module alone.
    const auto alone = std::chrono::steady_clock::now();
    const RunResult one = updater(fleetArgs({modules[1]->serial}, path));
    const double oneSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - alone).count();
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    std::printf("[ figure ] eight modules at once %.2f s, one module (TCP/IP) %.2f s\n",
                fleetSeconds, oneSeconds);
}

// For programs: an "updated" line per device that took the build, one
// "outcome" line per device, then the run's own result, and only that one.
TEST_F(FleetCli, JsonLinesPerDevice) {
    usb(0x1000000A);
    tcp(0x2000000E);
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    std::vector<std::string> args = fleetArgs({0x1000000A, 0x0BADF00D, 0x2000000E}, path);
    args.push_back("--json");
    const RunResult r = updater(args);
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    const jsontest::JsonRun run = jsontest::parseRun(r.out, 1, "update");
    // A device never found is no reason to run the command again.
    EXPECT_EQ(run.result["error"], "1 of 3 devices were not updated");
    std::vector<std::string> updated;
    for (const auto& o : run.of("updated")) {
        updated.push_back(o["serial"]);
        EXPECT_EQ(o["from"], (jsontest::json{{"version", "2.10.4"}, {"build", kOldBuild}})) << o;
        EXPECT_EQ(o["to"], (jsontest::json{{"version", "2.15.1"}, {"build", kNewBuild}})) << o;
        EXPECT_GT(o["seconds"].get<double>(), 0.0) << o;
    }
    std::sort(updated.begin(), updated.end());
    EXPECT_EQ(updated, (std::vector<std::string>{"1000000A", "2000000E"}));
    const std::string notFound =
        "Failed to connect to module [0BADF00D]: not found over USB or TCP/IP";
    std::map<std::string, jsontest::json> outcomes;
    for (const auto& o : run.of("outcome")) {
        EXPECT_EQ(outcomes.count(o["serial"]), 0u) << "a second outcome " << o;
        outcomes[o["serial"]] = o;
    }
    ASSERT_EQ(outcomes.size(), 3u) << r.out;
    for (const char* serial : {"1000000A", "2000000E"}) {
        const jsontest::json& o = outcomes[serial];
        EXPECT_EQ(o["action"], "updated") << o;
        EXPECT_EQ(o["left"], "new firmware") << o;
        EXPECT_TRUE(o["error"].is_null()) << o;
    }
    const jsontest::json& absent = outcomes["0BADF00D"];
    EXPECT_EQ(absent["action"], "failed") << absent;
    EXPECT_EQ(absent["error"], notFound) << absent;
    EXPECT_TRUE(absent["from"].is_null()) << absent;
    EXPECT_TRUE(absent["left"].is_null()) << "never reached, never touched: " << absent;
    // Standard error: the one error, with the serial number of its device.
    EXPECT_EQ(errorsOf(r.err, 0x0BADF00D), std::vector<std::string>{notFound}) << r.err;
    for (const auto& m : modules) expectFlashHolds(*m->device, 2, path, m->serial);
}

// -G with several devices downloads each one's newest build, and the -U
// after it writes each device its own: here files made for one device
// each, which only its own device takes.
TEST_F(FleetCli, DownloadForEachThenUpdateEach) {
    usb(0x1000000A);
    tcp(0x2000000E);
    server_testing::ServedTree served({}, 0x1000000A);
    served.Add({}, 0x2000000E);
    for (const auto& m : modules) {
        birdwriter::FirmwareRecipe r = recipe(false);
        r.serial = m->serial;
        const birdwriter::Bytes bytes = birdwriter::MakeFirmware(r).File();
        testing_support::writeFile(served.BirdPath(kNewBuild, m->serial),
                                   std::string(bytes.begin(), bytes.end()));
    }
    server_testing::LocalServer local(served.path());
    const RunResult r =
        updater({"-G", "-U", "-d", "1000000A,2000000E", "-i", dir.path(), "-u", local.url()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto rows = summaryRows(r.out);
    for (const auto& m : modules) {
        SCOPED_TRACE(sHex(m->serial));
        EXPECT_NE(
            r.out.find("Retrieving firmware for device with serial number " + sHex(m->serial)),
            std::string::npos);
        expectFlashHolds(*m->device, 2, served.BirdPath(kNewBuild, m->serial), m->serial);
        expectRow(rows, m->serial, "2.10.4 (1234)", "2.15.1 (5678)", "updated");
    }
}

// -j caps the devices at once, and without -f each device gets its own
// newest stored build.
TEST_F(FleetCli, StoredBuildsOneDeviceAtATime) {
    usb(0x1000000A);
    tcp(0x2000000E);
    UpdaterStore store(storeDir(dir));
    std::map<uint32_t, std::string> stored;
    for (const auto& m : modules) {
        birdwriter::FirmwareRecipe r = recipe(true);
        r.build = m->usb ? 5678 : 5679;
        const birdwriter::Bytes bytes = birdwriter::MakeFirmware(r).File();
        UpdaterStoreItem entry = store.AddDevice(m->serial);
        const std::string name = std::to_string(r.build) + ".bird";
        ASSERT_EQ(entry.WriteFile(name.c_str(), bytes.data(), bytes.size()), aErrNone);
        stored[m->serial] = entry.Path() + "/" + name;
    }
    const RunResult r = updater(
        {"-U", "-d", "1000000A", "-d", "2000000E", "-j", "1", "-i", dir.path(), "-u", kNoServer});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating 2 devices, up to 1 at once\n"), std::string::npos) << r.out;
    const auto rows = summaryRows(r.out);
    for (const auto& m : modules) {
        SCOPED_TRACE(sHex(m->serial));
        expectFlashHolds(*m->device, 2, stored[m->serial], m->serial);
        expectRow(rows, m->serial, "2.10.4 (1234)", m->usb ? "2.15.1 (5678)" : "2.15.1 (5679)",
                  "updated");
    }
}

namespace {

// Every file below `root` with its content: what a run must leave as it was.
std::map<std::string, std::string> sTree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        files[e.path().string()] =
            e.is_regular_file() ? testing_support::readFile(e.path().string()) : "<dir>";
    return files;
}

// The requests that change a module: its loader, its firmware, its flash
// and settings. Anything else is a query.
uint32_t sChangingRequests(const tsim::Device& device) {
    uint32_t total = 0;
    for (tsim::Step step :
         {tsim::Step::Store, tsim::Step::Slot, tsim::Step::Factory, tsim::Step::Init,
          tsim::Step::Data, tsim::Step::Load, tsim::Step::Prepare, tsim::Step::Sum,
          tsim::Step::Write, tsim::Step::Reboot, tsim::Step::UeiData})
        total += device.requests(step);
    return total;
}

}  // namespace

// Four devices from their stored builds: one already on the build, one
// stale, one of another model, one that is not there. The plan says so and
// changes nothing; the first run writes only the stale one; the second
// writes nothing, failing only for the two that cannot be updated, each
// with its true cause.
TEST_F(FleetCli, FourDevicesPlannedThenRunTwice) {
    usb(0x1000000A, {}, 50, [](tsim::DeviceConfig& c) {
        c.module.build = kNewBuild;
        c.module.version = aVersion_Pack(2, 15, 1);
    });
    tcp(0x2000000E);
    usb(0x3000000A, {}, 50, [](tsim::DeviceConfig& c) { c.module.model = 4; });  // TS-Hub4
    const std::vector<uint32_t> serials = {0x1000000A, 0x2000000E, 0x3000000A, 0x0BADF00D};
    {
        UpdaterStore store(storeDir(dir));
        const birdwriter::Bytes bytes = birdwriter::MakeFirmware(recipe(true)).File();
        for (uint32_t serial : serials) {
            UpdaterStoreItem entry = store.AddDevice(serial);
            ASSERT_EQ(entry.WriteFile("5678.bird", bytes.data(), bytes.size()), aErrNone);
        }
    }
    // The build is named, so no device thread asks the server for its
    // newest one: what is stored is all this run is about.
    const std::vector<std::string> args = {
        "-U", "-d", serialList(serials), "-b", "5678", "-i", dir.path(), "-u", kNoServer};
    const std::string mismatch =
        "Connected device model [TS-Hub4] and Bird file model [TS-Switch2] do not match: a BIRD "
        "file for the TS-Hub4 is needed";
    const std::string notFound =
        "Failed to connect to module [0BADF00D]: not found over USB or TCP/IP";
    auto expectCauses = [&](const RunResult& r) {
        EXPECT_EQ(errorsOf(r.err, 0x3000000A), std::vector<std::string>{mismatch}) << r.err;
        EXPECT_EQ(errorsOf(r.err, 0x0BADF00D), std::vector<std::string>{notFound}) << r.err;
        EXPECT_TRUE(errorsOf(r.err, 0x1000000A).empty()) << r.err;
        EXPECT_TRUE(errorsOf(r.err, 0x2000000E).empty()) << r.err;
    };

    // The plan: every module is reached and asked, none is changed, and
    // the store keeps every byte.
    const auto storeBefore = sTree(storeDir(dir));
    std::vector<std::string> plan = args;
    plan.push_back("--dry-run");
    const RunResult p = updater(plan);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    expectCauses(p);
    EXPECT_NE(p.err.find("2 of 4 devices would not be updated\n"), std::string::npos) << p.err;
    const std::map<std::string, std::string> planRows = {
        {"1000000A", "2.15.1 (5678) +2.15.1 (5678) +up to date"},
        {"2000000E", "2.10.4 (1234) +2.15.1 (5678) +would write"},
        {"3000000A", "2.10.4 (1234) +2.15.1 (5678) +refused: model mismatch"},
        {"0BADF00D", "- +- +failed: not found over USB or TCP/IP"},
    };
    EXPECT_NE(p.out.find("Device    Runs now (build)        Would write (build)     Action\n"),
              std::string::npos)
        << p.out;
    for (const auto& [serial, row] : planRows) {
        const std::string pattern = std::regex_replace(row, std::regex("[()]"), "\\$&");
        EXPECT_TRUE(std::regex_search(p.out, std::regex(serial + "  " + pattern + "\n")))
            << serial << " in\n"
            << p.out;
    }
    for (const auto& m : modules) {
        EXPECT_EQ(sChangingRequests(*m->device), 0u) << sHex(m->serial) << " was changed";
        EXPECT_GT(m->device->requests(tsim::Step::System), 0u) << sHex(m->serial) << " not asked";
    }
    EXPECT_EQ(sTree(storeDir(dir)), storeBefore) << "the dry run changed the store";
    EXPECT_TRUE(jsontest::historyRecords(dir.path()).empty()) << "a dry run is no attempt";

    // The first run writes the stale device only.
    const RunResult first = updater(args);
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    expectCauses(first);
    EXPECT_NE(first.err.find("2 of 4 devices were not updated\n"), std::string::npos) << first.err;
    auto rows = summaryRows(first.out);
    expectRow(rows, 0x1000000A, "2.15.1 (5678)", "2.15.1 (5678)", "up to date");
    expectRow(rows, 0x2000000E, "2.10.4 (1234)", "2.15.1 (5678)", "updated");
    expectRow(rows, 0x3000000A, "2.10.4 (1234)", "2.15.1 (5678)", "refused: model mismatch");
    expectRow(rows, 0x0BADF00D, "-", "-", "failed: not found over USB or TCP/IP");
    EXPECT_EQ(sChangingRequests(*modules[0]->device), 0u);
    EXPECT_GT(modules[1]->device->requests(tsim::Step::Init), 0u);
    EXPECT_EQ(sChangingRequests(*modules[2]->device), 0u);
    EXPECT_EQ(modules[1]->device->status(2).build, kNewBuild);

    // The second writes nothing: its outcomes tell why each device is as
    // it is.
    std::vector<uint32_t> changing;
    for (const auto& m : modules) changing.push_back(sChangingRequests(*m->device));
    std::vector<std::string> again = args;
    again.push_back("--json");
    const RunResult second = updater(again);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    expectCauses(second);
    for (size_t i = 0; i < modules.size(); ++i)
        EXPECT_EQ(sChangingRequests(*modules[i]->device), changing[i])
            << sHex(modules[i]->serial) << " was written again";
    const jsontest::JsonRun run = jsontest::parseRun(second.out, 1, "update");
    EXPECT_EQ(run.result["error"], "2 of 4 devices were not updated");
    std::map<std::string, jsontest::json> outcomes;
    for (const auto& o : run.of("outcome")) outcomes[o["serial"]] = o;
    ASSERT_EQ(outcomes.size(), 4u) << second.out;
    const struct {
        const char* serial;
        const char* action;
        std::string error;
    } expected[] = {{"1000000A", "up_to_date", ""},
                    {"2000000E", "up_to_date", ""},
                    {"3000000A", "refused", mismatch},
                    {"0BADF00D", "failed", notFound}};
    for (const auto& e : expected) {
        const jsontest::json& o = outcomes[e.serial];
        EXPECT_EQ(o["action"], e.action) << o;
        EXPECT_EQ(o["error"], e.error.empty() ? jsontest::json(nullptr) : jsontest::json(e.error))
            << o;
        EXPECT_TRUE(o["left"].is_null()) << "nothing was written: " << o;
    }
    EXPECT_EQ(outcomes["2000000E"]["from"],
              (jsontest::json{{"version", "2.15.1"}, {"build", kNewBuild}}));
    EXPECT_TRUE(outcomes["0BADF00D"]["from"].is_null());

    // The history: a line per device and run, saying the same.
    const std::vector<jsontest::json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), 8u);
    std::map<std::string, std::vector<std::string>> actions;
    for (const auto& h : history) {
        actions[h["serial"]].push_back(h["action"]);
        EXPECT_EQ(h["file"], "5678.bird") << h;
    }
    EXPECT_EQ(actions["1000000A"], (std::vector<std::string>{"up_to_date", "up_to_date"}));
    EXPECT_EQ(actions["2000000E"], (std::vector<std::string>{"updated", "up_to_date"}));
    EXPECT_EQ(actions["3000000A"], (std::vector<std::string>{"refused", "refused"}));
    EXPECT_EQ(actions["0BADF00D"], (std::vector<std::string>{"failed", "failed"}));
}

// A rollout guard: with one device at a time and the first one failing,
// --max-failures 1 starts no other; the rest are "not started" and are
// never reached.
// -G -U --dry-run for a build the store does not hold: the build the server
// offers is fetched outside the store, checked against each device as the
// real run would check it, and dropped. One device at a time and as a
// fleet: a new build would be written, the one a device runs is up to
// date, an older one is refused; no module is changed, the store keeps
// every byte and no temporary file stays behind.
TEST_F(FleetCli, DryRunOfGetAndUpdateChecksTheOfferedBuild) {
    usb(0x1000000A);
    tcp(0x2000000E, {}, 50, [](tsim::DeviceConfig& c) {
        c.module.build = kNewBuild;
        c.module.version = aVersion_Pack(2, 15, 1);
    });
    usb(0x3000000A, {}, 50, [](tsim::DeviceConfig& c) {
        c.module.build = kNewBuild + 100;
        c.module.version = aVersion_Pack(2, 16, 0);
    });
    server_testing::ServedTree served({}, 0x1000000A);
    for (const auto& m : modules) {
        if (m->serial != 0x1000000A) served.Add({}, m->serial);
        birdwriter::FirmwareRecipe r = recipe(false);
        r.serial = m->serial;
        const birdwriter::Bytes bytes = birdwriter::MakeFirmware(r).File();
        testing_support::writeFile(served.BirdPath(kNewBuild, m->serial),
                                   std::string(bytes.begin(), bytes.end()));
    }
    server_testing::LocalServer local(served.path());
    storeDir(dir);
    const auto storeBefore = sTree(dir.path());
    TempDir temporary;
    auto run = [&](const std::string& devices, bool json) {
        std::vector<std::string> argv = {testing_support::updaterBinary(),
                                         "-G",
                                         "-U",
                                         "--dry-run",
                                         "-d",
                                         devices,
                                         "-i",
                                         dir.path(),
                                         "-u",
                                         local.url()};
        if (json) argv.push_back("--json");
        testing_support::RunOptions options;
        options.timeoutMs = 120000;
        options.env["TMPDIR"] = temporary.path();
        return testing_support::runProgram(argv, options);
    };
    const struct {
        uint32_t serial;
        int status;
        const char* row;  // after the serial number
        const char* action;
    } cases[] = {
        {0x1000000A, 0, "2.10.4 (1234) +2.15.1 (5678) +would write", "would_write"},
        {0x2000000E, 0, "2.15.1 (5678) +2.15.1 (5678) +up to date", "up_to_date"},
        {0x3000000A, 1, "2.16.0 (5778) +2.15.1 (5678) +refused: older build", "refused"},
    };
    auto expectRowOf = [](const RunResult& r, uint32_t serial, const std::string& row) {
        const std::string pattern = std::regex_replace(row, std::regex("[()]"), "\\$&");
        EXPECT_TRUE(std::regex_search(r.out, std::regex(sHex(serial) + "  " + pattern + "\n")))
            << sHex(serial) << " in\n"
            << r.out << r.err;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sHex(c.serial));
        const RunResult r = run(sHex(c.serial), false);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("Would download build 5678 of " + sHex(c.serial)), std::string::npos)
            << r.out;
        expectRowOf(r, c.serial, c.row);
    }
    const RunResult fleet = run(serialList({0x1000000A, 0x2000000E, 0x3000000A}), false);
    EXPECT_EQ(fleet.status, 1) << fleet.out << fleet.err;
    for (const auto& c : cases) expectRowOf(fleet, c.serial, c.row);

    const RunResult j = run(serialList({0x1000000A, 0x2000000E, 0x3000000A}), true);
    const jsontest::JsonRun lines = jsontest::parseRun(j.out, 1, "update");
    ASSERT_EQ(lines.of("outcome").size(), 3u) << j.out;
    for (const auto& outcome : lines.of("outcome")) {
        const auto c = std::find_if(std::begin(cases), std::end(cases), [&](const auto& row) {
            return sHex(row.serial) == outcome["serial"].get<std::string>();
        });
        ASSERT_NE(c, std::end(cases)) << outcome.dump();
        EXPECT_EQ(outcome["action"], c->action) << outcome.dump();
        EXPECT_EQ(outcome["to"]["build"], kNewBuild) << outcome.dump();
        EXPECT_TRUE(outcome["left"].is_null()) << outcome.dump();
    }

    for (const auto& m : modules) {
        EXPECT_EQ(sChangingRequests(*m->device), 0u) << sHex(m->serial) << " was changed";
        EXPECT_GT(m->device->requests(tsim::Step::System), 0u) << sHex(m->serial) << " not asked";
    }
    EXPECT_EQ(sTree(dir.path()), storeBefore) << "the dry run changed the store";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "a fetched build was left behind";
}

TEST_F(FleetCli, MaxFailuresStartsNoFurtherDevice) {
    usb(0x1000000A);
    tcp(0x2000000E);
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    const std::vector<uint32_t> serials = {0x0BADF00D, 0x0BADF00E, 0x1000000A, 0x2000000E};
    std::vector<std::string> args = fleetArgs(serials, path);
    args.insert(args.end(), {"-j", "1", "--max-failures", "1"});
    const RunResult r = updater(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto rows = summaryRows(r.out);
    expectRow(rows, 0x0BADF00D, "-", "-", "failed: not found over USB or TCP/IP");
    for (uint32_t serial : {0x0BADF00Eu, 0x1000000Au, 0x2000000Eu})
        expectRow(rows, serial, "-", "-", "not started");
    for (const auto& m : modules) {
        EXPECT_TRUE(m->received->all().empty()) << sHex(m->serial) << " was reached";
        EXPECT_EQ(m->device->status(2).build, kOldBuild);
    }
    EXPECT_NE(r.err.find("4 of 4 devices were not updated\n"), std::string::npos) << r.err;

    args.push_back("--json");
    const RunResult j = updater(args);
    const jsontest::JsonRun run = jsontest::parseRun(j.out, 1, "update");
    const std::vector<jsontest::json> outcomes = run.of("outcome");
    ASSERT_EQ(outcomes.size(), 4u) << j.out;
    std::map<std::string, jsontest::json> bySerial;
    for (const auto& o : outcomes) bySerial[o["serial"]] = o;
    EXPECT_EQ(bySerial["0BADF00D"]["action"], "failed");
    for (const char* serial : {"0BADF00E", "1000000A", "2000000E"}) {
        EXPECT_EQ(bySerial[serial]["action"], "not_started") << bySerial[serial];
        EXPECT_EQ(bySerial[serial]["error"], "Not started: --max-failures 1 reached");
        EXPECT_TRUE(bySerial[serial]["left"].is_null());
    }
    // Only the attempts are recorded: one per run.
    const std::vector<jsontest::json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), 2u);
    for (const auto& h : history) EXPECT_EQ(h["serial"], "0BADF00D") << h;
}

// Fault rows: one device in trouble, the others updated regardless; the
// exit status says whether every device was.
namespace {

struct FleetFault {
    const char* name;
    bool faultOnUsb;  // the odd device is the first USB module, else the first TCP one
    std::vector<std::string> faults;  // on the odd device
    int restartMs;                    // how long the odd device stays away when it restarts
    bool absent;                      // the odd device is a serial number nobody answers to
    bool specificFile;                // -f is made for another device than the odd one
    bool oddCompletes;
    std::string oddError;  // its one error, after its serial number
    std::string oddResult;
    bool rerunAdvised;  // the closing error advises running the command again
};

class FleetFaults : public FleetCli, public ::testing::WithParamInterface<FleetFault> {};

}  // namespace

TEST_P(FleetFaults, OneDeviceInTroubleLeavesTheOthersUpdated) {
    const FleetFault& c = GetParam();
    const std::vector<std::string> none;
    usb(0x1000000A, c.faultOnUsb ? c.faults : none, c.faultOnUsb ? c.restartMs : 50);
    tcp(0x2000000E, c.faultOnUsb ? none : c.faults, c.faultOnUsb ? 50 : c.restartMs);
    usb(0x3000000A);
    tcp(0x4000000E);
    std::vector<uint32_t> serials = allSerials();
    uint32_t odd = c.faultOnUsb ? 0x1000000A : 0x2000000E;
    FleetModule* oddModule = c.faultOnUsb ? modules[0].get() : modules[1].get();
    if (c.absent) {
        odd = 0x0BADF00D;
        oddModule = nullptr;
        serials.insert(serials.begin() + 2, odd);
    }
    birdwriter::FirmwareRecipe recipe = updatetest::recipe(!c.specificFile);
    if (c.specificFile) {
        // Made for the first USB module; given for it and the odd one only.
        recipe.serial = 0x1000000A;
        serials = {0x1000000A, odd};
    }
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe));

    const RunResult r = updater(fleetArgs(serials, path));
    EXPECT_EQ(r.status, c.oddCompletes ? 0 : 1) << r.out << r.err;
    const auto rows = summaryRows(r.out);
    EXPECT_EQ(rows.size(), serials.size()) << r.out;
    for (const auto& m : modules) {
        if (m.get() == oddModule) continue;
        if (std::find(serials.begin(), serials.end(), m->serial) == serials.end()) continue;
        SCOPED_TRACE(sHex(m->serial));
        expectFlashHolds(*m->device, 2, path, m->serial);
        expectNewIdentity(*m->device, 2);
        expectRow(rows, m->serial, "2.10.4 (1234)", "2.15.1 (5678)", "updated");
        EXPECT_TRUE(errorsOf(r.err, m->serial).empty()) << r.err;
    }
    if (c.oddCompletes) {
        expectFlashHolds(*oddModule->device, 2, path, odd);
        expectRow(rows, odd, "2.10.4 (1234)", "2.15.1 (5678)", "updated");
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(errorsOf(r.err, odd), std::vector<std::string>{c.oddError}) << r.err;
    EXPECT_NE(r.err.find(std::to_string(1) + " of " + std::to_string(serials.size()) +
                         " devices were not updated" +
                         (c.rerunAdvised ? "; run the same command again\n" : "\n")),
              std::string::npos)
        << r.err;
    if (oddModule) {
        EXPECT_EQ(oddModule->device->status(2).build, kOldBuild);
        if (c.specificFile) {
            const std::vector<std::string> sent = oddModule->received->all();
            EXPECT_TRUE(sent.empty()) << "the refused device was sent " << sent.size()
                                      << " packets, the first " << (sent.empty() ? "" : sent[0]);
        }
    }
    expectRow(rows, odd, c.absent || c.specificFile ? "-" : "2.10.4 (1234)",
              c.absent || c.specificFile ? "-" : "2.15.1 (5678)", c.oddResult);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FleetFaults,
    ::testing::Values(
        FleetFault{"drops_its_replies_for_good",
                   false,
                   {"drop=data@3+"},
                   50,
                   false,
                   false,
                   false,
                   "Firmware update of device [2000000E] failed: a firmware block did not "
                   "arrive intact; the device runs its application, run the same command again",
                   "failed, runs its application",
                   true},
        // Every module leaves at LOAD; this one stays away for long.
        FleetFault{"disappears_at_load_over_tcp_and_comes_back",
                   false,
                   {},
                   2500,
                   false,
                   false,
                   true,
                   "",
                   "updated",
                   false},
        FleetFault{"disappears_at_load_over_usb_and_comes_back",
                   true,
                   {},
                   2500,
                   false,
                   false,
                   true,
                   "",
                   "updated",
                   false},
        FleetFault{"not_present",
                   false,
                   {},
                   50,
                   true,
                   false,
                   false,
                   "Failed to connect to module [0BADF00D]: not found over USB or TCP/IP",
                   "failed: not found over USB or TCP/IP",
                   false},
        FleetFault{"file_made_for_another_device",
                   false,
                   {},
                   50,
                   false,
                   true,
                   false,
                   "Bird file is made for device [1000000A], not for [2000000E]",
                   "refused: file made for another device",
                   false}),
    [](const ::testing::TestParamInfo<FleetFault>& info) { return info.param.name; });

// Ctrl+C at a random moment of four updates: the run ends by its deadline
// with 130, the summary tells what each device runs, and a rerun completes
// all four. Each round writes another build, so the rerun's flash check
// cannot pass on what an earlier round wrote.
TEST_F(FleetCli, CtrlCAtARandomMomentThenARerunCompletesAll) {
    usb(0x1000000A);
    tcp(0x2000000E);
    usb(0x3000000A);
    tcp(0x4000000E);
    const unsigned seed = std::random_device()();
    std::printf("[ seed ] %u\n", seed);
    std::mt19937 random(seed);
    // The points to stop at: a request kind and how many the four modules
    // have received of it between them, always short of what the four
    // updates take, so some device is still at work when Ctrl+C comes.
    const struct {
        tsim::Step step;
        uint32_t most;
    } points[] = {{tsim::Step::Init, 3},
                  {tsim::Step::Data, 80},
                  {tsim::Step::Load, 3},
                  {tsim::Step::UeiData, 400},
                  {tsim::Step::Write, 30}};
    auto received = [&](tsim::Step step) {
        uint32_t total = 0;
        for (const auto& m : modules) total += m->device->requests(step);
        return total;
    };
    for (int round = 0; round < 3; ++round) {
        const auto& point = points[random() % (sizeof points / sizeof points[0])];
        const uint32_t count = 1 + random() % point.most;
        SCOPED_TRACE("round " + std::to_string(round) + ": after " + std::to_string(count) + " " +
                     tsim::stepName(point.step));
        birdwriter::FirmwareRecipe r = recipe(true);
        r.build = kNewBuild + 1 + round;
        const std::string path =
            writeBird(dir, "fw" + std::to_string(round) + ".bird", birdwriter::MakeFirmware(r));
        std::vector<std::string> argv = {testing_support::updaterBinary()};
        for (const std::string& a : fleetArgs(allSerials(), path)) argv.push_back(a);

        const uint32_t before = received(point.step);
        testing_support::ChildProcess run(argv);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return received(point.step) >= before + count; }, 30000));
        run.signal(SIGINT);
        const int status = run.wait(60000);
        ASSERT_NE(status, -1) << "the program did not stop";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), 130) << run.output();
        const auto rows = summaryRows(run.output());
        EXPECT_EQ(rows.size(), 4u) << run.output();
        for (const auto& m : modules) {
            if (rows.count(m->serial) == 0) continue;
            // A device said to be updated runs the new build.
            if (rows.at(m->serial).find(" updated ") != std::string::npos) {
                EXPECT_EQ(m->device->status(2).build, r.build) << rows.at(m->serial);
            }
        }

        for (const auto& m : modules) {
            if (m->usb) {
                ASSERT_TRUE(
                    testing_support::waitUntil([&] { return bus->present(m->slot); }, 10000, 10));
            }
        }
        const RunResult again = updater(fleetArgs(allSerials(), path));
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        for (const auto& m : modules) {
            SCOPED_TRACE(sHex(m->serial));
            expectFlashHolds(*m->device, 2, path, m->serial);
            EXPECT_EQ(m->device->status(2).build, r.build);
        }
    }
}
