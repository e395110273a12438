// The real updater binary against what it must not trust: a store other
// users can reach, a server that sends escape bytes, endless or trickled
// replies, BIRD files with escape bytes in their texts, and a second
// download of the same build at the same time.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "BirdWriter.h"
#include "BuildDigest.h"
#include "UpdateServerRequest.h"
#include "server_test_support.h"

using namespace server_testing;
using testing_support::dirEntries;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;
using testing_support::temporaryFiles;
using testing_support::writeFile;

namespace {

constexpr uid_t kNobody = 65534;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The first byte that would drive a terminal: a control byte other than a
// line end or a tab, or one outside ASCII. npos when there is none.
size_t ControlByte(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c > 0x7E) return i;
    }
    return std::string::npos;
}

std::string Printable(const std::string& text) {
    std::string shown;
    for (const unsigned char c : text) {
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02X", c);
        shown += (c < 0x20 && c != '\n') || c > 0x7E ? std::string(hex) : std::string(1, c);
    }
    return shown;
}

// Runs `work` in a child that has dropped to `uid` (no groups); its result
// is the child's. The test plants what a user of the machine could.
bool AsUser(uid_t uid, const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FileState {
    std::string bytes;
    mode_t mode = 0;
    bool operator==(const FileState& o) const { return bytes == o.bytes && mode == o.mode; }
};

FileState StateOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {};
    return {readFile(path), st.st_mode};
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class Untrusted : public ::testing::Test {
   protected:
    Untrusted() : tree({{1200, "2.10.1"}, {1300, "2.9.0"}}), server(tree.path()) {}

    RunResult Run(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.end(), {"-u", server.url(), "-i", store.path()});
        return runUpdater(args, options);
    }
    std::string BaseDir() const { return store.path() + "/updater"; }
    std::string DeviceDir() const { return BaseDir() + "/" + kSerialText; }

    ServedTree tree;
    LocalServer server;
    TempDir store;
};

