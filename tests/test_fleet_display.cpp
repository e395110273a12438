// What the operator sees while several devices are updated at once: the
// console's lines per device, the summary table and the exit status, and
// the per-device display that device threads share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FleetConsole.h"
#include "FleetDisplay.h"
#include "FleetSummary.h"
#include "JsonDisplay.h"
#include "RecordingDisplay.h"
#include "StationCount.h"
#include "StopRequest.h"

namespace {

// Flushes, then reads the stream from its start. Reading stops at the end of the file, so later
// console output is appended and a test may call this again for the longer text.
std::string sRead(FILE* f) {
    fflush(f);
    rewind(f);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return text;
}

// Gives each test two temporary files in place of the console's output and error streams, so what
// was printed can be compared byte for byte.
class FleetConsoleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        out = tmpfile();
        err = tmpfile();
        ASSERT_TRUE(out && err);
    }
    void TearDown() override {
        fclose(out);
        fclose(err);
    }
    FILE* out = nullptr;
    FILE* err = nullptr;
};

// Off a terminal, one line when a device starts a phase, however many
// progress calls the transfer makes; no control characters.
TEST_F(FleetConsoleTest, PlainLinesOnlyAtPhaseChanges) {
    FleetConsole console(out, err, {0x1000000A, 0x2000000E}, false);
    // Steps of 7 up to 700 make 101 calls, yet only one loader line is expected; the firmware loop
    // below makes 101 as well.
    for (uint64_t done = 0; done <= 700; done += 7)
        console.progress(0x1000000A, "loader", done, 700);
    console.progress(0x2000000E, "loader", 0, 700);
    for (uint64_t done = 0; done <= 3000; done += 30)
        console.progress(0x1000000A, "firmware", done, 3000);
    console.error_message("2000000E: it failed");
    console.finish();
    EXPECT_EQ(sRead(out),
              "1000000A: loader, 700 bytes\n"
              "2000000E: loader, 700 bytes\n"
              "1000000A: firmware, 3000 bytes\n");
    EXPECT_EQ(sRead(err), "2000000E: it failed\n");
}

// On a terminal, one line per device redrawn in place: each redraw goes
// back over the lines before writing them again, and a message is
// written above them, never into a line.
TEST_F(FleetConsoleTest, LiveLinesAreRedrawnInPlace) {
    FleetConsole console(out, err, {0x1000000A, 0x2000000E}, true);
    console.progress(0x1000000A, "loader", 0, 700);
    console.progress(0x2000000E, "loader", 700, 700);
    console.info_message("note");
    console.progress(0x1000000A, "loader", 700, 700);
    console.finish();
    // Moves the cursor to the start of the line two rows up, then clears to the end of the screen.
    // The 2 is the number of devices, one row each.
    const std::string up = "\033[2F\033[J";
    const std::string empty = "[                                        ]";
    const std::string full = "[========================================]";
    // The first draw has no lines to go back over, and the second device shows as waiting. The
    // next progress call, the message and the last progress call each go back once, giving three
    // jumps; finish adds nothing.
    EXPECT_EQ(sRead(out), "1000000A  loader   " + empty + "   0%\n" + "2000000E  waiting\n" + up +
                              "1000000A  loader   " + empty + "   0%\n" + "2000000E  loader   " +
                              full + " 100%\n" + up + "note\n" + "1000000A  loader   " + empty +
                              "   0%\n" + "2000000E  loader   " + full + " 100%\n" + up +
                              "1000000A  loader   " + full + " 100%\n" + "2000000E  loader   " +
                              full + " 100%\n");
    // After finish the lines stay; what follows goes below them.
    console.info_message("summary");
    // The text ends in exactly the 8 characters of the message, so no device lines were drawn
    // again after it.
    EXPECT_EQ(sRead(out).substr(sRead(out).size() - 8), "summary\n");
}

