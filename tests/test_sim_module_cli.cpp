// tessaroid-sim as a person uses it: endpoints on standard output, a trace
// on standard error, exit 0 on SIGINT or SIGTERM; and the TCP/IP discovery
// responder, exercised only inside a network namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "SimServer.h"
#include "sim_module_host.h"
#include "tests_support.h"

using namespace simtest;

namespace {

// An unset variable gives an empty string, so a test can check for it with ASSERT before it starts
// any process.
std::string sSimBinary() {
    const char* bin = std::getenv("TESSAROID_SIM_BIN");
    return bin ? bin : "";
}

// The simulator as a child process with its output on pipes.
class SimProcess {
   public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // From here on, whatever the child writes to descriptors 1 and 2 lands in the two
            // pipes, and execv keeps them open for the simulator.
            dup2(out[1], 1);
            dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv;
            // execv wants writable char pointers, so the strings are copied into locals. They must
            // stay alive and unmoved until execv takes over, because argv only points into them.
            std::string bin = sSimBinary();
            argv.push_back(bin.data());
            std::vector<std::string> copy(args);
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stream buffers that
            // fork copied from the test process, and stop() then reports 127.
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps only the read ends. Had it kept the write ends open too, the pipes
        // would never reach end of file and pump() could not tell that the child has gone.
        out_ = out[0];
        err_ = err[0];
    }
    // A failed ASSERT leaves the test before stop() runs, so the child may still be alive here.
    // SIGKILL cannot be caught, which lets waitpid return; a child already collected is left
    // alone, since its pid may belong to another process by now.
    ~SimProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    // Reads standard output until `lines` lines arrived (bounded).
    std::vector<std::string> readLines(size_t lines, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The count covers everything received since the start, so `lines` is a total and not the
        // number of new lines.
        while (std::count(stdout_.begin(), stdout_.end(), '\n') < static_cast<long>(lines) &&
               std::chrono::steady_clock::now() < deadline) {
            // A quiet 100 ms still returns true and leads back to the deadline check; only a
            // closed or failing pipe ends the wait early.
            if (!pump(out_, stdout_, 100)) break;
        }
        std::vector<std::string> result;
        size_t start = 0, nl;
        // Only finished lines are returned: "a\nb\nc" gives "a" and "b", and "c" stays in the
        // buffer. The result can be shorter or longer than asked for, so callers check its size.
        while ((nl = stdout_.find('\n', start)) != std::string::npos) {
            result.push_back(stdout_.substr(start, nl - start));
            start = nl + 1;
        }
        return result;
    }
    // Sends the signal and collects the exit status and standard error.
    int stop(int signal, std::string* errText) {
        kill(pid_, signal);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Standard error is read to its end before waitpid, because a child blocked on a full pipe
        // could not exit. End of file normally comes when the child exits.
        while (std::chrono::steady_clock::now() < deadline && pump(err_, stderr_, 100)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        *errText = stderr_;
        // Death by a signal gives -1, so a simulator that SIGTERM simply killed is not mistaken
        // for one that shut down with status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Drains standard error so the child never blocks on it.
    void drainErr() {
        while (pump(err_, stderr_, 0)) {
        }
    }

   private:
    // false at end of file
    static bool pump(int fd, std::string& into, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        // A timeout counts as "still open" when the caller was willing to wait, but as false with
        // a wait of 0, so that a loop taking only what is already there comes to an end.
        if (poll(&p, 1, timeoutMs) <= 0) return timeoutMs > 0;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    // Set once stop() has collected the child; the destructor then neither signals nor waits for
    // that pid.
    bool reaped_ = false;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
};

}  // namespace

TEST(SimCommandLine, PrintsEndpointsTracesAndExitsCleanlyOnEachStopSignal) {
    ASSERT_FALSE(sSimBinary().empty()) << "TESSAROID_SIM_BIN is not set";
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The real
        // number is known only from the first output line.
        SimProcess sim({"module", "--serial", "12345678", "--model", "17", "--version", "2.10.4",
                        "--build", "1234", "--name", "demo", "--tcp", "127.0.0.1:0", "--pty",
                        "--trace", "--heartbeat", "0"});
        std::vector<std::string> lines = sim.readLines(2);
        // An ASSERT, since the code below indexes both lines.
        ASSERT_EQ(lines.size(), 2u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("tcp 127\\.0\\.0\\.1:([0-9]+)")))
            << lines[0];
        const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
        ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("pty (/dev/pts/[0-9]+)"))) << lines[1];
        const std::string ptyPath = m[1];

        {
            // The inner block ends the TCP host's lifetime before the pty is opened.
            TcpHost tcp(port);
            ASSERT_TRUE(tcp.ok());
            auto serial = tcp.request(2, {3, 0x49, 0x20});
            ASSERT_TRUE(serial);
            // The request's 0x49 is 0x40 plus option 9, and the reply names the option without the
            // 0x40. The serial given as "12345678" is read as hex digits and comes back high byte
            // first.
            EXPECT_EQ(serial->data, (Bytes{3, 9, 0, 0x12, 0x34, 0x56, 0x78}));
            auto name = tcp.request(2, {3, 0x60, 0x20});
            ASSERT_TRUE(name);
            // 0x60 is 0x40 plus 32, and the name carries its ending zero.
            EXPECT_EQ(name->data, (Bytes{3, 32, 0, 'd', 'e', 'm', 'o', 0}));
        }
        {
            PtyHost pty(ptyPath);
            ASSERT_TRUE(pty.ok());
            auto model = pty.request(2, {3, 0x48, 0x20});
            ASSERT_TRUE(model);
            EXPECT_EQ(model->data, (Bytes{3, 8, 0, 17}));
        }
        std::string err;
        // stop() has to come before the trace checks, because it gathers the rest of standard
        // error.
        EXPECT_EQ(sim.stop(signal, &err), 0);
        // Address and length stand before the bar and the data after it, all in hex: 02 03 is
        // address 2 with three bytes.
        EXPECT_NE(err.find("tcp  <- 02 03 | 03 49 20"), std::string::npos) << err;
        EXPECT_NE(err.find("tcp  -> 02 07 | 03 09 00 12 34 56 78"), std::string::npos) << err;
        EXPECT_NE(err.find("pty  -> 02 04 | 03 08 00 11"), std::string::npos) << err;
    }
}

