// The packet server over emulated USB (umockdev): two client links use one
// simulated module at once and each gets its own replies in order (replies
// of one data byte among them); a late reply reaches nobody; stream values
// reach both subscribers by the next heartbeat; a force-route packet from a
// client never reaches the module. Runs under umockdev's preload; skips
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "SimFaults.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"
#include "aTime.h"
#include "broker_support.h"

using namespace brokertest;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

class ServerUsb : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why;
        if (!tsim::UsbBus::available(&why)) GTEST_SKIP() << why;
        bus = std::make_unique<tsim::UsbBus>();
    }
    void TearDown() override {
        if (client) aLink_Destroy(&client);
        bus.reset();
        device.reset();
        Tessaroid_libusb_exit();
    }
    // Plugs the module and shares it; `client` is the creator's link.
    void share(uint8_t heartbeat, std::vector<std::string> faults = {}) {
        tsim::DeviceConfig c;
        c.module.serial = kSerial;
        c.module.model = 13;
        c.module.heartbeatInterval = heartbeat;
        c.streamInterval = tsim::Millis(10);
        for (const std::string& text : faults) {
            tsim::Fault f;
            std::string error;
            ASSERT_TRUE(tsim::parseFault(text, &f, &error)) << error;
            c.faults.push_back(f);
        }
        device = std::make_unique<tsim::Device>(c);
        device->setTrace([this](const std::string& line) {
            const size_t at = line.find("<- ");
            if (at == std::string::npos) return;
            std::lock_guard<std::mutex> g(m);
            received.push_back(line.substr(at + 3, line.find("   ", at) - at - 3));
        });
        std::string error;
        ASSERT_GE(bus->add(device.get(), {}, &error), 0) << error;
        direct = aLink_CreateUSB(kSerial);
        ASSERT_NE(direct, 0u);
        ASSERT_EQ(aLink_PacketDebug_Enable(direct), aErrNone);
        client = aLink_CreateServer(direct, &port, &iface, true);
        if (!client) aLink_Destroy(&direct);
        ASSERT_NE(client, 0u);
    }
    size_t seen(const std::string& packet) {
        std::lock_guard<std::mutex> g(m);
        return size_t(std::count(received.begin(), received.end(), packet));
    }

    std::unique_ptr<tsim::UsbBus> bus;
    std::unique_ptr<tsim::Device> device;
    std::mutex m;
    std::vector<std::string> received;
    uint32_t direct = 0, client = 0, port = 0, iface = 0;
};

}  // namespace

TEST_F(ServerUsb, TwoClientsGetTheirOwnRepliesInOrder) {
    share(0);
    uint32_t second = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(second, 0u);
    std::vector<std::string> faultsA, faultsB;
    std::thread a(sEchoRun, client, 1, 120, &faultsA);
    std::thread b(sEchoRun, second, 2, 120, &faultsB);
    a.join();
    b.join();
    EXPECT_TRUE(faultsA.empty()) << faultsA.front();
    EXPECT_TRUE(faultsB.empty()) << faultsB.front();
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

TEST_F(ServerUsb, ALateReplyReachesNobodyAndForceRouteStaysAtTheServer) {
    share(0, {"delay=echo@2:2500"});
    uint32_t other = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(other, 0u);
    std::vector<std::string> faults;
    sEchoRun(client, 1, 1, &faults);
    ASSERT_TRUE(faults.empty());
    ASSERT_TRUE(sendPacket(client, kModule, echoData({0x11})));
    EXPECT_FALSE(nextPacket(client, 2200));
    // Once the late reply has reached the server's link, the other client
    // is served with its own replies only.
    ASSERT_TRUE(awaitReceived(direct, {kModule, 2, kEcho, 0x11}, 3000));
    sEchoRun(other, 2, 5, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_FALSE(nextPacket(client, 300)) << "the late reply reached its client";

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
