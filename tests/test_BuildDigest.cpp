// The digest of a stored build: SHA-256 through OpenSSL, the sha256sum
// line it is kept in, and how a digest file is read, compared case by case
// with what the real `sha256sum -c` decides about the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "BuildDigest.h"
#include "RecordingDisplay.h"
#include "UpdaterStore.h"
#include "tests_support.h"

using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const char* const kSha256sum = "/usr/bin/sha256sum";

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Bytes that differ from one position to the next, `size` of them.
std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// What `sha256sum` prints for the file, or empty when it cannot run.
std::string Sha256sumOf(const std::string& path) {
    if (access(kSha256sum, X_OK) != 0) return std::string();
    const RunResult r = runProgram({kSha256sum, path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, BuildDigest::kHexLength);
}

TEST(BuildDigest, KnownVectors) {
    EXPECT_EQ(BuildDigest::OfBytes(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Files read in chunks: one byte short of a chunk, exactly one, several
// and a tail, and an empty file, each as sha256sum sees it.
TEST(BuildDigest, FileDigestMatchesSha256sumAcrossChunkBoundaries) {
    if (access(kSha256sum, X_OK) != 0) GTEST_SKIP() << "no sha256sum";
    TempDir dir;
    const size_t chunk = BuildDigest::kChunkBytes;
    for (size_t size : {size_t(0), chunk - 1, chunk, 3 * chunk + 17}) {
        const std::string path = dir.file("f" + std::to_string(size));
        const std::string bytes = Pattern(size, static_cast<uint32_t>(size));
        writeFile(path, bytes);
        std::string hex;
        ASSERT_TRUE(BuildDigest::OfFile(path, hex)) << size;
        EXPECT_EQ(hex, Sha256sumOf(path)) << size;
        EXPECT_EQ(
            hex, BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << size;
    }
    std::string hex;
    std::string problem;
    EXPECT_FALSE(BuildDigest::OfFile(dir.file("absent"), hex, &problem));
    EXPECT_EQ(hex, "");
    EXPECT_EQ(problem, "cannot be opened");
}

// Recorded the way sha256sum writes it, so sha256sum -c in the folder
// accepts it; the hidden part file it went through is gone.
TEST(BuildDigest, RecordWritesALineSha256sumAccepts) {
    TempDir dir;
    const std::string path = dir.file("1300.bird");
    writeFile(path, Pattern(5000, 3));
    std::string hex;
    ASSERT_TRUE(BuildDigest::OfFile(path, hex));
    ASSERT_EQ(BuildDigest::Record(path, hex), aErrNone);
    EXPECT_EQ(readFile(path + ".sha256"), hex + "  1300.bird\n");
    EXPECT_EQ(testing_support::temporaryFiles(dir.path()), std::set<std::string>{});
    EXPECT_EQ(BuildDigest::Check(path).state, DigestState::Matching);

    if (access(kSha256sum, X_OK) != 0) GTEST_SKIP() << "no sha256sum";
    RunOptions inDir;
    inDir.workingDirectory = dir.path();
    const RunResult r = runProgram({kSha256sum, "-c", "1300.bird.sha256"}, inDir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1300.bird: OK\n");

    // A folder that cannot be written to leaves no digest behind.
    EXPECT_EQ(BuildDigest::Record(dir.file("absent/1300.bird"), hex), aErrIO);
}

struct DigestFileCase {
    const char* label;
    bool present;
    // The digest file's text; $H stands for the file's own digest, $U for
    // it in upper case, $S for it one digit short, $W for another file's.
    std::string text;
    DigestState state;
    const char* problem;  // expected in DigestCheck::problem ("" for none)
};

void PrintTo(const DigestFileCase& c, std::ostream* os) {
    *os << c.label;
}

class DigestFile : public ::testing::TestWithParam<DigestFileCase> {};

std::string Expand(std::string text, const std::string& hex) {
    const std::vector<std::pair<std::string, std::string>> marks = {
        {"$H", hex},
        {"$U", Upper(hex)},
        {"$S", hex.substr(1)},
        {"$W", BuildDigest::OfBytes(nullptr, 0)}};
    for (const auto& [mark, value] : marks)
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), value);
    return text;
}

// Each digest file is judged by Check and by the real sha256sum -c: the
// file is accepted (Matching) exactly when sha256sum -c accepts it. A
// missing digest file is the one deliberate difference: sha256sum has
// nothing to open, the store records the digest then (see
// StoredBuildWithoutDigestGainsOne).
TEST_P(DigestFile, JudgedAsSha256sumJudgesIt) {
    const DigestFileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("1300.bird");
    writeFile(path, Pattern(70000, 9));
    std::string hex;
    ASSERT_TRUE(BuildDigest::OfFile(path, hex));
    if (c.present) writeFile(path + ".sha256", Expand(c.text, hex));

    const DigestCheck check = BuildDigest::Check(path);
    EXPECT_EQ(check.state, c.state) << BuildDigest::StateName(check.state);
    EXPECT_EQ(check.actual, hex);
    EXPECT_EQ(check.problem, c.problem);
    if (c.state == DigestState::Matching || c.state == DigestState::Changed) {
        EXPECT_EQ(check.recorded.size(), BuildDigest::kHexLength);
    }

    if (!c.present) return;
    if (access(kSha256sum, X_OK) != 0) GTEST_SKIP() << "no sha256sum";
    RunOptions inDir;
    inDir.workingDirectory = dir.path();
    const RunResult r = runProgram({kSha256sum, "-c", "1300.bird.sha256"}, inDir);
    EXPECT_EQ(r.status == 0, check.state == DigestState::Matching)
        << "sha256sum -c exit " << r.status << "\n"
        << r.out << r.err;
}

const std::string kJunk("\x01\xff\0garbage\0\n", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, DigestFile,
    ::testing::Values(
        DigestFileCase{"missing", false, "", DigestState::Missing, ""},
        DigestFileCase{"sha256sum_line", true, "$H  1300.bird\n", DigestState::Matching, ""},
        DigestFileCase{"upper_case_hex", true, "$U  1300.bird\n", DigestState::Matching, ""},
        DigestFileCase{"binary_marker", true, "$H *1300.bird\n", DigestState::Matching, ""},
        DigestFileCase{"single_blank", true, "$H 1300.bird\n", DigestState::Matching, ""},
        DigestFileCase{"tagged", true, "SHA256 (1300.bird) = $H\n", DigestState::Matching, ""},
        DigestFileCase{"tagged_tight", true, "SHA256(1300.bird)= $U\n", DigestState::Matching, ""},
        DigestFileCase{"crlf_no_final_newline", true, "$H  1300.bird\r", DigestState::Matching, ""},
        DigestFileCase{"comment_and_junk_lines", true, "# made by hand\n$H  1300.bird\njunk\n",
                       DigestState::Matching, ""},
        DigestFileCase{"escaped_marker", true, "\\$H  1300.bird\n", DigestState::Matching, ""},
        DigestFileCase{"other_digest", true, "$W  1300.bird\n", DigestState::Changed, ""},
        DigestFileCase{"empty", true, "", DigestState::Unusable, "is empty"},
        DigestFileCase{"blank_lines", true, "\n\n", DigestState::Unusable, "is empty"},
        DigestFileCase{"malformed", true, "not a digest\n", DigestState::Unusable,
                       "has no properly formatted SHA-256 line for it"},
        DigestFileCase{"binary_junk", true, kJunk, DigestState::Unusable,
                       "has no properly formatted SHA-256 line for it"},
        DigestFileCase{"hex_one_short", true, "$S  1300.bird\n", DigestState::Unusable,
                       "has no properly formatted SHA-256 line for it"},
        DigestFileCase{"another_file", true, "$H  1200.bird\n", DigestState::Unusable,
                       "names another file (1200.bird)"},
        DigestFileCase{"two_lines_disagree", true, "$H  1300.bird\n$W  1300.bird\n",
                       DigestState::Unusable, "has no properly formatted SHA-256 line for it"}),
    [](const ::testing::TestParamInfo<DigestFileCase>& info) { return info.param.label; });

// The parser alone, on lines sha256sum would not take: a digest one digit
// short or long, a name missing, a bad escape.
TEST(BuildDigest, ParseRefusesLinesSha256sumRefuses) {
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        DigestLine::Result result;
    };
    const std::vector<Case> cases = {
        {hex.substr(1) + "  1300.bird\n", DigestLine::Malformed},
        {hex + "a  1300.bird\n", DigestLine::Malformed},
        {hex + "  \n", DigestLine::Malformed},
        {hex + "\n", DigestLine::Malformed},
        {"\\" + hex + "  1300\\x.bird\n", DigestLine::Malformed},
        {"SHA256 (1300.bird) " + hex + "\n", DigestLine::Malformed},
        {"SHA1 (1300.bird) = " + hex + "\n", DigestLine::Malformed},
        {"\\" + hex + "  13\\\\00.bird\n", DigestLine::OtherFile},
        {hex + "  ./1300.bird\n", DigestLine::OtherFile},
        {hex + "  1300.bird\n", DigestLine::Found},
    };
    for (const Case& c : cases) {
        const DigestLine line = BuildDigest::Parse(c.text, "1300.bird");
        EXPECT_EQ(line.result, c.result) << c.text;
        if (c.result == DigestLine::Found) {
            EXPECT_EQ(line.hex, hex);
        }
    }
    EXPECT_EQ(BuildDigest::Parse("\\" + hex + "  13\\\\00.bird\n", "13\\00.bird").result,
              DigestLine::Found);
}

// What an update is told before writing: a stored build without a digest
// is written with a notice and gains one; the operator's own file (-f)
// without one is written silently and gets none; a changed file is refused
// with both digests named.
TEST(BuildDigest, VouchBeforeWrite) {
    TempDir dir;
    const std::string path = dir.file("1300.bird");
    writeFile(path, Pattern(4000, 5));
    std::string hex;
    ASSERT_TRUE(BuildDigest::OfFile(path, hex));

    RecordingDisplay given;
    EXPECT_TRUE(BuildDigest::VouchBeforeWrite(given, path, false));
    EXPECT_TRUE(given.info.empty() && given.errors.empty());
    EXPECT_FALSE(access((path + ".sha256").c_str(), F_OK) == 0) << "-f files get no digest";

    RecordingDisplay stored;
    EXPECT_TRUE(BuildDigest::VouchBeforeWrite(stored, path, true));
    ASSERT_EQ(stored.info.size(), 1u);
    EXPECT_EQ(stored.info[0], "No digest recorded for " + path +
                                  " (stored by an older version): recording SHA-256 " + hex);
    EXPECT_EQ(readFile(path + ".sha256"), hex + "  1300.bird\n");

    writeFile(path, Pattern(4000, 6));
    std::string changed;
    ASSERT_TRUE(BuildDigest::OfFile(path, changed));
    for (bool isStored : {true, false}) {
        RecordingDisplay refused;
        EXPECT_FALSE(BuildDigest::VouchBeforeWrite(refused, path, isStored));
        ASSERT_EQ(refused.errors.size(), 1u);
        EXPECT_EQ(refused.errors[0], "Refusing to write " + path + ": its SHA-256 is " + changed +
                                         " but its digest file records " + hex);
    }

    RecordingDisplay gone;
    EXPECT_FALSE(BuildDigest::VouchBeforeWrite(gone, dir.file("absent.bird"), true));
    ASSERT_EQ(gone.errors.size(), 1u);
    EXPECT_EQ(gone.errors[0], "Refusing to write " + dir.file("absent.bird") +
                                  ": it cannot be opened to check its SHA-256");
}

// The bytes that will be written are checked, not the file read again: a
// file that was changed after it was loaded and put back (or swapped for
// one its digest file records) is refused for what was loaded, and a
// loaded copy that matches passes although the file has changed since.
TEST(BuildDigest, VouchChecksTheBytesThatWereLoaded) {
    TempDir dir;
    const std::string path = dir.file("1300.bird");
    const std::string recorded = Pattern(4000, 5), loaded = Pattern(4000, 6);
    writeFile(path, recorded);
    std::string recordedHex;
    ASSERT_TRUE(BuildDigest::OfFile(path, recordedHex));
    ASSERT_EQ(BuildDigest::Record(path, recordedHex), aErrNone);
    const std::string loadedHex =
        BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(loaded.data()), loaded.size());

    for (bool isStored : {true, false}) {
        RecordingDisplay refused;
        EXPECT_FALSE(BuildDigest::VouchBeforeWrite(refused, path, isStored, &loadedHex));
        ASSERT_EQ(refused.errors.size(), 1u);
        EXPECT_EQ(refused.errors[0], "Refusing to write " + path + ": its SHA-256 is " + loadedHex +
                                         " but its digest file records " + recordedHex);
    }
    writeFile(path, loaded);
    RecordingDisplay passed;
    EXPECT_TRUE(BuildDigest::VouchBeforeWrite(passed, path, true, &recordedHex));
    EXPECT_TRUE(passed.errors.empty());
}

// A digest file is not a build of its own: the store lists the build once,
// and the item's digest state is the file's.
TEST(BuildDigest, StoreListsBuildsNotTheirDigests) {
    TempDir dir;
    UpdaterStore store(dir.file("updater"));
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const std::string bytes = Pattern(3000, 4);
    ASSERT_EQ(
        device.WriteFile("1200.bird", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        aErrNone);
    const std::string hex =
        BuildDigest::OfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(BuildDigest::Record(BuildPath(device.Path(), "1200.bird"), hex), aErrNone);

    std::vector<UpdaterStoreItem> items;
    ASSERT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "1200.bird");
    const DigestCheck check = device.CheckDigest("1200.bird");
    EXPECT_EQ(check.state, DigestState::Matching);
    EXPECT_EQ(check.recorded, hex);
}

}  // namespace
