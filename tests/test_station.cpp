// updater -U --watch, through the real binary: units plugged into the
// emulated USB bus one after another while the station runs, each handled
// once per appearance. The bus is hosted by this process; the station runs
// inside a network namespace of the test's own, since a unit that leaves
// USB is looked for over TCP/IP.
//
// StationNamespace.Run re-executes this program inside `unshare -rn`; the
// cases skip anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ImxLiveLoader.h"
#include "child_process.h"
#include "emulated_usb.h"
#include "json_lines.h"
#include "netns_support.h"
#include "station_lines.h"
#include "update_sim.h"

using namespace updatetest;
using jsontest::json;
using testing_support::ChildProcess;
using testing_support::TempDir;

namespace {

constexpr const char* kInsideEnv = "UPDATER_STATION_IN_NETNS";
constexpr uint32_t kOldBuild = 1234;  // 2.10.4
constexpr int kUnitMs = 60000;        // the longest one unit may take here

std::string sHex(uint32_t serial) {
    return stationtest::hex(serial);
}

class StationCli : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        if (!netns::inside(kInsideEnv))
            GTEST_SKIP() << "runs inside the test's own network namespace (StationNamespace.Run)";
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        file = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    }

    // A unit on the bus, running the old build unless `change` says
    // otherwise; its slot.
    int unit(uint32_t serial, const std::vector<std::string>& faults = {},
             void (*change)(tsim::DeviceConfig&) = nullptr) {
        tsim::DeviceConfig c = usbtest::quietModule(serial, kModel);
        c.module.build = kOldBuild;
        c.restartDelay = tsim::Millis(50);
        usbtest::addFaults(c, faults);
        if (change) change(c);
        const int slot = plug(c);
        byserial[serial] = devices.back().get();
        return slot;
    }

    std::unique_ptr<ChildProcess> station(bool asJson, const std::vector<std::string>& more = {},
                                          bool onTerminal = false) {
        std::vector<std::string> argv = {testing_support::updaterBinary(),
                                         "-U",
                                         "--watch",
                                         "-f",
                                         file,
                                         "-i",
                                         dir.path(),
                                         "-u",
                                         kNoServer};
        if (asJson) argv.push_back("--json");
        argv.insert(argv.end(), more.begin(), more.end());
        auto child = std::make_unique<ChildProcess>(argv, onTerminal);
        EXPECT_TRUE(child->started());
        return child;
    }

    // The next JSON line of `type` about `serial`, or a discarded value.
    static json nextOf(ChildProcess& child, const std::string& type, uint32_t serial) {
        return stationtest::nextOf(child, type, serial, kUnitMs);
    }

    // Ctrl+C; the exit status of the station.
    static int stop(ChildProcess& child) { return stationtest::stop(child, kUnitMs); }

    TempDir dir;
    std::string file;
    std::map<uint32_t, tsim::Device*> byserial;
};

void sUpToDate(tsim::DeviceConfig& c) {
    c.module.build = kNewBuild;
    c.module.version = aVersion_Pack(2, 15, 1);
}
void sOtherModel(tsim::DeviceConfig& c) {
    c.module.model = 7;
}

}  // namespace

TEST(StationNamespace, Run) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    run.needsVeth = false;
    run.filter = "StationCli.*";
    run.suite = "StationCli";
    run.timeoutMs = 600000;
    netns::runInside(run);
}

