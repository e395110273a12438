// What the console display writes, on a terminal and into a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests_support.h"

using testing_support::RunOptions;
using testing_support::runProgram;

namespace {

// The environment variable DISPLAY_PROBE names the program to run; when it is unset, the bare name
// goes to runProgram.
std::string probe() {
    const char* path = getenv("DISPLAY_PROBE");
    return path ? path : "display_probe";
}

// Builds one expected frame. The leading carriage return makes it overwrite the previous one, and
// %3d keeps the percentage at a fixed width: 0 gives "(  0% ) ".
std::string bar(int filled, int padding, int percent) {
    char pct[16];
    snprintf(pct, sizeof(pct), "(%3d%% ) ", percent);
    return "\r[" + std::string(filled, '=') + ">" + std::string(padding, ' ') + "] " + pct;
}

// Wipes the bar before a message: the 88 blanks outrun the longest frame expected here, 81 columns
// at 100%, and the second return puts the message at the left edge.
const std::string kBlank = "\r" + std::string(88, ' ') + "\r";

TEST(CLI_Display, ProgressBarFramesOnATerminal) {
    RunOptions options;
    options.onPty = true;
    const auto run = runProgram({probe(), "progress"}, options);
    // The label takes its room from the bar: " (Loader) " is 10 characters, so 68 cells shrink to
    // 58, and 25% of 58 is 14 whole cells.
    ASSERT_EQ(run.status, 0);
    // The terminal turns "\n" into "\r\n".
    const std::string expected = bar(0, 68, 0) + bar(34, 34, 50) + bar(69, 0, 100) +
                                 "\r (Loader) [" + std::string(14, '=') + ">" +
                                 std::string(44, ' ') + "] ( 25% ) " + kBlank + "done\r\n";
    EXPECT_EQ(run.out, expected);
}

TEST(CLI_Display, ByteProgressNamesPhaseAndCountsOnATerminal) {
    RunOptions options;
    options.onPty = true;
    const auto run = runProgram({probe(), "bytes"}, options);
    ASSERT_EQ(run.status, 0);
    const std::string half = "(firmware 524288/1048576 bytes) [";
    const size_t at = run.out.find(half);
    ASSERT_NE(at, std::string::npos) << run.out;
    // Searching from `at` keeps an earlier frame from supplying the percentage.
    EXPECT_NE(run.out.find("( 50% )", at), std::string::npos);
    EXPECT_NE(run.out.find("(firmware 1048576/1048576 bytes) ["), std::string::npos);
    EXPECT_NE(run.out.find("(100% )"), std::string::npos);
    EXPECT_NE(run.out.find(kBlank + "done\r\n"), std::string::npos);
}

TEST(CLI_Display, SpinnerCyclesEightFramesOnATerminal) {
    RunOptions options;
    options.onPty = true;
    const auto run = runProgram({probe(), "spinner"}, options);
    ASSERT_EQ(run.status, 0);
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    std::string expected;
    // The six trailing blanks erase the dots left over when a shorter frame follows a longer one.
    for (int i = 0; i < 8; ++i) expected += std::string("\r ") + frames[i] + "      \r";
    expected += "\r (Download) .      \r";  // the ninth frame wraps to the first
    expected += kBlank + "spun\r\n";
    EXPECT_EQ(run.out, expected);
}

TEST(CLI_Display, NothingButMessagesWhenRedirected) {
    for (const char* mode : {"progress", "bytes", "spinner"}) {
        const auto run = runProgram({probe(), mode});
        ASSERT_EQ(run.status, 0) << mode;
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << mode;
        EXPECT_EQ(run.err.find('\r'), std::string::npos) << mode;
    }
    EXPECT_EQ(runProgram({probe(), "progress"}).out, "done\n");
    // The closing message of this mode goes to standard error; on the terminal above, it arrived
    // in run.out with the frames.
    const auto spinner = runProgram({probe(), "spinner"});
    EXPECT_EQ(spinner.out, "");
    EXPECT_EQ(spinner.err, "spun\n");
}

// A message longer than the stack buffer is printed whole, not cut.
TEST(CLI_Display, LongMessagesArePrintedWholeAndMutingSilencesBothLevels) {
    const auto run = runProgram({probe(), "long"});
    ASSERT_EQ(run.status, 0);
    // The comparison is exact, so a message that muting failed to stop would show up as extra
    // text.
    EXPECT_EQ(run.out, std::string(3000, 'x') + "\n" + "level seven\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
