// Discovery answers of the packet server, all inside network namespaces
// the test makes itself: the program re-runs itself under `unshare -rn`
// (namespace A), and makes a second namespace B joined to A by a veth pair
// (A: v0 10.77.1.1/24, B: v1 10.77.1.2/24).
//  - local server: multicast answers on A's loop-back, none until the model
//    is set; with all 50 port offsets taken a new server runs but answers
//    nothing;
//  - network server (localOnly off) in B: found from A by a beacon search
//    on A's interface, and used from A over the veth pair.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "broker_support.h"
#include "child_process.h"
#include "discover.h"
#include "discoverNetwork.h"
#include "discoveryWire.h"
#include "link_sim.h"
#include "netns_support.h"
#include "tests_support.h"

using namespace brokertest;
using linktest::SimModule;

namespace {

constexpr const char* kInsideEnv = "SERVER_DISCOVERY_IN_NETNS";
constexpr const char* kAddressA = "10.77.1.1";
constexpr const char* kAddressB = "10.77.1.2";

// Namespace B and the veth pair, made once per process inside A.
netns::VethLab& sLab() {
    return netns::VethLab::get({kAddressA, {kAddressB}, "10.77.1.255"});
}

#define REQUIRE_NAMESPACES()                                                           \
    do {                                                                               \
        if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside Namespaces.* only"; \
    } while (0)

struct Found {
    std::vector<linkSpec> specs;
};

bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<Found*>(reference)->specs.push_back(*spec);
    *found = true;
    return true;
}

tsim::DeviceConfig sConfig() {
    tsim::DeviceConfig c;
    c.module.serial = 0x40F5849A;
    c.module.model = 13;
    c.module.heartbeatInterval = 0;
    return c;
}

struct ServerDeleter {
    void operator()(aServer* s) const { aServer_Destroy(&s); }
};

}  // namespace

TEST(ServerDiscovery, MulticastAnswersOnlyOnceTheModelIsSet) {
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::shell("ip link set lo up"));
    SimModule sim(sConfig());
    uint32_t direct = sim.tcpLink();
    ASSERT_NE(direct, 0u);
    std::unique_ptr<aServer, ServerDeleter> server(aServer_Create(direct, 0, true));
    ASSERT_TRUE(server);
    ASSERT_EQ(aServer_Start(server.get()), aErrNone);
    uint16_t port = 0;
    ASSERT_EQ(aServer_GetPort(server.get(), &port), aErrNone);

    Found none;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &none, 0), 0);
    EXPECT_TRUE(none.specs.empty());

    ASSERT_EQ(aServer_SetModuleAddress(server.get(), 2), aErrNone);
    ASSERT_EQ(aServer_SetModel(server.get(), 13), aErrNone);
    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &found, 0), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    const linkSpec& s = found.specs[0];
    EXPECT_EQ(s.type, uint32_t(ZORVEX_TCPIP));
    EXPECT_EQ(s.serial_num, 0x40F5849Au);
    EXPECT_EQ(s.module, 2u);
    EXPECT_EQ(s.model, 13u);
    EXPECT_EQ(s.t.ip.ip_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s.t.ip.port, port);
    server.reset();
    EXPECT_EQ(aLink_Destroy(&direct), aErrNone);
}

TEST(ServerDiscovery, AnotherProcessFindsTheServerAndUsesTheModule) {
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::shell("ip link set lo up"));
    const char* share = std::getenv("TESSAROID_SHARE_BIN");
    ASSERT_TRUE(share) << "TESSAROID_SHARE_BIN not set";
    SimModule sim(sConfig());
    uint32_t direct = sim.tcpLink();
    ASSERT_NE(direct, 0u);
    uint32_t port = 0, iface = 0;
    uint32_t client = aLink_CreateServer(direct, &port, &iface, true);
    ASSERT_NE(client, 0u);
    testing_support::ChildProcess other({share, "client", "--find", "40F5849A", "--tag", "3",
                                         "--count", "20", "--interval-ms", "0"});
    const int status = other.wait(30000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << other.output();
    EXPECT_NE(other.output().find("found 40F5849A at port " + std::to_string(port)),
              std::string::npos)
        << other.output();
    EXPECT_NE(other.output().find("tag 3: 20 of 20 replies"), std::string::npos) << other.output();
    // This process is served alongside.
    ASSERT_TRUE(sendPacket(client, kModule, echoData({4})));
    EXPECT_TRUE(nextPacket(client, 3000));
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
}