// Redraws within a phase are paced; its start and its end always draw.
TEST_F(FleetConsoleTest, LiveRedrawsArePaced) {
    FleetConsole console(out, err, {0x1000000A}, true);
    for (uint64_t done = 0; done <= 1000; ++done)
        console.progress(0x1000000A, "firmware", done, 1000);
    const std::string text = sRead(out);
    size_t draws = 0;
    // With a single device, each draw writes this text once. Stepping one character past a match
    // keeps the search from finding the same draw again.
    for (size_t at = 0; (at = text.find("1000000A  firmware", at)) != std::string::npos; ++at)
        ++draws;
    EXPECT_GE(draws, 2u);
    // 1001 progress calls are made, so a count under 20 shows that most of them drew nothing.
    EXPECT_LT(draws, 20u) << "a redraw per progress call";
    EXPECT_NE(text.rfind("100%\n"), std::string::npos);
}

// A station's lines come and go with its units: a unit's line appears when
// it starts and leaves when its outcome is told, and with no line left a
// message erases nothing above it.
TEST_F(FleetConsoleTest, LinesComeAndGoWithTheUnits) {
    FleetConsole console(out, err, {}, true);
    console.info_message("watching");
    console.add(0x1000000A);
    console.progress(0x1000000A, "loader", 700, 700);
    console.add(0x2000000E);
    console.drop(0x1000000A);
    console.info_message("1000000A done");
    console.drop(0x2000000E);
    console.info_message("count");
    const std::string up1 = "\033[1F\033[J", up2 = "\033[2F\033[J";
    const std::string loaded =
        "1000000A  loader   [========================================] 100%\n";
    EXPECT_EQ(sRead(out), "watching\n1000000A  starting\n" + up1 + loaded + up1 + loaded +
                              "2000000E  starting\n" + up2 + "2000000E  starting\n" + up1 +
                              "1000000A done\n2000000E  starting\n" + up1 + "count\n");
}

using A = UpdateOutcome::Action;
using L = UpdateOutcome::Left;

// One device's outcome as the update leaves it: `touched` once something
// that changes the device was sent.
UpdateOutcome sOutcome(uint32_t serial, A action, L left = L::Application, bool touched = true) {
    UpdateOutcome o;
    o.serial = serial;
    o.action = action;
    o.ok = action == A::Updated || action == A::UpToDate || action == A::WouldWrite;
    o.stopped = action == A::Stopped;
    o.started = action != A::NotStarted;
    o.touched = touched && o.started && action != A::UpToDate && action != A::WouldWrite &&
                action != A::Refused;
    o.rerun_helps = o.stopped || (action == A::Failed && o.touched);
    o.left = left;
    if (o.started) {
        o.from_known = true;
        o.from_version = "2.10.4";
        o.from_build = 1234;
        o.to_version = "2.15.1";
        o.to_build = 5678;
    }
    o.seconds = 2.5;
    return o;
}

UpdateOutcome sUnreached(uint32_t serial) {
    UpdateOutcome o = sOutcome(serial, A::Failed, L::Application, false);
    o.from_known = false;
    o.cause = "not found over USB or TCP/IP";
    return o;
}

