// The real updater binary: what each command line prints and its exit
// status, before any device or server is involved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Parameters.h"
#include "RecordingDisplay.h"
#include "Usage.h"
#include "aDirectory.h"
#include "child_process.h"
#include "tests_support.h"

using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;

namespace {

// Matched byte for byte, including the leading newline, which gives the blank line between an
// error message and the usage. RejectedCommandLines also uses this text as the divider between the
// two, so a change to the real header's wording or line breaks has to be repeated here.
const char* const kUsageHeader =
    "\nApplication Usage:\nupdater <-B | -L | -D | -G | -U | -N | -J | -C> [options]\n"
    "updater [-X mask] -h | -H | --help\n";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so every test begins with its own store
// and no history or downloaded file carries over from another one. Within one test, all runs made
// through run() share that store.
class UpdaterCli : public ::testing::Test {
   protected:
    // Every run names its own store (the home directory comes from the user
    // database) and an unreachable local server, never the default host.
    RunResult run(std::vector<std::string> args) {
        // The store goes after the arguments of the case, so an option that ends a case without
        // its value, as in {"-G", "-d"}, is followed by "-i" on the real command line and not by
        // its end.
        args.insert(args.end(), {"-i", store.path()});
        return runUpdater(args);
    }
    TempDir store;
};

TEST_F(UpdaterCli, NoArgumentsShowsBannerAndUsageHeader) {
    // Calls runUpdater directly, because run() would append -i and the argument list would no
    // longer be empty.
    const RunResult r = runUpdater({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Updater (Version: 2.12.2 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Quorvane")) << r.out;
    EXPECT_TRUE(contains(r.out, kUsageHeader)) << r.out;
    // This heading belongs to the full help only, so its absence shows that a bare call prints
    // just the short usage.
    EXPECT_FALSE(contains(r.out, "Parameters to commands:"));
    EXPECT_EQ(r.err, "");
}

TEST_F(UpdaterCli, HelpStopsTheScanBeforeLaterOptions) {
    // The same two options in both orders show that arguments are handled from left to right: -h
    // ends the scan, so a -X after it has no effect, while a -X before it has already been taken
    // and adds the list of trace packages to the help.
    const RunResult early = runUpdater({"-h", "-X", "10"});
    EXPECT_EQ(early.status, 0);
    EXPECT_TRUE(contains(early.out, "  Parameters to commands:\n"));
    EXPECT_TRUE(contains(early.out, " Sample usage:\n\n"));
    EXPECT_FALSE(contains(early.out, "Trace packages"));

    const RunResult late = runUpdater({"-X", "10", "-h"});
    EXPECT_EQ(late.status, 0);
    EXPECT_TRUE(contains(late.out, "  Trace packages (-X, added together):\n"));
    EXPECT_TRUE(contains(late.out, "0x00010000  DEBUG_APP\n"));
}

// The help names every command and option the parser takes, so none is
// hidden from the operator; every sample in it parses.
TEST_F(UpdaterCli, HelpListsEveryOptionAndItsSamplesParse) {
    const RunResult help = runUpdater({"-h"});
    ASSERT_EQ(help.status, 0);
    // The table of options has no length here; an entry with id -1 ends it.
    for (const OptionEntry* e = g_rgOptions; e->id != -1; ++e) {
        if (std::string(e->text) == "-Y") continue;  // recognised but refused
        // An option counts as listed in one of three positions: at the indented start of an entry,
        // after a comma as an alternative spelling, or as a separate word between blanks. A help
        // layout that places options in another way needs a further form here.
        EXPECT_TRUE(contains(help.out, std::string("    ") + e->text) ||
                    contains(help.out, std::string(", ") + e->text) ||
                    contains(help.out, std::string(" ") + e->text + " "))
            << e->text << " is missing from the help";
    }
    EXPECT_TRUE(contains(help.out, "USB, TCPIP or RECOVER"));
    EXPECT_TRUE(contains(help.out, "UPDATER_SERVER_URL"));

    // The search position is moved past the prefix only, not past the sample itself. The prefix
    // begins with a newline, and the newline that ends one sample is also the one that starts the
    // next, so skipping it would miss every second sample of an unbroken block.
    size_t at = 0;
    int samples = 0;
    const std::string prefix = "\n    updater ";
    while ((at = help.out.find(prefix, at)) != std::string::npos) {
        at += prefix.size();
        const std::string line = help.out.substr(at, help.out.find('\n', at) - at);
        std::vector<const char*> argv{"updater"};
        std::vector<std::string> words;
        for (size_t p = 0; p < line.size();) {
            // For the last word find returns npos, which min turns into the line length. With "-D
            // -t USB", nine characters long, the words end at 2, 5 and 9; p then becomes 10 and
            // the loop stops. Words are split at single blanks without regard to quotes, so a
            // sample with a quoted blank would be cut in two.
            const size_t end = std::min(line.find(' ', p), line.size());
            words.push_back(line.substr(p, end - p));
            p = end + 1;
        }
        // The pointers are taken only after all words are stored: a push_back that makes the
        // vector grow moves its strings and can leave earlier c_str() pointers dangling. For the
        // same reason words must not change until the parser has returned.
        for (const std::string& w : words) argv.push_back(w.c_str());
        RecordingDisplay display;
        Parameters params;
        // The parser is called inside the test process and its messages go to the recording
        // display. A sample therefore only has to parse; the command it names is not started from
        // here.
        EXPECT_EQ(_get_params(display, static_cast<int>(argv.size()), argv.data(), params), 0)
            << line;
        EXPECT_TRUE(display.errors.empty()) << line;
        ++samples;
    }
    // Without a lower bound, a changed indentation in the help would match no sample at all and
    // the loop would pass without having checked anything.
    EXPECT_GE(samples, 10);
}

// What the operator asked to see goes to standard output, exit 0, with
// nothing on standard error; a pager or grep sees all of it.
TEST_F(UpdaterCli, AskedForTextGoesToStandardOutput) {
    // fullHelp tells whether the usage header must appear: the help forms print it, the version
    // forms must not. "--he" is accepted because it abbreviates one option only, unlike "--ht" in
    // RejectedCommandLines. In the last case -D follows --version and must not start a search.
    const struct {
        std::vector<std::string> args;
        std::string shown;
        bool fullHelp;
    } cases[] = {
        {{"-h"}, "  Parameters to commands:\n", true},
        {{"-H"}, "  Parameters to commands:\n", true},
        {{"--help"}, " Sample usage:\n\n", true},
        {{"--he"}, " Sample usage:\n\n", true},
        {{"--version"}, "Updater (Version: " UPDATER_VERSION_TEXT " ", false},
        {{"--version", "-D"}, "Copyright (c) 2012-", false},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_TRUE(contains(r.out, c.shown)) << label << "\n" << r.out;
        // Comparing the two booleans checks both directions, so a version request that also prints
        // the usage fails just as a help request without it does.
        EXPECT_EQ(contains(r.out, kUsageHeader), c.fullHelp) << label << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Searching")) << label;  // nothing ran
        EXPECT_EQ(r.err, "") << label;
    }
}

// The tool and the program it runs for the commands that reach the server
// are one front end: for the command lines the tool runs itself, the other
// shows the same and exits the same, so a command handed over behaves as
// it would in the tool.
TEST_F(UpdaterCli, ToolAndOnlineProgramAnswerAlike) {
    const std::string tool = testing_support::updaterBinary();
    // The second program is found relative to the first: for a tool at /b/updater, the part before
    // the last slash is /b and the result is /b/libexec/tessaroid-updater/updater-online.
    const std::string online =
        tool.substr(0, tool.rfind('/')) + "/libexec/tessaroid-updater/updater-online";
    // Stops the test here when the program is missing or not executable, since each comparison
    // below would otherwise fail for that one reason.
    ASSERT_EQ(access(online.c_str(), X_OK), 0) << online;
    const std::vector<std::vector<std::string>> lines = {
        {"-h"}, {"--version"}, {"-Q"}, {"-L", "-d", "40F5849A"}, {"-C"}, {"--history"}, {"-L"},
    };
    // Each line is taken as a copy, so the store can be appended to it. The label is made first
    // and shows the case as it stands in the table.
    for (std::vector<std::string> args : lines) {
        const std::string label = ::testing::PrintToString(args);
        args.insert(args.end(), {"-i", store.path()});
        std::vector<std::string> asTool = {tool}, asOnline = {online};
        asTool.insert(asTool.end(), args.begin(), args.end());
        asOnline.insert(asOnline.end(), args.begin(), args.end());
        // Both programs get the same store path, so a path that appears in a message cannot make
        // the outputs differ. They run one after the other, and the second sees whatever the first
        // left in the store.
        const RunResult a = testing_support::runProgram(asTool);
        const RunResult b = testing_support::runProgram(asOnline);
        EXPECT_EQ(a.status, b.status) << label;
        EXPECT_EQ(a.out, b.out) << label;
        EXPECT_EQ(a.err, b.err) << label;
    }
}

// Every command line that cannot be run as typed: one message naming the
// argument, then the short usage, exit 1, and nothing run.
TEST_F(UpdaterCli, RejectedCommandLines) {
    // The common end of both baud rate messages. It is a std::string so that + can join it to the
    // literals in the table.
    const std::string rates =
        ": use one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400\n";
    // error is the whole text expected before the usage, not an extract. Some values sit on an
    // edge: 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and "-b -5"
    // counts as a missing value because -5 looks like an option. For -X the message quotes only
    // the unread rest: "zz" is quoted in full, while "12z" leaves just "z".
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-d", "12G4", "-B"}, "Invalid serial number obtained from argument [12G4]\n"},
        {{"-d", "0", "-B"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-Y"}, "Unhandled command: [-Y]\n"},
        {{"-t", "serial", "-D"},
         "Invalid transport type:[serial]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        // A transport is its whole name: more letters after it are a typo.
        {{"-t", "USBXYZ", "-D"},
         "Invalid transport type:[USBXYZ]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"-t", "tcpxx", "-D"},
         "Invalid transport type:[tcpxx]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"-t", "RECOVERY", "-U", "-s", "/dev/null"},
         "Invalid transport type:[RECOVERY]\nMust be one of the following: USB, TCPIP, "
         "RECOVER\n"},
        {{"--version=1"}, "Option [--version=1] takes no value\n"},
        {{"--https", "-u", "http://127.0.0.1:9/cgi/u", "-B", "-d", "1"},
         "Multiple update server URLs specified. Choose one of: --https, --http, or -u "
         "<host:port>.\n"},
        // A build that is not a decimal number is refused, never read as
        // "the newest build".
        {{"-G", "-d", "1", "-b", "abc"}, "Invalid build number obtained from argument [abc]\n"},
        {{"-G", "-d", "1", "-b", "12ab"}, "Invalid build number obtained from argument [12ab]\n"},
        {{"-G", "-d", "1", "-b", "4294967296"},
         "Invalid build number obtained from argument [4294967296]\n"},
        {{"-G", "-d", "1", "-b", "0"}, "Invalid build number obtained from argument [0]\n"},
        {{"-G", "-d", "1", "-b=+7"}, "Invalid build number obtained from argument [+7]\n"},
        // Values the scanner could not read are named, not skipped.
        {{"-U", "-d", "1", "-b", "-5"}, "Missing value for option [-b]\n"},
        {{"-U", "-d", "1", "-b"}, "Missing value for option [-b]\n"},
        {{"-G", "-d"}, "Missing value for option [-d]\n"},
        {{"-U", "-d", "1", "-b1200"},
         "Unrecognised argument [-b1200]: give the value of -b after a blank or \"=\"\n"},
        {{"-U", "-d", "1", "-f/tmp/x.bird"},
         "Unrecognised argument [-f/tmp/x.bird]: give the value of -f after a blank or \"=\"\n"},
        {{"-B", "-d40F5849A"},
         "Unrecognised argument [-d40F5849A]: give the value of -d after a blank or \"=\"\n"},
        {{"-B", "-d", "1", "-u="}, "Missing value for option [-u=]\n"},
        // Unknown options, mistyped ones and abbreviations of several.
        {{"--foo"}, "Unknown option [--foo]\n"},
        {{"-D", "--bar"}, "Unknown option [--bar]\n"},
        {{"-U", "-d", "1", "-bb", "1200"}, "Unknown option [-bb]\n"},
        {{"-q", "-I"}, "Unknown option [-q]\n"},
        {{"-I", "-hx"}, "Unknown option [-hx]\n"},
        {{"--ht", "-I"}, "Ambiguous option [--ht]: it abbreviates more than one option\n"},
        {{"-I", "-D=1"}, "Option [-D=1] takes no value\n"},
        {{"--foo", "-h"}, "Unknown option [--foo]\n"},  // help does not excuse it
        // A stray argument: here a forgotten -b.
        {{"-U", "-d", "1", "1200"}, "Unexpected argument [1200]: a value must follow its option\n"},
        {{"-D", "USB"}, "Unexpected argument [USB]: a value must follow its option\n"},
        // Several devices only where a command acts on each of them.
        {{"-B", "-d", "40F5849A,11111111"}, "-B takes one device with -d; 2 were given\n"},
        {{"-L", "-d", "40F5849A", "-d", "11111111"}, "-L takes one device with -d; 2 were given\n"},
        {{"-J", "-d", "1,2,3"}, "-J takes one device with -d; 3 were given\n"},
        {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-d", "1,2"},
         "-U -t RECOVER takes one device with -d; 2 were given\n"},
        {{"-G", "-U", "-r", "1A2B3C4D", "-d", "1,2"},
         "-U -r takes one device with -d; 2 were given\n"},
        {{"-U", "-d", "1", "-j", "0"},
         "Invalid number of devices at once obtained from argument [0]: use 1 to 16\n"},
        // Rates the serial layer cannot set, trace masks that are no number.
        {{"-N", "-s", "/dev/null", "-o", "abc"},
         "Invalid baud rate obtained from argument [abc]" + rates},
        {{"-N", "-s", "/dev/null", "-o", "12345"},
         "Invalid baud rate obtained from argument [12345]" + rates},
        {{"-X", "zz", "-D"}, "Invalid format for \"-X\" parameter, unprocessed characters [zz]\n"},
        {{"-X", "12z", "-I"}, "Invalid format for \"-X\" parameter, unprocessed characters [z]\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        // Everything before the usage header must equal the message, so a second message or a
        // stray trace line fails the case. Without a header find returns npos and substr yields
        // all of the error text, which could still be equal; the next check is what proves that
        // the usage was printed.
        EXPECT_EQ(r.status, 1) << label;
        // Exactly one message, then the short usage.
        EXPECT_EQ(r.err.substr(0, r.err.find(kUsageHeader)), c.error) << label << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, kUsageHeader)) << label;
        EXPECT_TRUE(contains(r.out, "Updater (Version:")) << label;
        EXPECT_TRUE(contains(r.out, "Copyright")) << label;
        EXPECT_FALSE(contains(r.out, "Searching")) << label;  // no command ran
    }
}

TEST_F(UpdaterCli, AcceptedCommandLinesThatRunNothing) {
    // Each case contains -I, which lets the other options be parsed without a search for devices.
    // The cases cover the accepted spellings: serial numbers with or without 0x and in either
    // letter case, transport names in any case, "Tcp" as a short form, and -X given more than
    // once.
    const std::vector<std::string> cases[] = {
        {"-I", "-d", "0x40F5849A"},
        {"-I", "-d", "40f5849a"},
        {"-OV", "-I"},
        {"-Z", "1", "-I"},
        {"--http", "-I"},
        {"-t", "TCPIP", "-I"},
        {"-t", "usb", "-I"},
        {"-t", "Tcp", "-I"},
        {"-t", "tcpip", "-I"},
        {"-I", "-o", "57600", "-X", "0x1", "-X", "0x2"},
    };
    for (const auto& args : cases) {
        const RunResult r = run(args);
        const std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_TRUE(contains(r.out, "Updater (Version:")) << label;
        EXPECT_FALSE(contains(r.out, "Copyright")) << label;  // only help prints it
    }
}

TEST_F(UpdaterCli, TracePackagesFromTheCommandLine) {
    // 0x10000 is the mask that the help lists as DEBUG_APP. With it the program writes its own
    // arguments to standard error, one per line in brackets. The first check stops at the opening
    // bracket because the path of the binary that follows depends on the build directory.
    const RunResult r = run({"-X", "0x10000", "-I"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "\nApplication parameters:[updater]\n\t[")) << r.err;
    EXPECT_TRUE(contains(r.err, "\t[-X]\n\t[0x10000]\n\t[-I]\n")) << r.err;

    // The counterpart without -X: standard error stays empty, so the lines seen above come from
    // the trace mask.
    const RunResult quiet = run({"-I"});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(UpdaterCli, CommandsThatNeedADevice) {
    // shortUsage separates two kinds of failure: a missing -d is answered with the message and the
    // usage, a missing serial port for -N with the message alone. Where two commands are given, as
    // in -G -U or -N -D, the expected message is that of the first.
    const struct {
        std::vector<std::string> args;
        std::string error;
        bool shortUsage;
    } cases[] = {
        // One wording for every command that needs -d.
        {{"-G"}, "-G needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n", true},
        {{"-G", "-U"},
         "-G needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n",
         true},
        {{"-B"}, "-B needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n", true},
        {{"-L"}, "-L needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n", true},
        {{"-J"}, "-J needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n", true},
        {{"-U"}, "-U needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)\n", true},
        {{"-N"}, "Must specify the serial port used for connecting\n", false},
        {{"-N", "-D"}, "Must specify the serial port used for connecting\n", false},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << label;
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test. Text may follow the message, and the next line decides whether that must include
        // the usage.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << label << "\n" << r.err;
        EXPECT_EQ(contains(r.err, kUsageHeader), c.shortUsage) << label;
    }
}

// A failed -N fails the run whatever runs after it and succeeds.
TEST_F(UpdaterCli, FailedFingerprintFailsTheRun) {
    // /dev/null can be opened like a port but gives end of file on every read, so no chip ever
    // answers. The first three arguments are the same in both cases, and the check on args[3]
    // below relies on that.
    const std::vector<std::string> cases[] = {
        {"-N", "-s", "/dev/null", "-D"},
        {"-N", "-s", "/dev/null", "-L", "-d", "40F5849A"},
    };
    for (const auto& args : cases) {
        const RunResult r = run(args);
        const std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 1) << label;
        // Compared as a whole: neither the usage nor any message from the command that follows may
        // be added to standard error.
        EXPECT_EQ(r.err,
                  "Got no response from chip"
                  ": the boot ROM may still be at the line rate of an earlier session: reset the "
                  "board, or use -o with that rate\n")
            << label;
        // args[3] is the main command, -D or -L, and selects the text which shows that it ran to
        // its own result after -N had failed.
        EXPECT_TRUE(contains(r.out, args[3] == "-D" ? "No devices found." : "No builds found"))
            << label << r.out;  // the main command still ran
    }
}

TEST_F(UpdaterCli, DownloadAnnouncesTheBuildAndNeverClaimsSuccessWithoutOne) {
    const std::string server = "http://127.0.0.1:9/cgi/u";  // nothing listens on port 9
    const RunResult latest = run({"-G", "-d", "0x40F5849A", "-u", server});
    EXPECT_EQ(latest.status, 1);
    // Cuts off the first line, the banner with its version, and compares all the rest exactly. Any
    // further line, such as a report of success, would therefore fail the test. The serial number
    // was given with 0x and is printed without it.
    EXPECT_EQ(latest.out.substr(latest.out.find('\n') + 1),
              "Retrieving firmware for device with serial number 40F5849A\n"
              "No build specified\nUsing Latest build\n");

    // A short serial number is filled up with zeros to eight digits, 1A2B becoming 00001A2B. The
    // build "0012" is read as decimal 12; read as octal it would be 10.
    const RunResult named = run({"-G", "-d", "1A2B", "-b", "0012", "-u", server});
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(contains(named.out,
                         "Retrieving firmware for device with serial number 00001A2B\n"
                         "Retrieving firmware build 12\n"))
        << named.out;
}

TEST_F(UpdaterCli, StorageDirectoryIsCreatedBelowTheGivenPath) {
    // Two levels that do not exist yet, so the program has to create the parents as well as its
    // own "updater" directory. runUpdater is called directly because run() would add a second -i.
    const std::string base = store.file("deep/er");
    const RunResult r = runUpdater({"-I", "-i", base});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(aDirectory_Exists((base + "/updater").c_str()));
    struct stat st;
    // An assertion, because st has no defined content when stat fails and the mode check below
    // would read it.
    ASSERT_EQ(stat((base + "/updater").c_str(), &st), 0);
    // Only the owner's bits are examined: the owner must be able to read, write and enter the
    // directory. The permissions of group and others are left open.
    EXPECT_EQ(st.st_mode & 0700, 0700u);

    // No directory can be created below a regular file, not even by root, so this failure also
    // occurs when the tests run with full privileges.
    testing_support::writeFile(store.file("file"), "not a directory");
    const RunResult blocked = runUpdater({"-I", "-i", store.file("file")});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err,
              "Could not find updater directory at " + store.file("file") + "/updater\n");
}

// Only root may switch to another user id, so the test is skipped for ordinary users and on
// systems without setpriv.
TEST_F(UpdaterCli, NoHomeDirectoryMeansNoStoreRatherThanTheRoot) {
    // A user without a user-database entry and without HOME.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as a user without a home";
    // The test relies on 54321 having no entry in the user database; with an entry, a home
    // directory could be found there. Clearing the groups drops those inherited from root.
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                                            "--clear-groups"};
    // Tries first whether this user can reach the binary at all. A build below a private directory
    // would make the real run fail for a reason that has nothing to do with the home directory.
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", testing_support::updaterBinary()});
    if (testing_support::runProgram(probe).status != 0)
        GTEST_SKIP() << "the build directory is not reachable for another user";
    std::vector<std::string> argv = asNobody;
    // env -u removes HOME, so neither the environment nor the user database supplies a directory.
    // There is deliberately no -i, since it would name a store and the home directory would not be
    // needed.
    argv.insert(argv.end(), {"/usr/bin/env", "-u", "HOME", testing_support::updaterBinary(), "-X",
                             "0x10000", "-D"});
    const RunResult r = testing_support::runProgram(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Updater: FailedaDirectory_GetHomeDirectory()==> 3\n")) << r.err;
    // With an empty home directory, the path joined to it would begin at the root of the file
    // system; nothing may have been created there.
    EXPECT_FALSE(aDirectory_Exists("/.quorvane/updater"));
}

}  // namespace

// Eight processes, sixteen devices each, record their attempts in one
// history at once: every line is one whole record, and none is lost.
TEST_F(UpdaterCli, HistoryTakesWholeLinesFromEightProcessesAtOnce) {
    constexpr int kProcesses = 8;
    constexpr int kDevices = 16;
    // A file that does not exist: each device's attempt fails at once, before
    // any device or network is looked for, and is recorded.
    const std::string missing = store.path() + "/missing.bird";
    // The serial numbers are kept as text in a set, in the same eight-digit form as in the
    // history, so the order in which the processes write does not matter.
    std::set<std::string> expected;
    std::vector<std::unique_ptr<testing_support::ChildProcess>> runs;
    for (int p = 0; p < kProcesses; ++p) {
        std::string serials;
        for (int d = 0; d < kDevices; ++d) {
            // Eight hexadecimal digits and the terminating zero.
            char serial[9];
            // The process sets the leading digit and the device the last ones, so no two serial
            // numbers are equal. They run from 10000001 for p = 0, d = 0 to 80000010 for p = 7, d
            // = 15, which still fits in 32 bits.
            snprintf(serial, sizeof(serial), "%08X", 0x10000000u * (p + 1) + d + 1);
            expected.insert(serial);
            serials += (serials.empty() ? "" : ",") + std::string(serial);
        }
        // All processes are started before the first is waited for. Waiting inside this loop would
        // run them one after another, and their writes to the history would never overlap.
        runs.push_back(std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
            testing_support::updaterBinary(), "-U", "-d", serials, "-f", missing, "-i",
            store.path(), "-u", "http://127.0.0.1:9/cgi/u"}));
        ASSERT_TRUE(runs.back()->started());
    }
    for (auto& run : runs) {
        const int status = run->wait(60000);
        // The value is a raw wait status, so it must be known to come from a normal exit before
        // WEXITSTATUS means anything; a process ended by a signal fails here.
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << run->output();
        EXPECT_EQ(WEXITSTATUS(status), 1) << run->output();
    }
    // Read only after every process has ended, so no record can still be on its way.
    std::ifstream in(store.path() + "/updater/history.jsonl");
    std::set<std::string> recorded;
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // With exceptions turned off, a line that is not valid JSON gives a discarded value, which
        // is not an object. A torn or interleaved line thus fails the next assertion and is shown
        // in its message.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << "line " << lines << " is not whole: " << line;
        EXPECT_EQ(record["action"], "failed");
        EXPECT_EQ(record["file"], missing);
        recorded.insert(record["serial"].get<std::string>());
    }
    // The count and the set complete each other: 8 times 16 gives 128 lines, and a serial number
    // recorded twice in place of another would keep the count but be missing from the set.
    EXPECT_EQ(lines, static_cast<size_t>(kProcesses * kDevices));
    EXPECT_EQ(recorded, expected);
}
