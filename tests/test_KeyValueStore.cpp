/*
 * Checks a store of text entries kept as "key=value" lines: how lines are parsed, how typed values
 * are converted, and what is written back. Most tests put a file in a temporary folder, load it
 * through the constructor, change entries and then compare memory, the saved text or a second
 * store loaded from it. The changed flag runs through them: loading leaves it clear, real changes
 * set it, and a successful save clears it, while a failed save keeps both the flag and the old
 * file. Log output is captured where a failure or a fallback has to be reported.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "KeyValueStore.h"
#include "log_capture.h"
#include "tests_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Uses the same file name each time, so a second call in one folder replaces the first text. The
// store remembers the path, and a later Save() without arguments writes there.
KeyValueStore loadText(const TempDir& dir, const std::string& text) {
    const std::string path = dir.file("s");
    writeFile(path, text);
    return KeyValueStore(path.c_str());
}

// The day may begin with a blank, as in "Thu Jan  1 00:00:00 1970", and seconds may reach 60 for a
// leap second.
const std::regex kCtime(
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

}  // namespace

// Two rules are easy to miss. A # starts a comment only in the first column. Lines of fewer than
// three characters, newline included, are dropped: "a=\n" gives an empty value, but a final "a="
// without a newline gives nothing.
TEST(KeyValueStore, ReadsTheLineSyntax) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {"blanks, CR LF, inner blanks kept",
         "  KEY \t=  some value  \r\n",
         {{"KEY", "some value"}}},
        {"comment", "#KEY=1\n", {}},
        {"blank before # makes a key", " #KEY=1\n", {{"#KEY", "1"}}},
        {"further = belong to the value", "a=b=c\n", {{"a", "b=c"}}},
        {"empty value", "a=\n", {{"a", ""}}},
        {"short last line without newline", "b=1\na=", {{"b", "1"}}},
        {"last line without newline", "b=1\na=2", {{"a", "2"}, {"b", "1"}}},
        {"last one wins", "k=1\nk=2\n", {{"k", "2"}}},
        {"short lines and empty lines", "\n\nx\n=\nk=v\n", {{"k", "v"}}},
        {"no = at all", "justtext\nk=v\n", {{"k", "v"}}},
        {"empty key", "=value\n", {{"", "value"}}},
        {"tab and CR only value", "k=\t\r\n", {{"k", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const KeyValueStore s = loadText(dir, c.text);
        EXPECT_EQ(s.Entries(), c.entries);
        // Filling the store from a file is not a change, even when a repeated key replaces an
        // earlier value.
        EXPECT_FALSE(s.Changed());
    }
}

TEST(KeyValueStore, LineLengthLimitSkipsOnlyTheLongLine) {
    const std::string fits(2045, 'v');     // "k=" + 2045 + "\n" = 2048 bytes: one too many
    const std::string longest(2044, 'v');  // 2047 characters with the newline
    TempDir dir;
    // The "long" line is more than twice the limit, so its remainder has to be skipped up to the
    // newline as well, not taken for a new line.
    const KeyValueStore s = loadText(
        dir, "a=1\nlong=" + std::string(5000, 'x') + "\nk=" + fits + "\nm=" + longest + "\nz=2\n");
    EXPECT_EQ(s["a"], std::string("1"));
    EXPECT_EQ(s["long"], nullptr);
    EXPECT_EQ(s["k"], nullptr);
    // Checked first because building a std::string from a null pointer is undefined.
    ASSERT_NE(s["m"], nullptr);
    EXPECT_EQ(std::string(s["m"]), longest);
    EXPECT_EQ(s["z"], std::string("2"));  // still read after the long lines

    // A last line of exactly 2047 characters without a newline is whole.
    const KeyValueStore t = loadText(dir, "a=1\nm=" + std::string(2045, 'w'));
    ASSERT_NE(t["m"], nullptr);
    EXPECT_EQ(strlen(t["m"]), 2045u);
}

TEST(KeyValueStore, SaveAfterLoadKeepsEntriesAroundALongLine) {
    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "a=1\nlong=" + std::string(3000, 'x') + "\nb=2\n");
    KeyValueStore s(path.c_str());
    s.Add("c", 3);
    s.Save();
    const KeyValueStore again(path.c_str());
    // Read through a fresh store, so the file is tested and not what `s` still holds in memory.
    EXPECT_EQ(again["a"], std::string("1"));
    EXPECT_EQ(again["b"], std::string("2"));
    EXPECT_EQ(again["c"], std::string("3"));
}

TEST(KeyValueStore, SaveWritesSortedLinesAndRoundTrips) {
    TempDir dir;
    KeyValueStore s;
    s.Add("b", "x y");
    s.Add("A", 5);
    // Saved as "a==v=": the first = ends the key, so the value survives the round trip with both
    // of its own.
    s.Add("a", std::string("=v="));
    // Hexadecimal values are padded to eight digits: 0xBEEF is stored as 0x0000BEEF.
    s.AddHex("hex", 0xBEEF);
    s.Add("d", 1.5);
    s.Add("\xC3\xA9", "utf8");  // sorts after every ASCII key
    s.Add("ab", "");
    s.Save(dir.file("s").c_str());
    const std::string text = readFile(dir.file("s"));
    std::smatch m;
    // The dot does not match a newline, so the group ends with the line. The time differs on each
    // run and is therefore cut out and put into the expected text.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("UPDATED_TIME=(.*)\n")));
    EXPECT_TRUE(std::regex_match(m[1].str(), kCtime)) << m[1];
    EXPECT_EQ(text, "A=5\nUPDATED_TIME=" + m[1].str() +
                        "\na==v=\nab=\nb=x y\nd=1.500000\nhex=0x0000BEEF\n\xC3\xA9=utf8\n");
    EXPECT_FALSE(s.Changed());

    const KeyValueStore back(dir.file("s").c_str());
    // Equal only because Save also puts UPDATED_TIME into the entries in memory, not just into the
    // file.
    EXPECT_EQ(back.Entries(), s.Entries());
}

TEST(KeyValueStore, TypedGettersConvertAndCreateEmptyEntries) {
    TempDir dir;
    KeyValueStore s = loadText(dir, "i=42abc\nh=0x1F\nh2=ff\nb=2\nb0=0\nd=2.5\nneg=-7\nempty=\n");
    // Conversion stops at the first character that is not a digit; the stored text stays whole, as
    // GetString shows below.
    EXPECT_EQ(s.GetInt("i", 1), 42);
    EXPECT_EQ(s.GetInt("neg", 1), -7);
    EXPECT_EQ(s.GetHex("h", 1), 0x1Fu);
    EXPECT_EQ(s.GetHex("h2", 1), 0xFFu);
    EXPECT_TRUE(s.GetBOOL("b", false));
    EXPECT_FALSE(s.GetBOOL("b0", true));
    EXPECT_DOUBLE_EQ(s.GetDouble("d", 0), 2.5);
    // An entry that is present but empty gives the number getters their default, while GetString
    // returns the empty text itself.
    EXPECT_EQ(s.GetInt("empty", 9), 9);
    EXPECT_STREQ(s.GetString("empty", "def"), "");
    EXPECT_STREQ(s.GetString("i", nullptr), "42abc");

    EXPECT_STREQ(s.GetString("absent", "def"), "def");
    // A null default comes back as an empty string, so the result can be used as text. Unlike the
    // number getters, GetString leaves no entry for the absent key.
    EXPECT_STREQ(s.GetString("absent", nullptr), "");
    EXPECT_EQ(s["absent"], nullptr);
    EXPECT_EQ(s.GetInt("missing_int", 3), 3);
    EXPECT_EQ(s.GetHex("missing_hex", 4), 4u);
    EXPECT_TRUE(s.GetBOOL("missing_bool", true));
    EXPECT_DOUBLE_EQ(s.GetDouble("missing_double", 0.25), 0.25);
    // The number getters have just added empty entries for the missing keys, but these do not
    // count as changes.
    EXPECT_FALSE(s.Changed());
    // The entry now exists but is empty, so the default of this call applies, not the 3 passed
    // before.
    EXPECT_EQ(s.GetInt("missing_int", 5), 5);  // still the default

    // Writes the file although the flag is clear; only the update time depends on a change.
    s.Save();
    const std::string text = readFile(dir.file("s"));
    for (const char* line :
         {"\nmissing_int=\n", "\nmissing_hex=\n", "\nmissing_bool=\n", "\nmissing_double=\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("absent"), std::string::npos);
    EXPECT_EQ(text.find("UPDATED_TIME"), std::string::npos);  // nothing changed
}

TEST(KeyValueStore, ChangedFlagFollowsRealChanges) {
    KeyValueStore s;
    EXPECT_FALSE(s.Changed());
    s.Add("k", "");
    EXPECT_FALSE(s.Changed()) << "absent key with an empty text counts as unchanged";
    EXPECT_NE(s["k"], nullptr);
    s.Add("k", "v");
    EXPECT_TRUE(s.Changed());

    KeyValueStore t;
    // Merging copies the entries and marks the target, and the copy constructor below carries the
    // flag along with them.
    t.Add(s);
    EXPECT_TRUE(t.Changed());
    EXPECT_STREQ(t["k"], "v");
    KeyValueStore copy(t);
    EXPECT_EQ(copy.Entries(), t.Entries());
    EXPECT_TRUE(copy.Changed());

    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "k=v\n");
    KeyValueStore u(path.c_str());
    u.Add("k", "v");
    EXPECT_FALSE(u.Changed());
    // Merging an empty store brings nothing in, so the flag stays clear.
    u.Add(KeyValueStore());
    EXPECT_FALSE(u.Changed());
    u.Add(s);  // same values, still counts
    EXPECT_TRUE(u.Changed());
    // Saving clears the flag first, so the next check shows that Clear sets it by itself.
    u.Save();
    u.Clear();
    EXPECT_TRUE(u.Changed());
    EXPECT_TRUE(u.Entries().empty());
}

TEST(KeyValueStore, MissingFileIsCreatedWithBothTimes) {
    TempDir dir;
    const std::string path = dir.file("new.settings");
    // Must exist before the store, because the constructor already logs the failed open. The 2 in
    // the message is ENOENT.
    LogCapture log(DEBUG_Attributes);
    KeyValueStore s(path.c_str());
    EXPECT_TRUE(
        log.contains("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
    const std::string text = readFile(path);
    std::smatch m;
    // regex_match covers the whole text, so the new file holds these two lines and nothing else.
    ASSERT_TRUE(std::regex_match(text, m, std::regex("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n")))
        << text;
    EXPECT_TRUE(std::regex_match(m[1].str(), kCtime));
    EXPECT_EQ(m[1].str().size(), 24u);
    EXPECT_EQ(s.Path(), path);
    EXPECT_FALSE(s.Changed());

    // In a directory that does not exist nothing is written; the two times
    // stay in memory.
    const std::string nowhere = dir.file("no/such/dir/.settings");
    KeyValueStore t(nowhere.c_str());
    EXPECT_NE(t[KeyValueStore::KEY_CREATED_TIME], nullptr);
    EXPECT_NE(t[KeyValueStore::KEY_UPDATED_TIME], nullptr);
    EXPECT_TRUE(
        log.contains("Attibutes: Cannot write " + nowhere + ": No such file or directory\n"))
        << log.text();
    // The failure text is the logged line without its prefix and newline.
    EXPECT_EQ(t.Failure(), "Cannot write " + nowhere + ": No such file or directory");
}

TEST(KeyValueStore, TimeTextIsTheCtimeForm) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone; otherwise the expected texts would depend on the
    // machine's local time.
    tzset();
    EXPECT_EQ(KeyValueStore::TimeText(0), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(KeyValueStore::TimeText(1797234424), "Mon Dec 14 07:47:04 2026");
    EXPECT_EQ(KeyValueStore::TimeText(1772730309), "Thu Mar  5 17:05:09 2026");
    unsetenv("TZ");
    tzset();
}

TEST(KeyValueStore, SaveWithoutAPathUsesTheDefaultNameInTheWorkingDirectory) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore s;
    s.Add("k", "v");
    s.Save();
    const std::string text = readFile(dir.file(".settings"));
    // The working directory belongs to the whole process, so it is put back before the remaining
    // checks.
    ASSERT_EQ(chdir(old), 0);
    // Upper-case letters sort before lower-case ones, so UPDATED_TIME comes ahead of "k". A
    // CREATED_TIME entry would have come first, but only a store made for a missing file gets one.
    EXPECT_EQ(text.substr(0, 2), "UP");
    EXPECT_NE(text.find("\nk=v\n"), std::string::npos);
    EXPECT_EQ(s.Path(), ".settings");
    EXPECT_TRUE(
        log.contains("Attibutes: no filename given for attributes, using default:[.settings]\n"));
}

TEST(KeyValueStore, FailedWriteLeavesTheOldFileWhole) {
    // A file-size limit makes the write fail part way, as a full disk does.
    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "keep=1\n");
    KeyValueStore s(path.c_str());
    s.Add("big", std::string(1500, 'b'));

    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, the "File
    // too large" expected below.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit old = {}, limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    limit = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 1500-byte
    // value cannot fit in 512 bytes.
    limit.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    LogCapture log(DEBUG_Attributes);
    s.Save();
    // Lifted before the checks, since the limit covers every file this process writes.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_EQ(readFile(path), "keep=1\n");
    // The flag stays set, so the entries still count as unsaved and a later Save can try again.
    EXPECT_TRUE(s.Changed());
    // The file that could not be written is the new one beside it.
    EXPECT_TRUE(std::regex_match(
        s.Failure(),
        std::regex("Cannot write " + dir.path() + "/\\.s\\.[A-Za-z0-9]{12}\\.tmp: File too large")))
        << s.Failure();
    EXPECT_TRUE(log.contains("Attibutes: " + s.Failure() + "\n")) << log.text();
    // No temporary file is left behind.
    int entries = 0;
    for (const char* name : {"s"}) entries += access(dir.file(name).c_str(), F_OK) == 0;
    EXPECT_EQ(entries, 1);
    // ls -A also lists names that begin with a dot, as the temporary file's does, so a leftover
    // would raise the count above one.
    EXPECT_EQ(system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);

    // With the limit gone, the same object saves what it kept in memory.
    s.Save();
    EXPECT_NE(readFile(path).find("big=bbb"), std::string::npos);
    EXPECT_FALSE(s.Changed());
}