// A rerun is advised only where one can help: a transfer that broke or a
// Ctrl+C, not a device never found or a file refused.
TEST(FleetSummary, ExitStatusAndClosingError) {
    UpdateOutcome refused = sOutcome(3, A::Refused);
    refused.cause = "model mismatch";
    UpdateOutcome notStarted = sOutcome(3, A::NotStarted);
    notStarted.stopped = true;  // Ctrl+C before its turn
    notStarted.rerun_helps = true;
    const struct {
        const char* name;
        std::vector<UpdateOutcome> outcomes;
        int status;
        std::string error;
    } cases[] = {
        {"all updated", {sOutcome(1, A::Updated, L::NewFirmware), sOutcome(2, A::Updated)}, 0, ""},
        {"up to date is success",
         {sOutcome(1, A::UpToDate), sOutcome(2, A::Updated, L::NewFirmware)},
         0,
         ""},
        {"one transfer broke",
         {sOutcome(1, A::Updated, L::NewFirmware), sOutcome(2, A::Failed, L::Loader)},
         1,
         "1 of 2 devices were not updated; run the same command again"},
        {"not found and refused: no rerun advice",
         {sOutcome(1, A::UpToDate), sUnreached(2), refused},
         1,
         "2 of 3 devices were not updated"},
        {"stopped, one never started",
         {sOutcome(1, A::Updated, L::NewFirmware), sOutcome(2, A::Stopped, L::Loader), notStarted},
         kStoppedStatus,
         "Stopped by Ctrl+C: 2 of 3 devices were not updated; run the same command again"},
        {"a failure beside a stop",
         {sUnreached(1), sOutcome(2, A::Stopped, L::Loader)},
         kStoppedStatus,
         "Stopped by Ctrl+C: 2 of 2 devices were not updated; run the same command again"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FleetExitStatus(c.outcomes), c.status) << c.name;
        EXPECT_EQ(FleetFailureText(c.outcomes), c.error) << c.name;
    }
    EXPECT_EQ(FleetExitStatus({sOutcome(1, A::WouldWrite), sOutcome(2, A::UpToDate)}), 0);
    EXPECT_EQ(FleetFailureText({sOutcome(1, A::WouldWrite), refused}, true),
              "1 of 2 devices would not be updated");
}

// Where a device was left is told only of one the tool wrote to; one it
// never touched gets its cause instead.
TEST(FleetSummary, TableTellsWhereEachDeviceWasLeft) {
    UpdateOutcome refused = sOutcome(0x7000000A, A::Refused);
    refused.cause = "older build";
    const std::vector<std::string> lines = FleetSummaryLines(
        {sOutcome(0x1000000A, A::Updated, L::NewFirmware),
         sOutcome(0x2000000E, A::Failed, L::Loader),
         sOutcome(0x3000000A, A::Failed, L::Unconfirmed),
         sOutcome(0x4000000E, A::Stopped, L::Loader), sOutcome(0x5000000A, A::NotStarted),
         sUnreached(0x0BADF00D), sOutcome(0x6000000E, A::UpToDate), refused});
    const std::vector<std::string> expected = {
        "Device    From (build)            To (build)              Result                          "
        "              Seconds",
        "1000000A  2.10.4 (1234)           2.15.1 (5678)           updated                         "
        "                  2.5",
        "2000000E  2.10.4 (1234)           2.15.1 (5678)           failed, runs its loader         "
        "                  2.5",
        "3000000A  2.10.4 (1234)           2.15.1 (5678)           failed, new firmware written, "
        "not confirmed       2.5",
        "4000000E  2.10.4 (1234)           2.15.1 (5678)           stopped, runs its loader        "
        "                  2.5",
        "5000000A  -                       -                       not started                     "
        "                  2.5",
        "0BADF00D  -                       2.15.1 (5678)           failed: not found over USB or "
        "TCP/IP              2.5",
        "6000000E  2.10.4 (1234)           2.15.1 (5678)           up to date                      "
        "                  2.5",
        "7000000A  2.10.4 (1234)           2.15.1 (5678)           refused: older build            "
        "                  2.5",
    };
    EXPECT_EQ(lines, expected);

    // A dry run's table is its plan.
    const std::vector<std::string> plan =
        FleetSummaryLines({sOutcome(0x1000000A, A::WouldWrite), refused}, true);
    const std::vector<std::string> expectedPlan = {
        "Device    Runs now (build)        Would write (build)     Action",
        "1000000A  2.10.4 (1234)           2.15.1 (5678)           would write",
        "7000000A  2.10.4 (1234)           2.15.1 (5678)           refused: older build",
    };
    EXPECT_EQ(plan, expectedPlan);
}

