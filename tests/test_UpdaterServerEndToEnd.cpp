// The real updater binary against the local update server: -B, -L, -G and
// -J end to end, over HTTP and HTTPS, and the update-server program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <set>

#include "KeyValueStore.h"
#include "server_test_support.h"

using namespace server_testing;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runUpdater;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class EndToEnd : public ::testing::Test {
   protected:
    EndToEnd() : tree({{1200, "2.10.1"}, {1300, "2.9.0"}, {1100, "2.9.12"}}), server(tree.path()) {}

    RunResult Run(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.end(), {"-u", server.url(), "-i", store.path()});
        return runUpdater(args, options);
    }
    std::string DeviceDir() const { return store.path() + "/updater/" + kSerialText; }

    ServedTree tree;
    LocalServer server;
    TempDir store;
};

TEST_F(EndToEnd, ListBuildsNewestFirst) {
    const RunResult r = Run({"-B", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "1200           \t2.10.1         \n"
                         "1100           \t2.9.12         \n"
                         "1300           \t2.9.0          \n"))
        << r.out;
    EXPECT_EQ(server.queries(),
              (std::vector<std::string>{"op=hi&rv=2&", "op=builds&sn=40F5849A&"}));
}

TEST_F(EndToEnd, ServerThatDoesNotSayOkFailsTheList) {
    updateserver::Misbehaviour m;
    m.first_line = "OK";
    server->SetMisbehaviour(m);
    const RunResult r = Run({"-B", "-d", kSerialText});
    EXPECT_EQ(r.err, "Server request failed for " + server.url() +
                         ": the server refused the request: OK\n");
    // No answer is no claim that the device has no builds.
    EXPECT_FALSE(Contains(r.out, "No builds found")) << r.out;
    EXPECT_EQ(r.status, 1);
}

