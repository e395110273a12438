// Ctrl+C while several device threads each hold a stop scope under the one
// the fleet runner holds: the request reaches every thread, a scope opened
// after it does not forget it, and the handler goes away with the last
// scope.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "StopRequest.h"

namespace {

void (*sCurrentHandler())(int) {
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

TEST(FleetStop, OneRequestReachesEveryDeviceThread) {
    ASSERT_EQ(sCurrentHandler(), SIG_DFL);
    std::atomic<int> seen{0};
    std::atomic<bool> raised{false};
    {
        const StopScope runner;
        std::vector<std::thread> devices;
        for (int t = 0; t < 4; ++t) {
            devices.emplace_back([&] {
                // Scopes opened and closed while others are open.
                for (int i = 0; i < 1000; ++i) {
                    const StopScope device;
                }
                while (!raised) std::this_thread::yield();
                const StopScope late;  // a device whose turn comes after Ctrl+C
                if (StopRequested()) ++seen;
            });
        }
        EXPECT_FALSE(StopRequested());
        raise(SIGINT);
        raised = true;
        for (std::thread& t : devices) t.join();
        EXPECT_TRUE(StopRequested());
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(sCurrentHandler(), SIG_DFL) << "the handler outlived the last scope";

    // A new run starts afresh.
    const StopScope next;
    EXPECT_FALSE(StopRequested());
}

}  // namespace