// A station's line per finished unit and its running count: a unit
// stopped in the middle of its update is a failed one.
TEST(StationCount, LinePerUnitAndRunningCount) {
    UpdateOutcome updated = sOutcome(0x1000000A, A::Updated, L::NewFirmware);
    updated.model = "TS-Switch2";
    EXPECT_EQ(StationUnitLine(updated),
              "1000000A  TS-Switch2  2.10.4 (1234) -> 2.15.1 (5678)  updated  2.5 s");
    EXPECT_EQ(StationUnitLine(sUnreached(0x0BADF00D)),
              "0BADF00D  ?  - -> 2.15.1 (5678)  failed: not found over USB or TCP/IP  2.5 s");

    StationCount count;
    EXPECT_EQ(count.text(), "0 units handled: 0 updated, 0 up to date, 0 failed");
    count.add(updated);
    EXPECT_EQ(count.text(), "1 unit handled: 1 updated, 0 up to date, 0 failed");
    for (A action : {A::UpToDate, A::Refused, A::Failed, A::Stopped, A::Updated})
        count.add(sOutcome(2, action));
    EXPECT_EQ(count.text(), "6 units handled: 2 updated, 1 up to date, 3 failed");
}

// A station's progress lines with --json: one line at the end of a unit's
// phase, not two, and nothing kept of a unit once its outcome is written,
// however many units come and go.
TEST_F(FleetConsoleTest, JsonProgressPaceEndsWithEachUnit) {
    JsonDisplay json(out, err, "2.12.2");
    json.begin("update");
    constexpr uint32_t kUnits = 300;
    for (uint32_t serial = 0x6C000001; serial < 0x6C000001 + kUnits; ++serial) {
        for (const char* phase : {"loader", "firmware"}) {
            json.progress(serial, phase, 0, 100);
            json.progress(serial, phase, 100, 100);
            json.progress(serial, phase, 100, 100);  // the end again: no line
        }
        UpdateOutcome o;
        o.serial = serial;
        json.outcome(o);
        EXPECT_EQ(json.paced_devices(), 0u) << "a unit's pace outlived its outcome";
    }
    // Between a unit's first progress line and its outcome it is paced.
    json.progress(0x7C000001, "firmware", 0, 100);
    EXPECT_EQ(json.paced_devices(), 1u);
    const std::string text = sRead(out);
    size_t progress = 0;
    for (size_t at = text.find("\"type\":\"progress\""); at != std::string::npos;
         at = text.find("\"type\":\"progress\"", at + 1))
        ++progress;
    EXPECT_EQ(progress, kUnits * 4 + 1) << "two lines per phase of each unit";
}

// Device threads share one display: every call reaches it whole, each
// device's errors carry its serial number, and its chatter goes to the
// trace instead of the console.
TEST(FleetDeviceDisplay, ErrorsArePrefixedAndCallsDoNotInterleave) {
    RecordingDisplay real;
    FleetDisplay shared(real);
    std::vector<std::thread> threads;
    for (uint32_t serial : {0x1000000Au, 0x2000000Eu, 0x3000000Au, 0x4000000Eu}) {
        threads.emplace_back([&shared, serial] {
            // Each thread has its own display bound to its serial number; only the shared one
            // behind it is used by all four.
            FleetDeviceDisplay display(shared, serial);
            for (int i = 0; i < 200; ++i) {
                display.progress(serial, "firmware", static_cast<uint64_t>(i), 200);
                // Neither this message nor the single bar below may reach the real display, whose
                // info and fractions lists are checked to be empty.
                display.message(UpdaterDisplayInterface::INFO, "block %d", i);
                display.update_progress(0.5, "single bar");
            }
            display.message(UpdaterDisplayInterface::ERROR, "failed at %d", 200);
        });
    }
    // The recorded lists are read directly afterwards, so every thread must have ended first.
    for (std::thread& t : threads) t.join();
    // Four threads of 200 progress calls each: a lost call would leave fewer than 800.
    EXPECT_EQ(real.steps.size(), 800u);
    EXPECT_TRUE(real.info.empty()) << real.info.front();
    EXPECT_TRUE(real.fractions.empty()) << "the single-device bar was drawn";
    std::vector<std::string> errors = real.errors;
    // Threads finish in any order, so the errors are sorted before comparison.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors,
              (std::vector<std::string>{"1000000A: failed at 200", "2000000E: failed at 200",
                                        "3000000A: failed at 200", "4000000E: failed at 200"}));
}

}  // namespace