// A store directory another user owns or can write to is refused before
// anything is written; once it is the operator's alone, links planted in
// it earlier (by that other user) are never followed: the files they lead
// to stay as they were and the store gets files of its own.
TEST_F(Untrusted, PlantedLinksAreNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "planting as another user and running as root needs root";
    TempDir outside;
    const std::string victim = outside.file("victim");
    const std::string secret = outside.file("secret");
    writeFile(victim, "precious\n");
    writeFile(secret, "ROOT-ONLY-SECRET=1\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const FileState victimBefore = StateOf(victim), secretBefore = StateOf(secret);

    ASSERT_EQ(chmod(store.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(BaseDir().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(DeviceDir().c_str(), 0755), 0);
    ASSERT_EQ(chown(DeviceDir().c_str(), kNobody, kNobody), 0);
    // Every name the store ever wrote through, and the final names too.
    const std::vector<std::pair<std::string, std::string>> links = {
        {".1200.bird.part", victim}, {".1200.bird.sha256.part", victim},
        {".settings.tmp.1", victim}, {".settings", secret},
        {"1200.bird", victim},       {"1200.bird.sha256", victim},
    };
    const std::string dir = DeviceDir();
    ASSERT_TRUE(AsUser(kNobody, [&] {
        for (const auto& [name, target] : links)
            if (symlink(target.c_str(), (dir + "/" + name).c_str()) != 0) return false;
        return true;
    }));

    // Refused while another user owns the directory, or others can write
    // to it.
    struct Refusal {
        uid_t owner;
        mode_t mode;
        std::string why;
    };
    const std::vector<Refusal> refusals = {
        {kNobody, 0755, "it belongs to user 65534, not to this user or root"},
        {0, 0777,
         "other users can write to it (mode 0777); remove their write permission "
         "(chmod go-w " +
             dir + ")"},
        {0, 0775,
         "other users can write to it (mode 0775); remove their write permission "
         "(chmod go-w " +
             dir + ")"},
    };
    for (const Refusal& r : refusals) {
        ASSERT_EQ(chown(dir.c_str(), r.owner, r.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
        const RunResult run = Run({"-G", "-d", kSerialText, "-b", "1200"});
        EXPECT_EQ(run.status, 1) << r.why;
        EXPECT_TRUE(Contains(run.err, "Refusing the store directory " + dir + ": " + r.why))
            << run.err;
        EXPECT_EQ(StateOf(victim), victimBefore);
        for (const auto& link : links) EXPECT_TRUE(IsLink(dir + "/" + link.first)) << link.first;
    }
    ASSERT_EQ(chown(BaseDir().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(BaseDir().c_str(), 0777), 0);
    const RunResult base = Run({"-G", "-d", kSerialText, "-b", "1200"});
    EXPECT_EQ(base.status, 1);
    EXPECT_TRUE(Contains(base.err, "Refusing the store directory " + BaseDir() + ": other users"))
        << base.err;
    ASSERT_EQ(chmod(BaseDir().c_str(), 0755), 0);

    // The operator's own directory now, the links still in it.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const RunResult got = Run({"-G", "-d", kSerialText, "-b", "1200"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(StateOf(victim), victimBefore);
    EXPECT_EQ(StateOf(secret), secretBefore);
    EXPECT_FALSE(IsLink(dir + "/1200.bird"));
    EXPECT_TRUE(readFile(dir + "/1200.bird") == readFile(tree.BirdPath(1200)));
    EXPECT_FALSE(IsLink(dir + "/1200.bird.sha256"));
    EXPECT_FALSE(IsLink(dir + "/.settings"));
    EXPECT_FALSE(Contains(readFile(dir + "/.settings"), "ROOT-ONLY-SECRET")) << "copied through";
    EXPECT_TRUE(Contains(readFile(dir + "/.settings"), "LATEST_DOWNLOAD=1200.bird"));
    // An update reads the stored file without following a link to it.
    ASSERT_EQ(unlink((dir + "/1200.bird").c_str()), 0);
    ASSERT_EQ(symlink(tree.BirdPath(1200).c_str(), (dir + "/1200.bird").c_str()), 0);
    const RunResult listed = Run({"-L", "-d", kSerialText});
    EXPECT_FALSE(Contains(listed.out, "2.10.1")) << listed.out;
}

// Texts from the server, from a BIRD file and in a token reach the
// terminal with every control byte shown as '.'; --json keeps them whole,
// escaped its own way.
TEST_F(Untrusted, EscapeBytesNeverReachTheTerminal) {
    updateserver::Misbehaviour builds;
    builds.use_body = true;
    builds.only_op = "builds";
    builds.body = "ok\n1200;2.0\x1b[2J\x1b[HFAKE-OK\n\x1b[31m1300;2.1\n1100;\x1b]0;title\x07\n";
    writeFile(tree.DeviceDir() + "/jwt", "eyJ\x1b[2J.pay\x07load.sig\x1b[H\r\n");

    birdwriter::BirdWriter writer;
    writer.AddLoader(0x1000, birdwriter::PatternImage(256, 1))
        .AddFirmware(0x0, birdwriter::PatternImage(2048, 2))
        .AddInfo({1400, "2.\x1b[2J", kSerial, "\x1b]0;pwn\x07HUB"});
    const std::string bird = store.path() + "/hostile.bird";
    ASSERT_TRUE(writer.WriteTo(bird));
    ASSERT_EQ(Run({"-G", "-d", kSerialText, "-b", "1200"}).status, 0);
    ASSERT_TRUE(writer.WriteTo(DeviceDir() + "/1400.bird"));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool server_body;
        std::vector<std::string> shown;  // what stands in its place
    };
    const std::vector<Case> cases = {
        {"build list", {"-B", "-d", kSerialText}, true, {"2.0.[2J.[HFAKE-OK"}},
        {"token", {"-J", "-d", kSerialText}, false, {"eyJ.[2J.pay.load.sig.[H\n"}},
        {"BIRD check", {"-C", "-f", bird}, false, {"2..[2J", ".]0;pwn.HUB"}},
        {"local list", {"-L", "-d", kSerialText}, false, {"2..[2J"}},
    };
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.server_body ? builds : updateserver::Misbehaviour());
        const RunResult r = Run(c.args);
        EXPECT_EQ(ControlByte(r.out), std::string::npos) << c.what << ": " << Printable(r.out);
        EXPECT_EQ(ControlByte(r.err), std::string::npos) << c.what << ": " << Printable(r.err);
        for (const std::string& shown : c.shown)
            EXPECT_TRUE(Contains(r.out, shown)) << c.what << ": " << Printable(r.out);
    }
    // A build that is no decimal number is no build.
    server->SetMisbehaviour(builds);
    const RunResult listed = Run({"-B", "-d", kSerialText});
    EXPECT_FALSE(Contains(listed.out, "1300")) << listed.out;
    EXPECT_FALSE(Contains(listed.out, "[31m")) << listed.out;
    const RunResult json = Run({"-B", "-d", kSerialText, "--json"});
    EXPECT_TRUE(Contains(json.out, "2.0\\u001b[2J\\u001b[HFAKE-OK")) << json.out;
    EXPECT_EQ(ControlByte(json.out), std::string::npos) << Printable(json.out);
}

// A long token is printed whole (no message buffer cuts it); so is a long
// version.
TEST_F(Untrusted, LongTextsArePrintedWhole) {
    const std::string token =
        std::string(1000, 'h') + "." + std::string(1500, 'p') + "." + std::string(498, 's');
    ASSERT_EQ(token.size(), 3000u);
    writeFile(tree.DeviceDir() + "/jwt", token + "\n");
    const RunResult r = Run({"-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\n" + token + "\n")) << r.out.size();

    updateserver::Misbehaviour builds;
    builds.use_body = true;
    builds.only_op = "builds";
    builds.body = "ok\n4000000000;2.10.1-rc.1+build.77\n";
    server->SetMisbehaviour(builds);
    const RunResult listed = Run({"-B", "-d", kSerialText});
    EXPECT_TRUE(Contains(listed.out, "4000000000     \t2.10.1-rc.1+build.77\n")) << listed.out;
}

// Two downloads of one build at once write files of their own: both
// succeed, neither blames the server, and the store holds the build once.
TEST_F(Untrusted, TwoDownloadsOfOneBuildAtOnceBothSucceed) {
    const std::string served = readFile(tree.BirdPath(1300));
    for (int round = 0; round < 20; ++round) {
        unlink((DeviceDir() + "/1300.bird").c_str());
        unlink((DeviceDir() + "/1300.bird.sha256").c_str());
        RunResult first, second;
        std::thread other([&] { second = Run({"-G", "-d", kSerialText, "-b", "1300"}); });
        first = Run({"-G", "-d", kSerialText, "-b", "1300"});
        other.join();
        for (const RunResult* r : {&first, &second}) {
            EXPECT_EQ(r->status, 0) << "round " << round << ": " << r->err;
            EXPECT_EQ(r->err, "") << "round " << round;
        }
        EXPECT_TRUE(readFile(DeviceDir() + "/1300.bird") == served) << "round " << round;
        EXPECT_EQ(BuildDigest::Check(DeviceDir() + "/1300.bird").state, DigestState::Matching);
        EXPECT_EQ(temporaryFiles(DeviceDir()), std::set<std::string>{}) << "round " << round;
        if (HasFailure()) break;
    }
}

// A server that never ends its reply is cut off at the bound, in bounded
// time and memory, and the store is as it was. The bound is about 86 MiB
// of text, decoded into the store's hidden file as it comes and never held
// whole: 64 MiB is the figure for the whole tool (it stays near 15 MiB).
TEST_F(Untrusted, EndlessReplyIsStoppedAtTheBound) {
    ASSERT_EQ(Run({"-G", "-d", kSerialText, "-b", "1200"}).status, 0);
    const std::set<std::string> entries = dirEntries(DeviceDir());
    const std::string settings = readFile(DeviceDir() + "/.settings");

    updateserver::Misbehaviour endless;
    endless.endless_body = true;
    endless.only_op = "bird";
    server->SetMisbehaviour(endless);
    RunOptions options;
    options.timeoutMs = 60000;
    const RunResult r = Run({"-G", "-d", kSerialText, "-b", "1300"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Download failed: the reply passed " +
                                    std::to_string(UpdateServerRequest::kBirdReplyBytes) +
                                    " bytes, more than any sound reply can be\n"))
        << r.err;
    EXPECT_GT(r.maxRssKb, 0);
    std::cout << "peak resident set of the tool: " << r.maxRssKb << " KiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory and quarantine say nothing of the tool's.
#else
    EXPECT_LT(r.maxRssKb, 64 * 1024) << "peak resident set in KiB";
#endif
    EXPECT_EQ(dirEntries(DeviceDir()), entries);
    EXPECT_EQ(readFile(DeviceDir() + "/.settings"), settings);
}

// What a killed run left (a temporary file nobody holds) is removed by the
// next download; one a live run is still writing is left alone.
TEST_F(Untrusted, LeftoversOfAKilledRunAreRemoved) {
    ASSERT_EQ(Run({"-G", "-d", kSerialText, "-b", "1200"}).status, 0);
    const std::string left = DeviceDir() + "/.1300.bird.Abandoned0001.part";
    const std::string held = DeviceDir() + "/.1300.bird.StillWritten.part";
    const std::string note = DeviceDir() + "/.notes.part.txt";
    writeFile(left, std::string(100000, 'x'));
    writeFile(held, "being written");
    writeFile(note, "not a temporary name");
    const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const RunResult r = Run({"-G", "-d", kSerialText, "-b", "1300"});
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(temporaryFiles(DeviceDir()), std::set<std::string>{".1300.bird.StillWritten.part"});
    EXPECT_TRUE(dirEntries(DeviceDir()).count(".notes.part.txt"));
}

}  // namespace
