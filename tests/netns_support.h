// Tests that multicast, or that need addresses of their own, run inside a
// network namespace the test makes (unshare -rn): the outer case re-runs
// this test program there with a filter, and the inner cases know where
// they are by an environment variable.
#ifndef UPDATER_TESTS_NETNS_SUPPORT_H
#define UPDATER_TESTS_NETNS_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests_support.h"

namespace netns {

struct InnerRun {
    const char* insideEnv;  // set to "1" for the inner run
    std::string filter;     // the cases the inner run runs
    bool needsVeth = true;  // the inner cases make a veth pair; else loopback will do
    int timeoutMs = 100000;
    std::map<std::string, std::string> env;  // more for the inner run
    std::string passed = "[  PASSED  ]";     // what the inner output must show
    // When set, every case this program registers in the suite must have
    // passed inside, each by its own result line.
    std::string suite;
};

// The names of the cases this program registers in a suite.
inline std::vector<std::string> registeredCases(const std::string& suite) {
    std::vector<std::string> names;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& s = *all.GetTestSuite(i);
        if (suite != s.name()) continue;
        for (int j = 0; j < s.total_test_count(); ++j) names.push_back(s.GetTestInfo(j)->name());
    }
    return names;
}

inline bool inside(const char* insideEnv) {
    return std::getenv(insideEnv) != nullptr;
}

// Re-runs this program inside a namespace of its own; the case skips where
// this machine cannot make one. The inner run must pass whole, with no
// case skipped.
inline void runInside(const InnerRun& run) {
    if (inside(run.insideEnv)) GTEST_SKIP() << "already inside";
    const char* unshare = "/usr/bin/unshare";
    if (access(unshare, X_OK) != 0)
        GTEST_SKIP() << "no " << unshare << " (util-linux) on this machine";
    const testing_support::RunResult probe =
        run.needsVeth
            ? testing_support::runProgram(
                  {unshare, "-rn", "ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"})
            : testing_support::runProgram({unshare, "-rn", "ip", "link", "set", "lo", "up"});
    if (probe.status != 0) GTEST_SKIP() << "cannot make network namespaces here: " << probe.err;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing_support::RunOptions options;
    options.env = run.env;
    options.env[run.insideEnv] = "1";
    options.timeoutMs = run.timeoutMs;
    const testing_support::RunResult r = testing_support::runProgram(
        {unshare, "-rn", self, "--gtest_filter=" + run.filter}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(run.passed), std::string::npos) << r.out;
    if (!run.suite.empty()) {
        const std::vector<std::string> cases = registeredCases(run.suite);
        EXPECT_FALSE(cases.empty()) << "no case in suite " << run.suite;
        for (const std::string& name : cases)
            EXPECT_NE(r.out.find("[       OK ] " + run.suite + "." + name + " "), std::string::npos)
                << run.suite << "." << name << " did not pass inside\n"
                << r.out;
    }
    std::printf("%s", r.out.c_str());
}

// An IPv4 address in network byte order, as the library takes them.
inline uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

inline bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Inside the namespace runInside made (A): a second namespace B joined to A
// by a veth pair, v0 in A and v1 in B, on one /24. Made once per process,
// by the first call; later calls get the same lab whatever they ask for.
class VethLab {
   public:
    struct Plan {
        std::string addressA;                 // v0's address
        std::vector<std::string> addressesB;  // v1's addresses
        std::string broadcast;                // of the /24
    };
    static VethLab& get(const Plan& plan) {
        static VethLab lab(plan);
        return lab;
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

    // Moves the calling thread into B; threads it starts stay there.
    bool enterB() const { return setns(nsB_, CLONE_NEWNET) == 0; }
    // Runs f on a thread inside B and waits for it.
    void inB(const std::function<void()>& f) const {
        std::thread t([&] {
            if (enterB()) f();
        });
        t.join();
    }

   private:
    explicit VethLab(const Plan& plan) {
        if (!shell("ip link set lo up")) {
            why_ = "cannot bring up lo in namespace A";
            return;
        }
        bool configured = false;
        std::thread maker([&] {
            if (unshare(CLONE_NEWNET) != 0) return;
            nsB_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);  // keeps B alive
            std::string command =
                "ip link set lo up && ip link add v1 type veth peer name v0 netns " +
                std::to_string(getpid());
            for (const std::string& address : plan.addressesB)
                command +=
                    " && ip addr add " + address + "/24 broadcast " + plan.broadcast + " dev v1";
            configured = shell(command + " && ip link set v1 up");
        });
        maker.join();
        if (nsB_ < 0 || !configured) {
            why_ = "cannot make namespace B with its veth end";
            return;
        }
        if (!shell("ip addr add " + plan.addressA + "/24 broadcast " + plan.broadcast +
                   " dev v0 && ip link set v0 up")) {
            why_ = "cannot configure v0";
            return;
        }
        if (!testing_support::waitUntil(
                [] { return shell("ip -o link show v0 | grep -q 'state UP'"); }, 5000, 20)) {
            why_ = "v0 did not come up";
            return;
        }
        ready_ = true;
    }

    int nsB_ = -1;
    bool ready_ = false;
    std::string why_;
};

}  // namespace netns

#endif