// A script must tell a failed request from an answer: failures exit 1 with
// the usual messages, a server that offers no builds exits 0.
TEST_F(EndToEnd, ListAndTokenFailuresExitOne) {
    struct Case {
        const char* label;
        updateserver::Misbehaviour m;
        std::vector<std::string> args;
        std::string error;
        int status;
    };
    updateserver::Misbehaviour refused;
    refused.status = 500;
    updateserver::Misbehaviour listRefused;
    listRefused.first_line = "error: busy";
    listRefused.only_op = "builds";
    updateserver::Misbehaviour noToken;
    noToken.drop_line = 2;
    noToken.only_op = "ent_jwt";
    const std::string failed = "Server request failed for " + server.url() + ": ";
    const std::vector<Case> cases = {
        {"status 500",
         refused,
         {"-B", "-d", kSerialText},
         failed + "the server answered with HTTP status 500\n",
         1},
        {"list refused",
         listRefused,
         {"-B", "-d", kSerialText},
         "Failed to retrieve builds for 40F5849A: the server refused the request: error: busy\n",
         1},
        {"no builds", {}, {"-B", "-d", "1A2B3C4D"}, "", 0},
        {"token refused",
         refused,
         {"-J", "-d", kSerialText},
         failed + "the server answered with HTTP status 500\n",
         1},
        {"no token",
         noToken,
         {"-J", "-d", kSerialText},
         "Failed to retrieve jwt for 40F5849A: the reply holds no token\n",
         1},
    };
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
        EXPECT_EQ(r.err, c.error) << c.label;
        // "No builds" only ever stands for the server's answer.
        EXPECT_EQ(Contains(r.out, "No builds found for device ["), c.status == 0)
            << c.label << r.out;
        EXPECT_EQ(Contains(r.out, "\n\n"), false) << c.label << "no empty token line";
    }

    // Nothing listening at all.
    for (const char* command : {"-B", "-J", "-G"}) {
        const RunResult unreachable = runUpdater(
            {command, "-d", kSerialText, "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path()});
        EXPECT_EQ(unreachable.status, 1) << command;
        EXPECT_EQ(unreachable.err,
                  "Server request failed for http://127.0.0.1:9/cgi/u: connection refused\n")
            << command;
        EXPECT_FALSE(Contains(unreachable.out, "No builds found")) << command;
    }
}

// A failed -N or -G fails the run whatever follows; a -U after a failed -G
// never runs (it would write another build than the one asked for).
TEST_F(EndToEnd, FailedFirstStepsFailTheRun) {
    const RunResult fingerprintThenGet = Run({"-N", "-s", "/dev/null", "-G", "-d", kSerialText});
    EXPECT_EQ(fingerprintThenGet.status, 1);
    EXPECT_EQ(fingerprintThenGet.err,
              "Got no response from chip"
              ": the boot ROM may still be at the line rate of an earlier session: reset the "
              "board, or use -o with that rate\n");
    EXPECT_TRUE(Contains(fingerprintThenGet.out, "Retrieving build 1300\n"));  // -G ran and passed
    EXPECT_TRUE(Exists(DeviceDir() + "/1300.bird"));

    // A build is in the store now; with the server down, -G -U must not
    // fall back to writing it.
    const std::string down = "http://127.0.0.1:9/cgi/u";
    const RunResult getThenUpdate =
        runUpdater({"-G", "-U", "-d", kSerialText, "-u", down, "-i", store.path()});
    EXPECT_EQ(getThenUpdate.status, 1);
    EXPECT_EQ(getThenUpdate.err, "Server request failed for " + down + ": connection refused\n");
    EXPECT_FALSE(Contains(getThenUpdate.out, "Updating")) << getThenUpdate.out;

    const RunResult getThenList =
        runUpdater({"-G", "-L", "-d", kSerialText, "-u", down, "-i", store.path()});
    EXPECT_EQ(getThenList.status, 1);
    EXPECT_TRUE(Contains(getThenList.out, "1300           \t2.9.0")) << getThenList.out;
}

// UPDATER_SERVER_URL names the server for a shell session; a server named
// on the command line wins. The default host is never asked.
TEST_F(EndToEnd, ServerNamedByTheEnvironment) {
    RunOptions session;
    session.env["UPDATER_SERVER_URL"] = server.url();
    const RunResult r = runUpdater({"-B", "-d", kSerialText, "-i", store.path()}, session);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "1200           \t2.10.1         \n")) << r.out;
    EXPECT_EQ(server.queries(),
              (std::vector<std::string>{"op=hi&rv=2&", "op=builds&sn=40F5849A&"}));

    const std::string down = "http://127.0.0.1:9/cgi/u";
    const RunResult overridden =
        runUpdater({"-B", "-d", kSerialText, "-u", down, "-i", store.path()}, session);
    EXPECT_EQ(overridden.status, 1);
    EXPECT_EQ(overridden.err, "Server request failed for " + down + ": connection refused\n");
    EXPECT_EQ(server.queries().size(), 2u) << "the environment's server was asked";
}

TEST_F(EndToEnd, GetStoresTheBuildAndRecordsIt) {
    struct Case {
        std::vector<std::string> args;
        uint32_t build;
    };
    const std::vector<Case> cases = {
        {{"-G", "-d", kSerialText}, 1300},
        {{"-G", "-d", kSerialText, "-b", "1100"}, 1100},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string name = std::to_string(c.build) + ".bird";
        EXPECT_TRUE(Contains(r.out, "Retrieving build " + std::to_string(c.build) + "\n")) << r.out;
        const std::string stored = readFile(DeviceDir() + "/" + name);
        EXPECT_TRUE(!stored.empty() && stored == readFile(tree.BirdPath(c.build))) << name;
        KeyValueStore settings((DeviceDir() + "/.settings").c_str());
        EXPECT_STREQ(settings["LATEST_DOWNLOAD"], name.c_str());
        ASSERT_NE(settings["LAST_DOWNLOAD_DATE"], nullptr);
        EXPECT_EQ(strlen(settings["LAST_DOWNLOAD_DATE"]), 24u);
    }
}

