// What `cmake --install` puts in place, and whether each file is usable:
// the tool runs from the prefix, the man page renders, the completion
// loads, and the udev rules grant access to the right devices only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests_support.h"

using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty both come back as "", which is what SetUp tests for.
std::string Env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Every file below `dir`, relative to it.
std::vector<std::string> Files(const std::string& dir) {
    // %P prints each path without the starting directory, so the result compares directly with
    // names relative to the prefix. With -type f, directories are left out, even empty ones.
    const RunResult r = runProgram({"/usr/bin/find", dir, "-type", "f", "-printf", "%P\n"});
    std::vector<std::string> files;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) files.push_back(line);
    // find reports files in directory order, which differs between file systems. Sorting lets a
    // test compare with a literal list, which must then be in byte order too.
    std::sort(files.begin(), files.end());
    return files;
}

// One install serves the whole suite: SetUpTestSuite fills a temporary prefix once, and the tests
// reach into it through At(). What one test writes under the prefix is there for the tests after
// it.
class Installed : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        prefix = new TempDir;
        // This runs before SetUp has looked at the two variables. When they are unset the command
        // is started with empty strings, and SetUp skips each test before the status matters.
        const RunResult r = runProgram({Env("CMAKE_COMMAND"), "--install", Env("UPDATER_BUILD_DIR"),
                                        "--prefix", prefix->path()});
        // The outcome is stored rather than asserted here, so that SetUp can fail each test with
        // the install's own output.
        installStatus = r.status;
        installLog = r.out + r.err;
    }
    static void TearDownTestSuite() {
        delete prefix;
        prefix = nullptr;
    }
    void SetUp() override {
        // The skip has to come before the status check, or a run outside CTest would count as a
        // failed install. Both a skip and a fatal failure in SetUp keep the test body from
        // running.
        if (Env("CMAKE_COMMAND").empty() || Env("UPDATER_BUILD_DIR").empty())
            GTEST_SKIP() << "CMAKE_COMMAND and UPDATER_BUILD_DIR come from CTest";
        ASSERT_EQ(installStatus, 0) << installLog;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, since prefix is null outside them.
    static std::string At(const std::string& relative) { return prefix->file(relative); }

    static TempDir* prefix;
    static int installStatus;
    static std::string installLog;
};
TempDir* Installed::prefix = nullptr;
// Starts as a value other than 0, so an install that was not run cannot pass for a successful one.
int Installed::installStatus = -1;
std::string Installed::installLog;