TEST(ServerDiscovery, WithEveryPortOffsetTakenANewServerRunsButAnswersNothing) {
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::shell("ip link set lo up"));
    std::vector<aMulticast*> held;
    for (int k = 0; k < DISCOVERY_PORT_OFFSETS; ++k) {
        aMulticast* r =
            aMulticast_Create(0, aDiscovery_MulticastGroup(),
                              uint16_t(DISCOVERY_MULTICAST_REQUEST_PORT + k), aMULTICAST_RECEIVER);
        ASSERT_NE(r, nullptr) << "offset " << k;
        held.push_back(r);
    }
    SimModule sim(sConfig());
    uint32_t direct = sim.tcpLink();
    ASSERT_NE(direct, 0u);
    uint32_t port = 0, iface = 0;
    uint32_t client = aLink_CreateServer(direct, &port, &iface, true);
    ASSERT_NE(client, 0u) << "the server did not start";
    ASSERT_TRUE(sendPacket(client, kModule, echoData({1})));
    EXPECT_TRUE(nextPacket(client, 3000)) << "the server does not serve";
    for (aMulticast*& r : held) aMulticast_Destroy(&r);
    // Every offset is free now; the server claimed none, so nobody answers.
    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &found, 0), 0);
    // A server started now claims an offset and is found.
    SimModule second([] {
        tsim::DeviceConfig c = sConfig();
        c.module.serial = 0x0000BEEF;
        return c;
    }());
    uint32_t direct2 = second.tcpLink(0x0000BEEF);
    ASSERT_NE(direct2, 0u);
    uint32_t port2 = 0, iface2 = 0;
    uint32_t client2 = aLink_CreateServer(direct2, &port2, &iface2, true);
    ASSERT_NE(client2, 0u);
    Found later;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &later, 0), 1);
    ASSERT_EQ(later.specs.size(), 1u);
    EXPECT_EQ(later.specs[0].serial_num, 0x0000BEEFu);
    EXPECT_EQ(aLink_Destroy(&client2), aErrNone);
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
}

TEST(ServerDiscovery, ANetworkServerIsFoundByBeaconAndUsedAcrossTheVethPair) {
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(sLab().ready()) << sLab().why();
    // ZeroMQ's I/O threads start here, in A: client connections go out
    // through A's own interface.
    aCzmq_Prepare();
    zsock_t* warm = zsock_new(ZMQ_DEALER);
    zsock_destroy(&warm);

    std::unique_ptr<SimModule> sim;
    uint32_t shared = 0, port = 0, iface = 0;
    if (std::getenv("DEBUG_SERVER")) {
        aTessaroidDebuggingEnable = true;
        aTessaroidDebuggingLevel = 0xFFFF;
    }
    sLab().inB([&] {
        sim = std::make_unique<SimModule>(sConfig());
        uint32_t direct = sim->tcpLink();
        if (!direct) return;
        iface = netns::ip(kAddressB);
        shared = aLink_CreateServer(direct, &port, &iface, false);
        if (!shared) aLink_Destroy(&direct);
    });
    ASSERT_NE(shared, 0u);
    EXPECT_EQ(iface, netns::ip(kAddressB));

    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &found, netns::ip(kAddressA)), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    const linkSpec& s = found.specs[0];
    EXPECT_EQ(s.type, uint32_t(ZORVEX_TCPIP));
    EXPECT_EQ(s.serial_num, 0x40F5849Au);
    EXPECT_EQ(s.model, 13u);
    EXPECT_EQ(s.t.ip.ip_address, netns::ip(kAddressB));
    EXPECT_EQ(s.t.ip.port, port);

    // A client in A reaches the module in B through the found server.
    uint32_t client = aLink_CreateClient(s.t.ip.ip_address, s.t.ip.port, 0);
    ASSERT_NE(client, 0u);
    ASSERT_TRUE(sendPacket(client, kModule, echoData({0x5A})));
    auto reply = nextPacket(client, 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{kModule, kEcho, 0x5A}));
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
}

TEST(Namespaces, ServerDiscoveryPassesInsideNamespacesOfItsOwn) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    run.filter = "-Namespaces.*";
    run.timeoutMs = 100000;
    netns::runInside(run);
}
