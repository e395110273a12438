// Separate processes sharing one simulated module (in this process, over
// TCP): tessaroid-share serves it, and client processes use it at once,
// through its local door and over TCP, each getting its own replies; a client killed in the middle
// of a request does not stop the server serving the others; Ctrl+C still ends a program that uses a
// client link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SimFaults.h"
#include "child_process.h"
#include "link_sim.h"

using linktest::SimModule;
using testing_support::ChildProcess;

namespace {

// An unset variable gives an empty string, since a std::string must not be built from a null
// pointer.
std::string sShareBinary() {
    const char* bin = std::getenv("TESSAROID_SHARE_BIN");
    return bin ? bin : "";
}

tsim::DeviceConfig sConfig(const char* fault = nullptr) {
    tsim::DeviceConfig c;
    c.module.serial = 0x40F5849A;
    c.module.model = 13;
    c.module.heartbeatInterval = 2;
    c.streamInterval = tsim::Millis(10);
    if (fault) {
        tsim::Fault f;
        std::string error;
        // EXPECT, because ASSERT cannot be used in a function that returns a value: a fault text
        // that does not parse marks the test as failed, but the run goes on.
        EXPECT_TRUE(tsim::parseFault(fault, &f, &error)) << error;
        c.faults.push_back(f);
    }
    return c;
}

// The module served by a tessaroid-share process.
class Served {
   public:
    explicit Served(const char* fault = nullptr) : sim(sConfig(fault)) {
        const std::string tcp = "127.0.0.1:" + std::to_string(sim.server->tcpPort());
        server = std::make_unique<ChildProcess>(std::vector<std::string>{
            sShareBinary(), "serve", "--tcp", tcp, "--serial", "40F5849A"});
        std::string line;
        if (server->readLine("broker ", &line, 10000)) broker = line.substr(7);
    }
    // With tcp, over TCP even where the server's local door could be used.
    std::unique_ptr<ChildProcess> client(const std::string& tag, int count, int intervalMs,
                                         bool stream = false, bool tcp = false) {
        std::vector<std::string> argv = {sShareBinary(),  "client",
                                         "--broker",      broker,
                                         "--tag",         tag,
                                         "--count",       std::to_string(count),
                                         "--interval-ms", std::to_string(intervalMs)};
        if (stream) argv.push_back("--stream");
        if (tcp) argv.push_back("--tcp");
        return std::make_unique<ChildProcess>(argv);
    }

    // Declared before server, so it is built first and destroyed last: the module outlives the
    // ChildProcess that serves it.
    SimModule sim;
    std::unique_ptr<ChildProcess> server;
    std::string broker;
};

// A status of -1 means the wait brought no exit status, so it must be ruled out before the macros
// decode it. A process killed by a signal fails for every code, because WIFEXITED is then false.
bool sExitedWith(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace

TEST(SharedModuleProcesses, TwoClientProcessesEachGetTheirOwnReplies) {
    Served s;
    ASSERT_FALSE(s.broker.empty()) << s.server->output();
    auto a = s.client("1", 200, 0, true);
    auto b = s.client("2", 200, 0);
    // Both clients are already running, so waiting for the first does not hold up the second.
    const int sa = a->wait(60000), sb = b->wait(60000);
    EXPECT_TRUE(sExitedWith(sa, 0)) << a->output().substr(0, 2000);
    EXPECT_TRUE(sExitedWith(sb, 0)) << b->output().substr(0, 2000);
    EXPECT_NE(a->output().find("tag 1: 200 of 200 replies"), std::string::npos);
    EXPECT_EQ(a->output().find("foreign"), std::string::npos);
    EXPECT_EQ(b->output().find("foreign"), std::string::npos);
    // The server ends cleanly on SIGTERM.
    s.server->signal(SIGTERM);
    // Exit code 0 requires the server to handle SIGTERM itself; death by the signal's default
    // action would fail here.
    EXPECT_TRUE(sExitedWith(s.server->wait(10000), 0));
    EXPECT_NE(s.server->output().find("stopped"), std::string::npos);
}

// Half of them through the server's local door, half over TCP.
TEST(SharedModuleProcesses, SixteenClientProcessesAtOnceEachGetTheirOwnRepliesInOrder) {
    Served s;
    ASSERT_FALSE(s.broker.empty()) << s.server->output();
    constexpr int kClients = 16, kRequests = 100;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int tag = 1; tag <= kClients; ++tag)
        clients.push_back(s.client(std::to_string(tag), kRequests, 0, tag % 4 == 0, tag % 2 == 1));
    for (int tag = 1; tag <= kClients; ++tag) {
        ChildProcess& c = *clients[size_t(tag - 1)];
        SCOPED_TRACE("client " + std::to_string(tag));
        EXPECT_TRUE(sExitedWith(c.wait(120000), 0)) << c.output().substr(0, 2000);
        // The client checks each reply against its own request, in turn.
        const std::string all = std::to_string(kRequests) + " of " + std::to_string(kRequests);
        EXPECT_NE(c.output().find("tag " + std::to_string(tag) + ": " + all + " replies"),
                  std::string::npos);
        EXPECT_EQ(c.output().find("foreign"), std::string::npos) << c.output().substr(0, 2000);
        EXPECT_EQ(c.output().find("no reply"), std::string::npos);
    }
}

TEST(SharedModuleProcesses, AClientKilledInTheMiddleOfARequestDoesNotStopTheServer) {
    // Without the delay the reply could arrive before the kill, and no request would be open.
    Served s("delay=echo@1:1500");  // the first echo is answered late
    ASSERT_FALSE(s.broker.empty()) << s.server->output();
    auto victim = s.client("7", 1, 0);
    ASSERT_TRUE(s.sim.waitTrace("<- 02 03 | 17 07 00", 1, 10000))
        << "request never reached the module";
    // SIGKILL cannot be caught, so the client gets no chance to close its link.
    victim->signal(SIGKILL);
    const int killed = victim->wait(5000);
    // A client that had already finished would show a normal exit, and the test stops rather than
    // pass without its case.
    ASSERT_TRUE(killed != -1 && WIFSIGNALED(killed));
    auto other = s.client("8", 50, 0);
    EXPECT_TRUE(sExitedWith(other->wait(30000), 0)) << other->output().substr(0, 2000);
    EXPECT_NE(other->output().find("tag 8: 50 of 50 replies"), std::string::npos);
}

TEST(SharedModuleProcesses, CtrlCStillEndsAProgramThatUsesAClientLink) {
    Served s;
    ASSERT_FALSE(s.broker.empty()) << s.server->output();
    // 10000 requests spaced 5 ms apart take about 50 seconds, so an end within the 5 second wait
    // below comes from the signal.
    auto client = s.client("9", 10000, 5);
    // Waiting for a reply makes sure the link is in use when SIGINT arrives.
    ASSERT_TRUE(client->readLine("tag 9 #3: reply", nullptr, 10000)) << client->output();
    client->signal(SIGINT);
    const int status = client->wait(5000);
    ASSERT_NE(status, -1) << "SIGINT did not end the client";
    // The process must die of SIGINT itself; catching it and exiting with any code would fail.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}