TEST_F(Installed, ExactlyTheToolAndItsFiles) {
    // An exact comparison: an extra file fails as well as an absent one. It comes before the runs
    // below because one of them is given a store under this same prefix, and files written there
    // would join the list.
    EXPECT_EQ(
        Files(prefix->path()),
        (std::vector<std::string>{
            "bin/tessaroid-sign", "bin/updater", "lib/udev/rules.d/70-tessaroid.rules",
            "libexec/tessaroid-updater/updater-online", "share/bash-completion/completions/updater",
            "share/doc/tessaroid-updater/changelog.gz", "share/doc/tessaroid-updater/copyright",
            "share/man/man1/tessaroid-sign.1.gz", "share/man/man1/updater.1.gz"}));
    const RunResult help = runProgram({At("bin/updater"), "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.find("  Parameters to commands:\n") != std::string::npos) << help.out;
    // A command that reaches the server runs in the installed libexec
    // program: its own words about the refused connection, not the tool's
    // words about a missing program.
    const RunResult online = runProgram({At("bin/updater"), "-B", "-d", "40F5849A", "-u",
                                         "127.0.0.1:1", "-i", prefix->file("store")});
    // The address is a loopback port where no listener is expected, so the connection is refused
    // at once and no network is needed.
    EXPECT_EQ(online.status, 1);
    EXPECT_TRUE(online.err.find("connection refused") != std::string::npos) << online.err;
    // The tool's message about an absent program contains this name, as
    // ToolWithoutItsOnlineProgramSaysWhatIsMissing checks, so its absence here shows that the
    // program was found.
    EXPECT_TRUE(online.err.find("updater-online") == std::string::npos) << online.err;
    const RunResult sign = runProgram({At("bin/tessaroid-sign"), "-h"});
    EXPECT_EQ(sign.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test: anything
    // printed before the usage line fails it.
    EXPECT_EQ(sign.out.rfind("usage: tessaroid-sign -k KEY.pem", 0), 0u) << sign.out;
    struct stat keys;
    // Files() lists regular files only, so an empty directory needs a check of its own.
    EXPECT_EQ(stat(At("share/tessaroid/keys").c_str(), &keys), 0)
        << "no directory for the package's keys";
}

TEST_F(Installed, ManPageRendersEverySection) {
    if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man";
    testing_support::RunOptions options;
    // A fixed width keeps the line breaks independent of the terminal. Otherwise a phrase such as
    // "-C -f file" could be split over two lines and not be found.
    options.env["MANWIDTH"] = "80";
    const RunResult r =
        runProgram({"/usr/bin/man", "-l", At("share/man/man1/updater.1.gz")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Formatting warnings go to standard error and can leave the exit status at 0, so both are
    // checked.
    EXPECT_EQ(r.err, "");
    // The line breaks on both sides demand a heading alone on its line and unindented; the same
    // word inside indented body text does not match.
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                "JSON OUTPUT", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"})
        EXPECT_TRUE(r.out.find("\n" + std::string(section) + "\n") != std::string::npos) << section;
    EXPECT_TRUE(r.out.find("-C -f file") != std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("\nSIGNATURES\n") != std::string::npos) << r.out;
    const RunResult sign =
        runProgram({"/usr/bin/man", "-l", At("share/man/man1/tessaroid-sign.1.gz")}, options);
    EXPECT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(sign.err, "");
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"})
        EXPECT_TRUE(sign.out.find("\n" + std::string(section) + "\n") != std::string::npos)
            << section;
}

TEST_F(Installed, CompletionOffersCommandsAndTransports) {
    // Plays the part of the interactive shell: it sets the words typed and the index of the one
    // being completed, then calls the function directly. For "updater -t R" the index is 2, the
    // "R". The brackets make an empty answer visible as "[]".
    const std::string script = "source '" + At("share/bash-completion/completions/updater") +
                               "'; complete -p updater; "
                               "COMP_WORDS=(updater -t R); COMP_CWORD=2; _updater; "
                               "echo \"[${COMPREPLY[*]}]\"; "
                               "COMP_WORDS=(updater -J); COMP_CWORD=1; _updater; "
                               "echo \"[${COMPREPLY[*]}]\"";
    const RunResult r = runProgram({"/bin/bash", "--norc", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a second candidate or a stray line printed while loading
    // the script fails too.
    EXPECT_EQ(r.out, "complete -F _updater updater\n[RECOVER]\n[-J]\n");
}

// The Debian package holds the same files under /usr, and its
// dependencies come from dpkg-shlibdeps (libcurl is linked, so it is there).
TEST_F(Installed, DebianPackageHoldsTheSameFiles) {
    if (access("/usr/bin/dpkg-deb", X_OK) != 0 || access("/usr/bin/dpkg-shlibdeps", X_OK) != 0)
        GTEST_SKIP() << "no dpkg-deb or dpkg-shlibdeps";
    std::string cpack = Env("CMAKE_COMMAND");
    // cpack is taken from beside cmake. The last occurrence is replaced, so /opt/cmake/bin/cmake
    // becomes /opt/cmake/bin/cpack and the directory keeps its name.
    cpack.replace(cpack.rfind("cmake"), 5, "cpack");
    TempDir out;
    testing_support::RunOptions options;
    // cpack reads its configuration from the working directory, while -B sends the package to the
    // temporary one.
    options.workingDirectory = Env("UPDATER_BUILD_DIR");
    options.timeoutMs = 90000;
    const RunResult made = runProgram({cpack, "-G", "DEB", "-B", out.path()}, options);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::string deb;
    // cpack also leaves a staging tree below the output directory, so names with a slash are
    // passed over. The length test keeps size() - 4 from wrapping around on short names.
    for (const std::string& file : Files(out.path()))
        if (file.find('/') == std::string::npos && file.size() > 4 &&
            file.compare(file.size() - 4, 4, ".deb") == 0)
            deb = out.file(file);
    ASSERT_FALSE(deb.empty()) << made.out;
    // With more than one field asked for, dpkg-deb puts the field name before each value, which
    // the "Package: " check relies on.
    const RunResult fields = runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_TRUE(fields.out.find("Package: tessaroid-updater\n") != std::string::npos);
    // A substring match, so a suffixed package name such as libcurl4t64 is accepted as well.
    EXPECT_TRUE(fields.out.find("libcurl4") != std::string::npos) << fields.out;
    // libcrypto (the digests of stored builds) comes with libssl3.
    EXPECT_TRUE(fields.out.find("libssl3") != std::string::npos) << fields.out;
    const RunResult listing = runProgram({"/usr/bin/dpkg-deb", "-c", deb});
    for (const char* path :
         {"./usr/bin/updater", "./usr/libexec/tessaroid-updater/updater-online",
          "./usr/bin/tessaroid-sign", "./usr/lib/udev/rules.d/70-tessaroid.rules",
          "./usr/share/bash-completion/completions/updater", "./usr/share/man/man1/updater.1.gz",
          "./usr/share/man/man1/tessaroid-sign.1.gz", "./usr/share/tessaroid/keys/",
          "./usr/share/doc/tessaroid-updater/copyright",
          "./usr/share/doc/tessaroid-updater/changelog.gz"})
        EXPECT_TRUE(listing.out.find(std::string(path) + "\n") != std::string::npos) << path;
    // This searches the whole listing: no packaged path may contain these letters, even within a
    // longer word.
    EXPECT_TRUE(listing.out.find("sim") == std::string::npos) << listing.out;

    // What Debian's checker finds: no error and no warning (its notes on
    // hardening and spelling are information only).
    if (access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "no lintian";
    testing_support::RunOptions checker;
    checker.timeoutMs = 120000;
    const RunResult lintian =
        runProgram({"/usr/bin/lintian", "--fail-on", "error,warning", deb}, checker);
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    EXPECT_TRUE(lintian.out.find("E: ") == std::string::npos) << lintian.out;
    EXPECT_TRUE(lintian.out.find("W: ") == std::string::npos) << lintian.out;
}

// A tool copied away from its libexec program still runs what needs no
// server, and says what is missing for a command that does.
TEST_F(Installed, ToolWithoutItsOnlineProgramSaysWhatIsMissing) {
    TempDir alone;
    const std::string tool = alone.file("updater");
    // cp gives the new file the source's execute permission, so the copy can be run directly.
    ASSERT_EQ(runProgram({"/bin/cp", At("bin/updater"), tool}).status, 0);
    const RunResult help = runProgram({tool, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.find("  Parameters to commands:\n") != std::string::npos) << help.out;
    // The test has not created this store, so listing one that does not exist must succeed.
    const RunResult local = runProgram({tool, "-L", "-d", "40F5849A", "-i", alone.file("store")});
    EXPECT_EQ(local.status, 0) << local.err;
    const RunResult online =
        runProgram({tool, "-B", "-d", "40F5849A", "-u", "127.0.0.1:1", "-i", alone.file("store")});
    EXPECT_EQ(online.status, 1);
    EXPECT_TRUE(online.err.find("This command needs updater-online") != std::string::npos)
        << online.err;
}

// udevadm verify is not in this machine's udev (or udev is absent), so the
// rules are parsed here: each line a list of KEY op "value" pairs with the
// keys and operators udev knows, and the grants exactly the ones meant.
TEST_F(Installed, UdevRulesParseAndGrantOnlyOurDevices) {
    const std::string text = testing_support::readFile(At("lib/udev/rules.d/70-tessaroid.rules"));
    ASSERT_FALSE(text.empty());
    // The groups are key, operator, value and the closing comma or line end. SUBSYSTEM=="usb",
    // gives SUBSYSTEM, == and usb. A key outside the list does not match.
    const std::regex pair(
        R"re(\s*(SUBSYSTEMS?|KERNELS?|ACTION|ENV\{[A-Z_]+\}|ATTRS?\{[a-zA-Z_]+\}|TAG)\s*(==|!=|\+=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<std::map<std::string, std::string>> rules;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counted before blank and comment lines are skipped, so messages give the line number in
        // the file.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::map<std::string, std::string> rule;
        auto it = line.cbegin();
        std::smatch m;
        // match_continuous ties each match to the current position. Without it the search would
        // jump over text it cannot parse, and the check for the line's end could pass wrongly.
        while (it != line.cend() && std::regex_search(it, line.cend(), m, pair,
                                                      std::regex_constants::match_continuous)) {
            // The operator is part of the map key, so TAG+= and TAG= stay distinct. A pair
            // repeated in one line keeps its last value.
            rule[m[1].str() + m[2].str()] = m[3].str();
            it = m[0].second;
        }
        EXPECT_TRUE(it == line.cend()) << "line " << number << " does not parse: " << line;
        EXPECT_EQ(rule["TAG+="], "uaccess") << "line " << number;
        rules.push_back(rule);
    }
    // Models a rule by subsystem, vendor and product alone; other conditions in the rule are not
    // weighed.
    auto granted = [&](const std::string& subsystem, const std::string& vendor,
                       const std::string& product) {
        for (auto& r : rules) {
            if (r["SUBSYSTEM=="] != subsystem) continue;
            // ATTR looks at the device itself and ATTRS also at its parents. A hidraw node has its
            // USB ids on a parent, so either form is accepted.
            const std::string v =
                r.count("ATTR{idVendor}==") ? r["ATTR{idVendor}=="] : r["ATTRS{idVendor}=="];
            const std::string p =
                r.count("ATTR{idProduct}==") ? r["ATTR{idProduct}=="] : r["ATTRS{idProduct}=="];
            // A rule without a product covers the whole vendor. The 1fc9:0135 check below
            // therefore fails if a usb rule for 1fc9 leaves the product out.
            if (v == vendor && (p.empty() || p == product)) return true;
        }
        return false;
    };
    EXPECT_TRUE(granted("usb", "24ff", "0001"));
    EXPECT_TRUE(granted("hidraw", "1fc9", "0130"));
    EXPECT_TRUE(granted("usb", "1fc9", "0130"));
    EXPECT_FALSE(granted("usb", "1fc9", "0135"));  // other NXP parts stay as they are
    EXPECT_FALSE(granted("hidraw", "24fe", "0001"));
}

}  // namespace
