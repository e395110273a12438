// Checks of the packet server that hold whatever link its module is on:
// the same cases run against a module over TCP and over emulated USB.
#ifndef TESSAROID_TESTS_BROKER_CHECKS_H
#define TESSAROID_TESTS_BROKER_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"

namespace brokertest {

// Two clients of one server send `count` echoes each at the same time:
// each gets exactly its own replies, in order.
inline void expectEachClientGetsItsOwnReplies(uint32_t first, uint32_t second, int count) {
    std::vector<std::string> faultsA, faultsB;
    std::thread a(sEchoRun, first, 1, count, &faultsA);
    std::thread b(sEchoRun, second, 2, count, &faultsB);
    a.join();
    b.join();
    EXPECT_TRUE(faultsA.empty()) << faultsA.front();
    EXPECT_TRUE(faultsB.empty()) << faultsB.front();
}

// The module answers the second echo 2500 ms late ("delay=echo@2:2500"),
// past the server's wait: `client` gets no reply; once the late reply has
// reached the server's link `direct` (its packet log on), `other` is
// served with its own replies only and the late one reaches nobody.
inline void expectALateReplyReachesNobody(uint32_t direct, uint32_t client, uint32_t other) {
    std::vector<std::string> faults;
    sEchoRun(client, 1, 1, &faults);
    ASSERT_TRUE(faults.empty()) << faults.front();
    ASSERT_TRUE(sendPacket(client, kModule, echoData({0x11})));
    EXPECT_FALSE(nextPacket(client, 2200)) << "reply came in time after all";
    ASSERT_TRUE(awaitReceived(direct, {kModule, 2, kEcho, 0x11}, 3000))
        << "the late reply never reached the server's link";
    sEchoRun(other, 2, 5, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_FALSE(nextPacket(client, 300)) << "the late reply reached its client";
}

}  // namespace brokertest

#endif