TEST_F(EndToEnd, GetOfAnUnlistedBuildNeedsOverride) {
    const RunResult refused = Run({"-G", "-d", kSerialText, "-b", "1234"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.out, "Validating build 1234 with server\n")) << refused.out;
    EXPECT_TRUE(Contains(refused.err, "No valid build 1234\n")) << refused.err;
    EXPECT_FALSE(Exists(DeviceDir() + "/1234.bird"));

    writeFile(tree.DeviceDir() + "/1234.bird", BirdBytes(1234, "3.0.0"));
    const RunResult forced = Run({"-G", "-d", kSerialText, "-b", "1234", "-OVERRIDE"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Contains(forced.out, "Override specified, skipping validation of build 1234\n"));
    EXPECT_TRUE(readFile(DeviceDir() + "/1234.bird") == readFile(tree.DeviceDir() + "/1234.bird"));
}

TEST_F(EndToEnd, LocalListShowsVersionsAndNeverCrashesOnABadFile) {
    ASSERT_EQ(Run({"-G", "-d", kSerialText, "-b", "1200"}).status, 0);
    writeFile(DeviceDir() + "/notes.txt", "not firmware");
    writeFile(DeviceDir() + "/1400.bird", "bird\x01\x01 corrupt body");
    const RunResult r = Run({"-L", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(
        r.out, "1200           \t2.10.1         \trecorded, matches             \tunsigned\n"))
        << r.out;
    EXPECT_TRUE(Contains(
        r.out, "1400           \t               \tnot recorded                  \tdoes not load\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "notes.txt      \t               \n")) << r.out;
}

TEST_F(EndToEnd, TokenIsPrintedButNeverTraced) {
    const std::string token =
        "eyJhbGciOiJub25lIn0.eyJzZWNyZXQiOiJ0b3Agc2VjcmV0In0.c2lnbmF0dXJlLXBhcnQ";
    writeFile(tree.DeviceDir() + "/jwt", token + "\n");
    const RunResult r = Run({"-X", "0xFFFFFFFF", "-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\n" + token + "\n")) << r.out;
    EXPECT_TRUE(Contains(r.err, "op=ent_jwt")) << "trace was not on: " << r.err;
    for (const std::string part : {"eyJzZWNyZXQiOiJ0b3Agc2VjcmV0In0", "c2lnbmF0dXJlLXBhcnQ"})
        EXPECT_FALSE(Contains(r.err, part)) << r.err;
}

// The spinner is drawn on a terminal while a slow reply is awaited.
TEST_F(EndToEnd, SpinnerTurnsOnATerminalDuringASlowDownload) {
    updateserver::Misbehaviour slow;
    slow.delay_ms = 1000;
    slow.only_op = "bird";
    server->SetMisbehaviour(slow);
    RunOptions options;
    options.onPty = true;
    const RunResult r = Run({"-G", "-d", kSerialText}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::regex frame("\r \\(Downloading\\) ([^ ]+) ");
    std::set<std::string> frames;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), frame);
         it != std::sregex_iterator(); ++it)
        frames.insert((*it)[1].str());
    EXPECT_GE(frames.size(), 2u) << r.out;
    EXPECT_TRUE(readFile(DeviceDir() + "/1300.bird") == readFile(tree.BirdPath(1300)));
}

// A certificate authority and a server certificate for 127.0.0.1 made
// here with openssl; empty paths when openssl is missing.
struct TestCertificates {
    TempDir dir;
    std::string ca, cert, key;

    TestCertificates() {
        const std::string openssl = "/usr/bin/openssl";
        if (access(openssl.c_str(), X_OK) != 0) return;
        auto run = [&](const std::vector<std::string>& argv) {
            const RunResult r = testing_support::runProgram(argv);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> req = {openssl, "req", "-x509"};
        req.insert(req.end(), ec.begin(), ec.end());
        req.insert(req.end(), {"-days", "2", "-subj", "/CN=test CA", "-addext",
                               "basicConstraints=critical,CA:TRUE", "-keyout", dir.file("ca.key"),
                               "-out", dir.file("ca.pem")});
        run(req);
        std::vector<std::string> csr = {openssl, "req"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(), {"-subj", "/CN=update server", "-keyout", dir.file("server.key"),
                               "-out", dir.file("server.csr")});
        run(csr);
        writeFile(dir.file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        run({openssl, "x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"),
             "-CAkey", dir.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
             dir.file("server.ext"), "-out", dir.file("server.pem")});
        ca = dir.file("ca.pem");
        cert = dir.file("server.pem");
        key = dir.file("server.key");
    }
};

// HTTPS with a certificate authority made here and named the way curl
// users expect; an unnamed one is not trusted, and the failure exits 1.
// "-u 127.0.0.1:PORT" names the same server over HTTPS on the usual path.
TEST(EndToEndHTTPS, TrustsOnlyTheNamedAuthority) {
    TestCertificates certs;
    if (certs.ca.empty()) GTEST_SKIP() << "no openssl";

    ServedTree tree({{1200, "2.10.1"}});
    LocalServer server(tree.path(), {}, certs.cert, certs.key);
    TempDir store;
    const std::string url = server.url();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    const std::string hostPort = url.substr(8, url.find('/', 8) - 8);
    RunOptions trusted;
    trusted.env["CURL_CA_BUNDLE"] = certs.ca;
    trusted.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    for (const std::string& given : {url, hostPort}) {
        const RunResult ok = runUpdater(
            {"-X", "0x20", "-B", "-d", kSerialText, "-u", given, "-i", store.path()}, trusted);
        EXPECT_EQ(ok.status, 0) << given << ok.err;
        EXPECT_TRUE(Contains(ok.out, "1200           \t2.10.1         \n")) << ok.out << ok.err;
        EXPECT_TRUE(Contains(ok.err, "GET(" + url + "?op=builds&sn=40F5849A&)")) << ok.err;
    }

    RunOptions untrusted;
    untrusted.unsetEnv = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    const RunResult refused = runUpdater(
        {"-X", "0x20", "-B", "-d", kSerialText, "-u", hostPort, "-i", store.path()}, untrusted);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.err, "Server request failed for " + server.url() +
                                          ": certificate not trusted (SSL certificate problem: "))
        << refused.err;
    EXPECT_TRUE(
        Contains(refused.err, "ping ==> [SSL peer certificate or SSH remote key was not OK]"))
        << refused.err;
}

// "-u 127.0.0.1:PORT" means HTTPS; a plain HTTP server there gets a TLS
// handshake it cannot answer, and the message says how to reach it.
TEST_F(EndToEnd, HttpsToAPlainServerNamesTheHttpUrl) {
    const std::string url = server.url();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
    const RunResult r = runUpdater({"-B", "-d", kSerialText, "-u", hostPort, "-i", store.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Server request failed for https://" + hostPort +
                                    "/cgi/u: the server does not speak TLS: use " + url + "\n"))
        << r.err;
}

// The update-server program: prints where it listens, answers the updater
// and logs every request it received.
TEST(UpdateServerProgram, ServesAndLogsRequests) {
    const char* program = getenv("UPDATE_SERVER_BIN");
    if (!program) GTEST_SKIP() << "UPDATE_SERVER_BIN not set";
    ServedTree tree({{1200, "2.10.1"}});
    TempDir store;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program, program, "--root", tree.path().c_str(), "--crlf", nullptr);
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string log;
    // Reads the server's output until `part` appears or 10 s have passed.
    auto read_until = [&](const std::string& part) {
        return testing_support::readUntil(
            out[0], log, [&](const std::string& text) { return Contains(text, part); }, 10000);
    };

    const bool ready = read_until("/cgi/u\n");
    std::smatch m;
    std::string url;
    if (ready && std::regex_search(
                     log, m, std::regex("Listening on (http://127\\.0\\.0\\.1:[0-9]+/cgi/u)\n")))
        url = m[1].str();
    if (!url.empty()) {
        const RunResult r = runUpdater({"-B", "-d", kSerialText, "-u", url, "-i", store.path()});
        EXPECT_TRUE(Contains(r.out, "1200           \t2.10.1         \n")) << r.out << r.err;
        // Each line is written once its reply has gone out, by the thread
        // that served it: the ping's line may come after the next request's.
        EXPECT_TRUE(read_until("GET /cgi/u?op=builds&sn=40F5849A& -> 200\n")) << log;
        EXPECT_TRUE(read_until("GET /cgi/u?op=hi&rv=2& -> 200\n")) << log;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    ASSERT_FALSE(url.empty()) << "no listening line: " << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UpdateServerProgram, RefusesAMissingRoot) {
    const char* program = getenv("UPDATE_SERVER_BIN");
    if (!program) GTEST_SKIP() << "UPDATE_SERVER_BIN not set";
    TempDir dir;
    const std::string missing = dir.file("absent");
    const RunResult r = testing_support::runProgram({program, "--root", missing, "--port", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "update-server: --root " + missing + " is not a directory\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
