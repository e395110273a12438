// Ordering of build lists: newest first, and a total order whatever the
// server sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "BuildVersions.h"
#include "NumberText.h"

namespace {

// Checks version splitting, build sorting and number parsing against fixed inputs. The sorting
// tests pass a map from build text to version text through SortBuildsByVersion and compare the
// resulting list, or just its build keys, with the expected order. Splitting keeps empty parts, so
// ".." gives three empty strings, while any other count of parts gives an empty vector.
TEST(BuildVersions, SplitNeedsExactlyThreeParts) {
    EXPECT_EQ(SplitTessaroidVersion("2.12.2"), (std::vector<std::string>{"2", "12", "2"}));
    EXPECT_TRUE(SplitTessaroidVersion("2.12").empty());
    EXPECT_TRUE(SplitTessaroidVersion("2.12.2.1").empty());
    EXPECT_TRUE(SplitTessaroidVersion("").empty());
    EXPECT_EQ(SplitTessaroidVersion(".."), (std::vector<std::string>{"", "", ""}));
}

// Parts compare as numbers, not text: minor 10 beats 9, and patch 10 beats 1, which puts 1500
// ahead of 1200. A minor of 300 wraps to 300 - 256 = 44, below 50, so 1600 ends up behind 1700.
TEST(BuildVersions, NewestFirstComparingPartsAsBytes) {
    const BuildMap builds{{"1200", "2.10.1"},
                          {"1300", "2.9.0"},
                          {"1500", "2.10.10"},
                          {"1600", "1.300.0"},  // minor 300 reads as 44
                          {"1700", "1.50.0"}};
    const BuildList sorted = SortBuildsByVersion(builds);
    std::vector<std::string> order;
    for (const auto& e : sorted) order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<std::string>{"1500", "1200", "1300", "1700", "1600"}));
}

// A single unreadable part disqualifies the whole version; otherwise "3.a.1" would lead the list
// with its major of 3.
TEST(BuildVersions, UnreadableVersionsGoLastInBuildOrder) {
    const BuildMap builds{{"9", "x.y.z"}, {"1", ""},      {"5", "2.0.0"}, {"3", "2.0"},
                          {"7", "1.0.0"}, {"2", "2.0.0"}, {"4", "3.a.1"}};
    const BuildList sorted = SortBuildsByVersion(builds);
    std::vector<std::string> order;
    for (const auto& e : sorted) order.push_back(e.first);
    // Equal versions keep build-text order; "3.a.1" has no digits in one part.
    EXPECT_EQ(order, (std::vector<std::string>{"2", "5", "7", "1", "3", "4", "9"}));
}

TEST(BuildVersions, SameResultForAnyInsertionOrder) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The 200 builds share at most 15 readable versions plus "bad", so ties are plentiful and must
    // be settled by the build text. The build keys are unique, so shuffling cannot change which
    // entry the map keeps.
    for (int i = 0; i < 200; ++i)
        pairs.push_back(
            {std::to_string(1000 + i),
             i % 7 == 0 ? "bad" : std::to_string(i % 3) + "." + std::to_string(i % 5) + ".0"});
    const BuildList reference = SortBuildsByVersion(BuildMap(pairs.begin(), pairs.end()));
    // The fixed seed makes a failing shuffle repeatable.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(pairs.begin(), pairs.end(), rng);
        EXPECT_EQ(SortBuildsByVersion(BuildMap(pairs.begin(), pairs.end())), reference);
    }
}

// Reading stops at the first character that is no digit in the base. A number beyond 32 bits gives
// 0 rather than a wrapped or shortened value: nine hex digits are already too many.
TEST(NumberText, LeadingDigitsRule) {
    const struct {
        const char* text;
        int base;
        uint32_t value;
    } cases[] = {
        {"1234", 10, 1234},
        {"12x", 10, 12},
        {"x", 10, 0},
        {"", 10, 0},
        {"2345\r", 10, 2345},
        {"4294967295", 10, 4294967295u},
        {"4294967296", 10, 0},
        {"40F5849A", 16, 0x40F5849A},
        {"40F5849AZ", 16, 0x40F5849A},
        {"123456789", 16, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LeadingNumber(c.text, c.base), c.value) << c.text;
    EXPECT_EQ(LeadingNumber(nullptr, 10), 0u);

    // The checked form tells "no number" from 0; blanks and signs are no digits.
    const struct {
        const char* text;
        bool ok;
        uint32_t value;
    } checked[] = {{"0", true, 0},    {"12x", true, 12},       {"x12", false, 0},
                   {" 12", false, 0}, {"-5", false, 0},        {"+5", false, 0},
                   {"", false, 0},    {"4294967296", false, 0}};
    for (const auto& c : checked) {
        // The output is compared after success alone, so this test leaves its content after a
        // failed read open.
        uint32_t value = 99;
        EXPECT_EQ(ReadLeadingNumber(c.text, 10, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