TEST(SimCommandLine, BootRomSubcommandServesTheLpcRomOnAPty) {
    ASSERT_FALSE(sSimBinary().empty()) << "TESSAROID_SIM_BIN is not set";
    SimProcess sim({"bootrom", "lpc", "--pty"});
    std::vector<std::string> lines = sim.readLines(1);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("pty (/dev/pts/[0-9]+)"))) << lines[0];
    const std::string path = m[1];

    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    termios raw{};
    // In the default line mode the terminal would turn the "\r" of the answer into "\n", and the
    // wait for "\r\n" below would never match.
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    // The ISP handshake's first step: "?" is answered with "Synchronized".
    ASSERT_EQ(write(fd, "?", 1), 1);
    std::string reply;
    testing_support::readUntil(
        fd, reply, [](const std::string& text) { return text.find("\r\n") != std::string::npos; },
        5000);
    close(fd);
    EXPECT_EQ(reply, "Synchronized\r\n");
    std::string err;
    EXPECT_EQ(sim.stop(SIGTERM, &err), 0) << err;
}

TEST(SimCommandLine, BadArgumentsAreRefusedWithStatus2) {
    ASSERT_FALSE(sSimBinary().empty());
    struct Case {
        std::vector<std::string> args;
        // A fragment that must occur somewhere in standard error, not the whole text.
        const char* message;
    } cases[] = {
        {{"module"}, "give at least one endpoint"},
        {{"module", "--tcp", "127.0.0.1:0", "--serial", "123"}, "bad value for --serial"},
        {{"module", "--tcp", "127.0.0.1:0", "--address", "3"}, "bad value for --address"},
        {{"module", "--tcp", "127.0.0.1:0", "--fault", "explode"}, "bad fault 'explode'"},
        {{"module", "--tcp", "127.0.0.1:0", "--router-of", "2:11111111"},
         "cannot share the router's address"},
        {{"module", "--tcp"}, "--tcp needs a value"},
        {{"toaster"}, "unknown subcommand 'toaster'"},
        {{"bootrom"}, "usage: bootrom-sim lpc --pty"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {sSimBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        testing_support::RunResult r = testing_support::runProgram(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Runs inside the namespace that the next test creates (disabled in the
// plain run, so that CTest does not report the component as skipped).
TEST(SimDiscovery, DISABLED_AnswersTheMulticastRequestInsideItsNamespace) {
    // The commands below change network settings, so the test must not get past this point in the
    // machine's own namespace, even when disabled tests are switched on.
    if (!std::getenv("TSIM_IN_NETNS"))
        GTEST_SKIP() << "runs only inside a private network namespace (started by "
                        "SimDiscovery.InPrivateNamespace)";
    // A new network namespace starts with loopback down and no routes; without these steps the
    // multicast request could not be sent.
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && "
                          "ip route add 224.0.0.0/4 dev lo"),
              0);
    tsim::DeviceConfig config;
    config.module.serial = 0x40F5849A;
    config.module.model = 13;
    config.module.address = 6;
    config.module.heartbeatInterval = 0;
    tsim::Device device(config);
    tsim::ServerConfig sc;
    sc.tcp = true;
    sc.announce = true;
    sc.announceInterface = "127.0.0.1";
    tsim::Server server(device, sc);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    // The listener is bound before the request goes out, or a quick reply would find no socket.
    // The zeroed address in `at` accepts packets for any local address.
    int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(tsim::kDiscoveryReplyPort);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loop{};
    inet_pton(AF_INET, "127.0.0.1", &loop);
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(tsim::kDiscoveryRequestPort);
    inet_pton(AF_INET, tsim::kDiscoveryGroup, &group.sin_addr);
    uint8_t request[16] = {1};
    ASSERT_EQ(sendto(sender, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group),
              16);

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1) << "no discovery reply";
    // Twice the expected size, so that an overlong reply shows as a wrong length instead of being
    // cut to fit.
    uint8_t reply[32];
    ASSERT_EQ(recv(listener, reply, sizeof reply, 0), 16);
    const uint16_t port = server.tcpPort();
    EXPECT_EQ(reply[1], 6);
    // Port and serial are low byte first here, unlike in the UEI replies: 0x40F5849A arrives as 9A
    // 84 F5 40.
    EXPECT_EQ(reply[2] | reply[3] << 8, port);
    EXPECT_EQ(Bytes(reply + 4, reply + 8), (Bytes{0x9A, 0x84, 0xF5, 0x40}));
    EXPECT_EQ(reply[12], 13);
    ::close(sender);
    ::close(listener);
}

TEST(SimDiscovery, InPrivateNamespace) {
    if (std::getenv("TSIM_IN_NETNS")) GTEST_SKIP() << "already inside the namespace";
    const char* unshare = "/usr/bin/unshare";
    if (access(unshare, X_OK) != 0)
        GTEST_SKIP() << "no " << unshare << " (util-linux) on this machine";
    // unshare may be installed while the kernel or a container forbids new namespaces. The trial
    // run turns that into a skip, so a failure further down points at the responder.
    testing_support::RunResult probe = testing_support::runProgram({unshare, "-rn", "/bin/true"});
    if (probe.status != 0) GTEST_SKIP() << "cannot create a network namespace here: " << probe.err;
    char self[4096] = {};
    // readlink adds no ending zero; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing_support::RunOptions options;
    options.env["TSIM_IN_NETNS"] = "1";
    // The same test binary runs again as root of a new user namespace (-r) with its own network
    // (-n), which is what permits the ip commands.
    testing_support::RunResult r = testing_support::runProgram(
        {unshare, "-rn", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=SimDiscovery.DISABLED_AnswersTheMulticastRequestInsideItsNamespace"},
        options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Exit status 0 is not enough, because a skipped test or a filter that matches nothing also
    // exits with 0.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}
