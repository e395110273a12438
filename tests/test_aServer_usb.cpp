// The packet server over emulated USB (umockdev): two client links use one
// simulated module at once and each gets its own replies in order (replies
// of one data byte among them); a late reply reaches nobody; stream values
// reach both subscribers by the next heartbeat; a force-route packet from a
// client never reaches the module. Runs under umockdev's preload; skips
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "aTime.h"
#include "broker_checks.h"
#include "broker_support.h"
#include "emulated_usb.h"

using namespace brokertest;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

class ServerUsb : public usbtest::EmulatedUsb {
   protected:
    void TearDown() override {
        if (client) aLink_Destroy(&client);
        EmulatedUsb::TearDown();
    }
    // Plugs the module and shares it; `client` is the creator's link.
    void share(uint8_t heartbeat, const std::vector<std::string>& faults = {}) {
        tsim::DeviceConfig c = usbtest::quietModule(kSerial, 13);
        c.module.heartbeatInterval = heartbeat;
        c.streamInterval = tsim::Millis(10);
        usbtest::addFaults(c, faults);
        ASSERT_GE(plug(c, {}, &received), 0);
        direct = aLink_CreateUSB(kSerial);
        ASSERT_NE(direct, 0u);
        ASSERT_EQ(aLink_PacketDebug_Enable(direct), aErrNone);
        client = aLink_CreateServer(direct, &port, &iface, true);
        if (!client) aLink_Destroy(&direct);
        ASSERT_NE(client, 0u);
    }
    size_t seen(const std::string& packet) {
        const std::vector<std::string> all = received.all();
        return size_t(std::count(all.begin(), all.end(), packet));
    }

    usbtest::ReceivedPackets received;
    uint32_t direct = 0, client = 0, port = 0, iface = 0;
};

}  // namespace

TEST_F(ServerUsb, TwoClientsGetTheirOwnRepliesInOrder) {
    share(0);
    uint32_t second = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(second, 0u);
    expectEachClientGetsItsOwnReplies(client, second, 120);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

TEST_F(ServerUsb, ALateReplyReachesNobodyAndForceRouteStaysAtTheServer) {
    share(0, {"delay=echo@2:2500"});
    uint32_t other = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(other, 0u);
    ASSERT_NO_FATAL_FAILURE(expectALateReplyReachesNobody(direct, client, other));

    std::vector<std::string> faults;
    ASSERT_TRUE(sendPacket(other, 0xAF, {0}));
    sEchoRun(other, 2, 1, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(seen("AF 01 | 00"), 0u) << "a client switched the module's routing off";
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
}

TEST_F(ServerUsb, StreamValuesReachBothSubscribers) {
    share(2);  // heartbeat every 200 ms
    uint32_t second = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(sendPacket(client, kModule, streamEnable()));
    ASSERT_TRUE(sendPacket(second, kModule, streamEnable()));
    for (uint32_t link : {client, second}) {
        int values = 0;
        const uint32_t start = aTime_GetMSTicks();
        while (values < 10 && aTime_GetMSTicks() - start < 3000) {
            auto p = nextPacket(link, 500);
            if (p && isStreamValue(*p)) ++values;
        }
        EXPECT_GE(values, 10) << "link " << link;
    }
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}
