// The diagnostic trace: package gating, the line limit and whole lines
// from concurrent writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "Log.h"

namespace {

// Points the process-wide Log at a temporary file, writes through it and reads the file back. The
// output and the package mask are static, so the fixture sets them before each test and resets
// them after; the output is detached before the file is closed, so Log does not keep a closed
// stream. Tests with several writers join their threads before calling written().
class LogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        sink = tmpfile();
        ASSERT_NE(sink, nullptr);
        Log::SetOutput(sink);
        Log::package_bitmask = 0;
    }
    void TearDown() override {
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(sink);
    }
    // Reads from the start of the file, so the result is everything logged since SetUp, not just
    // what is new.
    std::string written() {
        fflush(sink);
        rewind(sink);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), sink)) > 0) text.append(chunk, n);
        return text;
    }
    FILE* sink = nullptr;
};

TEST_F(LogTest, OnlyActivePackagesAndPackageZeroAreWritten) {
    Log::log(0, "always %d\n", 0);
    Log::log(DEBUG_Network_FIRM, "loader\n");
    Log::ActivatePackage(DEBUG_Network_FIRM);
    Log::log(DEBUG_Network_FIRM, "loader %s\n", "on");
    Log::log(DEBUG_Updater, "updater\n");
    Log::ActivatePackage(DEBUG_Updater | DEBUG_APP);
    Log::log(DEBUG_Updater, "updater on\n");
    Log::log(DEBUG_APP | DEBUG_BirdFile, "either bit\n");
    Log::DeactivatePackage(DEBUG_Updater);
    Log::log(DEBUG_Updater, "updater off\n");
    EXPECT_EQ(written(), "always 0\nloader on\nupdater on\neither bit\n");
}

TEST_F(LogTest, NoLineEndIsAddedAndLongLinesAreCut) {
    Log::log(0, "a");
    Log::log(0, "b\n");
    // Longer than the limit: 2047 of the 3000 characters are kept, and no line end takes the place
    // of the rest.
    const std::string wide(3000, 'w');
    Log::log(0, "%s", wide.c_str());
    EXPECT_EQ(written(), "ab\n" + std::string(2047, 'w'));
}

TEST_F(LogTest, SilencedWithoutAnOutput) {
    Log::SetOutput(nullptr);
    Log::log(0, "dropped\n");
    // Lines logged without an output are lost, not held back until one is set.
    Log::SetOutput(sink);
    EXPECT_EQ(written(), "");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
    const int kLines = 2000;
    auto writer = [](char mark) {
        const std::string body(300, mark);
        for (int i = 0; i < kLines; ++i) Log::log(0, "%s\n", body.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::istringstream lines(written());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The size check comes first, so line[0] exists below. A length of 300 and a single
        // repeated character mean no other writer's text got in.
        ASSERT_EQ(line.size(), 300u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2 * kLines);
}

// A device thread's lines carry its serial number, stamp and prefix
// going out with the line in one piece.
TEST_F(LogTest, ThreadPrefixAndStampStayWithTheirLine) {
    Log::timestamped = true;
    const int kLines = 500;
    auto writer = [](const char* prefix, char mark) {
        Log::SetThreadPrefix(prefix);
        const std::string body(200, mark);
        for (int i = 0; i < kLines; ++i) Log::log(0, "trace line %s\n", body.c_str());
        Log::SetThreadPrefix(nullptr);
    };
    std::thread a(writer, "1000000A", 'a'), b(writer, "2000000E", 'b');
    a.join();
    b.join();
    Log::log(0, "trace line unprefixed\n");
    // The fixture does not reset this flag, so it is cleared here, before a failed assertion could
    // leave the test with it on.
    Log::timestamped = false;
    std::istringstream lines(written());
    std::string line;
    int count = 0;
    // Only its length, 22 characters, is used; the time itself is not compared.
    const std::string stamp = "0000:00:00:00:00:00 | ";
    // The read comes before the count test: after 1000 lines one more is read and the loop then
    // stops, leaving the main thread's line for the checks below.
    while (std::getline(lines, line) && count < 2 * kLines) {
        ++count;
        ASSERT_GT(line.size(), stamp.size()) << line;
        const std::string rest = line.substr(stamp.size());
        const char mark = rest.substr(0, 10) == "1000000A: " ? 'a' : 'b';
        ASSERT_EQ(rest, (mark == 'a' ? "1000000A: trace line " : "2000000E: trace line ") +
                            std::string(200, mark))
            << line;
    }
    EXPECT_EQ(count, 2 * kLines);
    ASSERT_GT(line.size(), stamp.size());
    EXPECT_EQ(line.substr(stamp.size()), "trace line unprefixed");
}

}  // namespace
