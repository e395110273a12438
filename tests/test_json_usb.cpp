// --json over the emulated USB bus, through the real binary: the device
// objects of -D (names with any byte in them) and the progress of a -U that
// writes a 1 MiB image, read line by line as it arrives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aVersion.h"
#include "child_process.h"
#include "emulated_usb.h"
#include "json_lines.h"
#include "update_sim.h"

using jsontest::json;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the quiet module of model 13 and overrides what discovery reports. The major version
// is fixed at 2, so minor 10 and patch 4 give 2.10.4.
tsim::DeviceConfig named(uint32_t serial, uint8_t address, uint8_t minor, uint8_t patch,
                         uint32_t build, const std::string& name) {
    tsim::DeviceConfig c = usbtest::quietModule(serial, 13);
    c.module.address = address;
    c.module.version = aVersion_Pack(2, minor, patch);
    c.module.build = build;
    c.module.name = name;
    return c;
}

class JsonUsb : public usbtest::EmulatedUsb {
   protected:
    // Takes the arguments by value because it appends to them. It returns only when the program
    // has ended or 60 seconds have passed, so it suits checks on the complete output.
    RunResult updater(std::vector<std::string> args) {
        args.insert(args.end(), {"-i", dir.path()});
        testing_support::RunOptions options;
        options.timeoutMs = 60000;
        return testing_support::runUpdater(args, options);
    }
    TempDir dir;
};