// Five units one after another: stale, up to date, another model, one
// unplugged in the middle of its update, then a stale one that the removal
// does not touch. Each gets one arrival, one outcome and one history line.
TEST_F(StationCli, UnitsPluggedOneAfterAnother) {
    auto child = station(true);
    const uint32_t stale = 0x1000000A, current = 0x2000000A, other = 0x3000000A,
                   pulled = 0x4000000A, next = 0x5000000A;

    unit(stale);
    EXPECT_EQ(nextOf(*child, "arrived", stale)["model"], kModelName);
    json o = nextOf(*child, "outcome", stale);
    EXPECT_EQ(o["action"], "updated") << o;
    EXPECT_EQ(o["left"], "new firmware") << o;
    EXPECT_EQ(o["to"], (json{{"version", "2.15.1"}, {"build", kNewBuild}})) << o;
    expectFlashHolds(*byserial[stale], 2, file, stale);

    unit(current, {}, sUpToDate);
    o = nextOf(*child, "outcome", current);
    EXPECT_EQ(o["action"], "up_to_date") << o;
    EXPECT_TRUE(o["left"].is_null()) << o;

    unit(other, {}, sOtherModel);
    o = nextOf(*child, "outcome", other);
    EXPECT_EQ(o["action"], "refused") << o;
    EXPECT_FALSE(o["error"].is_null()) << o;
    EXPECT_EQ(byserial[other]->requests(tsim::Step::Init), 0u) << "a refused unit was written to";

    // Slow writes, so that it is surely pulled out in the middle.
    const int slot = unit(pulled, {"delay=write@*:40"});
    std::string line;
    ASSERT_TRUE(
        child->readLine("{\"type\":\"progress\",\"serial\":\"" + sHex(pulled), &line, kUnitMs))
        << child->output();
    bus->unplug(slot);
    o = nextOf(*child, "outcome", pulled);
    EXPECT_EQ(o["action"], "failed") << o;
    EXPECT_TRUE(o["error"].is_string() && !o["error"].get<std::string>().empty()) << o;

    unit(next);
    o = nextOf(*child, "outcome", next);
    EXPECT_EQ(o["action"], "updated") << o;
    expectFlashHolds(*byserial[next], 2, file, next);

    EXPECT_EQ(stop(*child), 1) << "one unit failed: " << child->output();
    const jsontest::JsonRun run = jsontest::parseRun(child->output(), 1, "update");
    std::map<std::string, int> arrivals, outcomes;
    for (const json& a : run.of("arrived")) ++arrivals[a["serial"]];
    for (const json& a : run.of("outcome")) ++outcomes[a["serial"]];
    const std::map<std::string, std::string> actions = {{sHex(stale), "updated"},
                                                        {sHex(current), "up_to_date"},
                                                        {sHex(other), "refused"},
                                                        {sHex(pulled), "failed"},
                                                        {sHex(next), "updated"}};
    for (const auto& a : actions) {
        EXPECT_EQ(arrivals[a.first], 1) << a.first << " (its own restart is not a new unit)";
        EXPECT_EQ(outcomes[a.first], 1) << a.first;
    }
    EXPECT_EQ(arrivals.size(), actions.size()) << child->output();

    const std::vector<json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), actions.size());
    for (const json& h : history) {
        EXPECT_EQ(h["station"], true) << h;
        EXPECT_EQ(h["action"], actions.at(h["serial"])) << h;
    }
}