TEST_F(JsonUsb, DeviceNamesWithAnyByteComeThroughEscapedAndIntact) {
    const std::string quoted = "bench \"hub\" \\ 1";
    // The explicit length 13 counts three letters, ESC, "[31m", "red", BEL and DEL. It has to
    // change along with the text.
    const std::string control = std::string("ctl\x1b[31mred\x07\x7f", 13);
    // 0xE9 opens a three-byte UTF-8 sequence but a space follows it, and 0xFF never occurs in
    // UTF-8, so each of them is invalid on its own.
    const std::string notUtf8 = "caf\xe9 \xff";
    plug(named(0x11111111, 2, 10, 3, 1001, "not read before 2.10.4"));
    plug(named(0x22222222, 4, 10, 4, 1002, quoted));
    plug(named(0x33333333, 6, 11, 0, 1003, control));
    plug(named(0x44444444, 8, 10, 4, 1004, notUtf8));
    // The slot number is kept because the fault is set per slot, and it has to be in place before
    // the updater runs.
    const int claimed = plug(named(0x55555555, 10, 10, 4, 1005, "busy"));
    bus->setFaults(claimed, {true, 0, false, 0});

    const RunResult r = updater({"--json", "-D", "-t", "USB"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Checked on the raw text, since parsing turns the escape back into the byte itself.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "the name's bytes are escaped";
    std::map<std::string, json> bySerial;
    // Keyed by serial number, so the order in which devices are found does not matter. A serial
    // reported twice would overwrite its entry and leave fewer than five.
    for (const json& d : jsontest::parseRun(r.out, r.status, "discover").of("device"))
        bySerial[d["serial"]] = d;
    // The claimed device counts too: it gets an object of its own, with an error in it.
    ASSERT_EQ(bySerial.size(), 5u) << r.out;

    const std::string model = aDefs_GetModelName(13);
    // Compares the whole object, so an added, missing or renamed field fails here. The other
    // devices are checked only for the fields in which they differ.
    EXPECT_EQ(bySerial["22222222"], (json{{"type", "device"},
                                          {"serial", "22222222"},
                                          {"model", model},
                                          {"model_code", 13},
                                          {"transport", "USB"},
                                          {"version", "2.10.4"},
                                          {"build", 1002},
                                          {"address", 4},
                                          {"router", 4},
                                          {"name", quoted}}));
    EXPECT_EQ(bySerial["33333333"]["name"], control) << bySerial["33333333"];
    // Bytes that are not UTF-8 become U+FFFD; the rest of the name stays.
    EXPECT_EQ(bySerial["44444444"]["name"], "caf\xef\xbf\xbd \xef\xbf\xbd");
    // The simulated module does hold a name, so its absence comes from the version, one patch
    // short of 2.10.4.
    EXPECT_FALSE(bySerial["11111111"].contains("name")) << "names are read from 2.10.4 on";
    EXPECT_EQ(bySerial["11111111"]["version"], "2.10.3");
    // A device in use says why instead of a version it could not read.
    EXPECT_FALSE(bySerial["55555555"].value("error", "").empty()) << bySerial["55555555"];
    EXPECT_FALSE(bySerial["55555555"].contains("version"));

    // The terminal table of the same bus shows those bytes as '.'.
    const RunResult table = updater({"-D", "-t", "USB"});
    ASSERT_EQ(table.status, 0) << table.err;
    // ESC, BEL and DEL each become one dot, while "[31m" is printable and stays. The newline in
    // the pattern makes the name the end of its row.
    EXPECT_NE(table.out.find("ctl.[31mred..\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("caf. .\n"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

// Each line of a running program's standard output with the time it came.
struct TimedLine {
    // Taken by the test after it has read and parsed the line, not by the program that wrote it.
    Clock::time_point at;
    json object;
};

TEST_F(JsonUsb, ProgressOfAOneMebibyteUpdateArrivesSteadily) {
    tsim::DeviceConfig c = named(updatetest::kSerial, 2, 10, 4, 1234, "bench");
    c.module.model = updatetest::kModel;
    c.restartDelay = tsim::Millis(50);
    plug(c);
    birdwriter::FirmwareRecipe recipe = updatetest::recipe(true);
    constexpr uint64_t kImage = 1 << 20;
    recipe.firmwareSize = kImage;
    const std::string path =
        updatetest::writeBird(dir, "big.bird", birdwriter::MakeFirmware(recipe));

    const Clock::time_point started = Clock::now();
    testing_support::ChildProcess child({testing_support::updaterBinary(), "--json", "-U", "-d",
                                         "40F5849A", "-f", path, "-i", dir.path()});
    ASSERT_TRUE(child.started());
    std::vector<TimedLine> lines;
    std::string out;
    const Clock::time_point deadline = started + std::chrono::seconds(120);
    for (std::string line;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !child.readLine("", &line, static_cast<int>(left.count()))) break;
        out += line + "\n";
        const json o = json::parse(line, nullptr, false);
        if (!o.is_discarded()) lines.push_back({Clock::now(), o});
        if (o.is_object() && o.value("type", "") == "result") break;
    }
    const int wait = child.wait(10000);
    ASSERT_TRUE(wait != -1 && WIFEXITED(wait)) << out;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const int status = WEXITSTATUS(wait);
    ASSERT_EQ(status, 0) << out;
    const jsontest::JsonRun run = jsontest::parseRun(out, status, "update");

    std::map<std::string, std::vector<TimedLine>> phases;
    for (const TimedLine& l : lines)
        if (l.object["type"] == "progress") phases[l.object["phase"]].push_back(l);
    ASSERT_EQ(phases.count("loader"), 1u) << out;
    ASSERT_EQ(phases.count("firmware"), 1u) << out;
    for (const auto& [phase, progress] : phases) {
        SCOPED_TRACE(phase);
        uint64_t done = 0;
        for (const TimedLine& l : progress) {
            EXPECT_EQ(l.object["serial"], "40F5849A");
            EXPECT_GE(l.object["done"].get<uint64_t>(), done) << "progress never goes back";
            done = l.object["done"].get<uint64_t>();
        }
        const json& last = progress.back().object;
        EXPECT_EQ(last["done"], last["total"]) << "a phase ends at 100%";
        EXPECT_EQ(
            std::count_if(progress.begin(), progress.end(),
                          [](const TimedLine& l) { return l.object["done"] == l.object["total"]; }),
            1)
            << "100% is reported once";
        // About ten a second at most, and the one at 100%.
        EXPECT_LE(progress.size(), static_cast<size_t>(elapsed * 10) + 2) << elapsed << " s";
    }
    const std::vector<TimedLine>& firmware = phases["firmware"];
    EXPECT_EQ(firmware.back().object["total"], kImage);
    for (size_t i = 1; i < firmware.size(); ++i) {
        const double gap =
            std::chrono::duration<double>(firmware[i].at - firmware[i - 1].at).count();
        EXPECT_LE(gap, 1.0) << "no progress for " << gap << " s before " << firmware[i].object;
    }
    EXPECT_GE(firmware.size(), 3u) << "a transfer this long reports along the way";

    ASSERT_EQ(run.of("updated").size(), 1u) << out;
    const json updated = run.of("updated")[0];
    EXPECT_EQ(updated["serial"], "40F5849A");
    EXPECT_EQ(updated["from"], (json{{"version", "2.10.4"}, {"build", 1234}}));
    EXPECT_EQ(updated["to"], (json{{"version", "2.15.1"}, {"build", updatetest::kNewBuild}}));
    EXPECT_GT(updated["seconds"].get<double>(), 0.0);
    // The device's one outcome closes its lines.
    ASSERT_FALSE(run.objects.empty());
    const json& outcome = run.objects.back();
    EXPECT_EQ(outcome, (json{{"type", "outcome"},
                             {"serial", "40F5849A"},
                             {"action", "updated"},
                             {"from", updated["from"]},
                             {"to", updated["to"]},
                             {"error", nullptr},
                             {"left", "new firmware"},
                             {"seconds", outcome["seconds"]},
                             {"signature", "unsigned"},
                             {"key", nullptr},
                             {"allowed_unsigned", false}}));
    EXPECT_GT(outcome["seconds"].get<double>(), 0.0);
}

}  // namespace