// On the terminal: a line per finished unit and the running count; Ctrl+C
// in the middle of an update stops it, prints the count and exits 1. The
// same unit plugged in again under a new station is completed.
TEST_F(StationCli, CtrlCStopsTheUnitInProgressAndPrintsTheCount) {
    const uint32_t serial = 0x1000000A;
    {
        auto child = station(false);
        const int slot = unit(serial, {"delay=write@*:40"});
        std::string line;
        ASSERT_TRUE(child->readLine(sHex(serial) + "  " + kModelName + "  arrived", &line, kUnitMs))
            << child->output();
        // Once writing has begun.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return byserial[serial]->requests(tsim::Step::Write) > 2; }, kUnitMs, 20));
        EXPECT_EQ(stop(*child), 1) << child->output();
        const std::string out = child->output();
        EXPECT_NE(out.find(sHex(serial) + "  " + kModelName +
                           "  2.10.4 (1234) -> 2.15.1 (5678)  stopped"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Station stopped: 1 unit handled: 0 updated, 0 up to date, 1 failed"),
                  std::string::npos)
            << out;
        // Off a terminal: plain lines, no live line redrawn in place.
        EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
        EXPECT_EQ(out.find(sHex(serial) + "  firmware"), std::string::npos) << out;
        bus->unplug(slot);
    }
    auto child = station(false);
    unit(serial);
    std::string line;
    ASSERT_TRUE(child->readLine(sHex(serial) + "  " + kModelName + "  ", &line, kUnitMs));
    ASSERT_TRUE(child->readLine(sHex(serial) + "  " + kModelName + "  ", &line, kUnitMs))
        << child->output();
    EXPECT_NE(line.find("-> 2.15.1 (5678)  updated"), std::string::npos) << line;
    ASSERT_TRUE(
        child->readLine("1 unit handled: 1 updated, 0 up to date, 0 failed", &line, kUnitMs))
        << child->output();
    expectFlashHolds(*byserial[serial], 2, file, serial);
    EXPECT_EQ(stop(*child), 0) << child->output();
}

// -d and --model narrow the station: a unit of another model, or one -d does
// not name, is not taken, and nothing is sent to it.
TEST_F(StationCli, TakesOnlyTheUnitsItIsToldTo) {
    const uint32_t wanted = 0x1000000A, unnamed = 0x2000000A, other = 0x3000000A;
    auto child = station(true, {"-d", sHex(wanted) + "," + sHex(other), "--model", "ts-switch2"});
    unit(unnamed);
    unit(other, {}, sOtherModel);
    unit(wanted);
    EXPECT_EQ(nextOf(*child, "outcome", wanted)["action"], "updated");
    EXPECT_EQ(stop(*child), 0) << child->output();
    const jsontest::JsonRun run = jsontest::parseRun(child->output(), 0, "update");
    ASSERT_EQ(run.of("arrived").size(), 1u) << child->output();
    EXPECT_EQ(run.of("arrived")[0]["serial"], sHex(wanted));
    for (uint32_t serial : {unnamed, other}) {
        EXPECT_EQ(byserial[serial]->requests(tsim::Step::Init), 0u) << sHex(serial);
        EXPECT_EQ(byserial[serial]->requests(tsim::Step::Write), 0u) << sHex(serial);
    }
}

// On a terminal a unit in progress has a live line, erased when the unit's
// own line is printed; with --json on a terminal there is none.
TEST_F(StationCli, ALiveLinePerUnitInProgressOnATerminalOnly) {
    const uint32_t serial = 0x1000000A, second = 0x2000000A;
    const std::string doneLine =
        sHex(serial) + "  " + kModelName + "  2.10.4 (1234) -> 2.15.1 (5678)  updated";
    {
        auto child = station(false, {}, true);
        unit(serial, {"delay=write@*:5"});
        ASSERT_TRUE(child->readUntil(sHex(serial) + "  firmware [", kUnitMs)) << child->output();
        ASSERT_TRUE(child->readUntil("1 unit handled: 1 updated, 0 up to date, 0 failed", kUnitMs))
            << child->output();
        EXPECT_EQ(stop(*child), 0) << child->output();
        const std::string out = child->output();
        EXPECT_LT(out.rfind(sHex(serial) + "  firmware ["), out.find(doneLine)) << out;
        EXPECT_NE(out.find("\033[1F\033[J" + doneLine), std::string::npos)
            << "the live line was left above the unit's line: " << out;
        EXPECT_EQ(out.find(sHex(serial) + "  ", out.find(doneLine) + doneLine.size()),
                  std::string::npos)
            << "the unit's live line outlived it: " << out;
        expectFlashHolds(*byserial[serial], 2, file, serial);
    }
    auto child = station(true, {}, true);
    unit(second, {"delay=write@*:5"});
    ASSERT_TRUE(child->readUntil("{\"type\":\"outcome\",\"serial\":\"" + sHex(second), kUnitMs))
        << child->output();
    EXPECT_EQ(stop(*child), 0) << child->output();
    EXPECT_EQ(child->output().find('\033'), std::string::npos) << child->output();
}

// A loader that answers under the serial number of no unit, here an i.MX
// board's live loader as a recovery station on the same host brings it up,
// is left alone with one line; nothing is sent to it, and a unit plugged in
// beside it is updated as usual.
TEST_F(StationCli, ALiveLoaderOnTheBusIsLeftAlone) {
    auto child = station(false);
    bootromsim::ImxLiveLoader live(*bus, nullptr, {1, 2, 3, 4});
    live.runNow();
    ASSERT_TRUE(live.waitStarts(1, kUnitMs)) << live.error();
    // The walk that finds the unit finds the live loader too.
    const uint32_t serial = 0x1000000A;
    unit(serial);
    ASSERT_TRUE(child->readUntil(
        sHex(serial) + "  " + kModelName + "  2.10.4 (1234) -> 2.15.1 (5678)  updated", kUnitMs))
        << child->output();
    EXPECT_EQ(stop(*child), 0) << child->output();
    const std::string out = child->output();
    const auto count = [&out](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("  arrived"), 1u) << out;
    EXPECT_EQ(count(sHex(serial) + "  " + kModelName + "  arrived"), 1u) << out;
    EXPECT_EQ(count("DEADDEAD  a loader without a serial number of its own (a board's live "
                    "loader, or a loader that lost it): left alone"),
              1u)
        << out;
    EXPECT_EQ(live.device()->requests(tsim::Step::System), 0u) << "the live loader was asked";
    EXPECT_EQ(live.device()->requests(tsim::Step::Init), 0u) << "the live loader was written to";
    EXPECT_TRUE(live.present());
}
