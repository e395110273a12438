// Module against the simulated module: connecting from a specifier, the
// module address learned after connecting, a module behind a router, and
// the system queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module.h"
#include "object_model_sim.h"

namespace {

using objtest::ObjectModelSim;
using objtest::Transport;

// Connects Module objects to a simulated device and compares what they report with what the
// simulator was given. Addresses, faults and modules behind the router are put into the
// configuration before start(), and only then does a test connect. Build numbers show who
// answered: 1234 is the router or single module, 777 the module behind it. sConnect leaves the
// packet server out; one router test uses the default configuration to bring it in.
constexpr uint8_t kSystem = 3;
// A class number, like kSystem. The 8 passed to hasUEI below is an option number and has nothing
// to do with it.
constexpr uint8_t kI2C = 8;

// Connects the module directly (no packet server) from the specifier.
aErr sConnect(Module& module, const linkSpec& spec) {
    // The configuration goes in first because connectFromSpec acts on it; if it is refused, no
    // connection is tried.
    const aErr err = module.setConfig(objtest::directConfig());
    if (err != aErrNone) return err;
    return module.connectFromSpec(spec);
}

class ModuleConnect : public ObjectModelSim, public ::testing::WithParamInterface<Transport> {};

TEST_P(ModuleConnect, LearnsItsAddressFromTheModule) {
    config.module.address = 6;
    start(true);
    // Created with address 2 while the simulated module sits at 6, so reading 6 later proves the
    // address came from the device.
    Module learning(2, 13);
    ASSERT_EQ(sConnect(learning, spec(GetParam())), aErrNone);
    EXPECT_TRUE(learning.isConnected());
    EXPECT_EQ(learning.getStatus(), kLinkRunning);
    EXPECT_EQ(learning.getModuleAddress(), 6);
    uint32_t build = 0;
    EXPECT_EQ(learning.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
    EXPECT_EQ(learning.connectFromSpec(spec(GetParam())), aErrBusy);

    // Disconnected, it keeps what it knows and connects again.
    EXPECT_EQ(learning.disconnect(), aErrNone);
    EXPECT_FALSE(learning.isConnected());
    EXPECT_EQ(learning.getStatus(), kLinkStatusNoLink);
    EXPECT_EQ(learning.getModuleAddress(), 6);
    // The simulator serves one TCP host at a time.
    if (GetParam() == Transport::Tcp) {
        // Without this wait the reconnect could arrive while the simulator still holds the old
        // connection.
        ASSERT_TRUE(sim->waitTrace("** link closed"));
    }
    ASSERT_EQ(learning.reconnect(), aErrNone);
    EXPECT_EQ(learning.getBuild(&build), aErrNone);
    learning.disconnect();
    if (GetParam() == Transport::Tcp) {
        ASSERT_TRUE(sim->waitTrace("** link closed", 2));
    }

    // With networking mode off the given address stays.
    Module fixed(2, false, 13);
    ASSERT_EQ(sConnect(fixed, spec(GetParam())), aErrNone);
    // The simulated module is still at address 6, so 2 shows that nothing was learned.
    EXPECT_EQ(fixed.getModuleAddress(), 2);
}

TEST_P(ModuleConnect, AddressRequestNeverAnswered) {
    addFault("ignore-sync");
    start(true);
    Module module(2);
    // aErrNotReady here does not mean that connecting failed: the link is open and the module
    // keeps the address it was created with, 2, which the query below uses successfully.
    EXPECT_EQ(sConnect(module, spec(GetParam())), aErrNotReady);
    // The link stays up; only the address is unknown.
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 2);
    // The address request is sent four times before the connect gives up. The reconnect below goes
    // through the same four again, which makes 8.
    EXPECT_EQ(sim->device->requests(tsim::Step::Sync), 4u);
    uint8_t count = 0;
    EXPECT_EQ(module.classQuantity(kSystem, &count), aErrNone);
    EXPECT_EQ(count, 1);
    module.disconnect();
    if (GetParam() == Transport::Tcp) {
        ASSERT_TRUE(sim->waitTrace("** link closed"));
    }
    EXPECT_EQ(module.reconnect(), aErrNotReady);
    EXPECT_EQ(sim->device->requests(tsim::Step::Sync), 8u);
}

INSTANTIATE_TEST_SUITE_P(Both, ModuleConnect, ::testing::Values(Transport::Tcp, Transport::Pty),
                         objtest::transportName);

class ModuleRouter : public ObjectModelSim {
   protected:
    // Runs before the test body, so the second module is already in the configuration when start()
    // is called. Its own address and build number tell its replies from the router's.
    ModuleRouter() {
        tsim::ModuleConfig behind;
        behind.address = 4;
        behind.serial = 0x11223344;
        behind.build = 777;
        config.behind.push_back(behind);
    }
};

TEST_F(ModuleRouter, ModuleBehindTheRouterKeepsItsAddressAcrossReconnect) {
    start();
    Module router(2);
    ASSERT_EQ(sConnect(router, tcpSpec()), aErrNone);
    Module behind(4);
    Module unconnected(2);
    // The two refusals differ: a module without a link gives aErrNotFound, a null pointer
    // aErrInitialization.
    EXPECT_EQ(behind.connectThroughLinkModule(&unconnected), aErrNotFound);
    EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);

    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(behind.isConnected());
    // Joining another module's link turns networking mode off, so the address 4 given at
    // construction is used as it stands.
    EXPECT_FALSE(behind.getNetworkingMode());
    linkSpec shared;
    ASSERT_EQ(behind.getLinkSpecifier(&shared), aErrNone);
    // The router was connected directly, so both share its TCPIP link. With a packet server the
    // type would be ZORVEX, as in the next test.
    EXPECT_EQ(shared.type, static_cast<uint32_t>(TCPIP));
    ZorvexConfig copied;
    ASSERT_EQ(behind.getConfig(&copied), aErrNone);
    EXPECT_FALSE(copied.networking);

    uint32_t build = 0;
    ASSERT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 777u);
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);  // already connected

    // Again after a reconnect: the router answers the address request for
    // the shared link, which must not replace the module's own address.
    ASSERT_EQ(behind.disconnect(), aErrNone);
    // Disconnecting one user leaves the shared link open for the other; the end of the test checks
    // the opposite direction.
    EXPECT_TRUE(router.isConnected());
    ASSERT_EQ(behind.reconnect(), aErrNone);
    EXPECT_EQ(behind.getModuleAddress(), 4);
    ASSERT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 777u);
    ASSERT_EQ(router.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);

    // The router's link outlives the router's own use of it.
    router.disconnect();
    EXPECT_TRUE(behind.isConnected());
    EXPECT_EQ(behind.getBuild(&build), aErrNone);
}

// The router's link shared through a local packet server: the module behind
// it becomes one more client of that server.
TEST_F(ModuleRouter, BehindARouterSharedThroughItsPacketServer) {
    start();
    Module router(2);
    // No setConfig here: networking is on by default, and after connecting the configuration holds
    // the server's interface and port.
    ASSERT_EQ(router.connectFromSpec(tcpSpec()), aErrNone);
    ZorvexConfig routerConfig;
    ASSERT_EQ(router.getConfig(&routerConfig), aErrNone);
    ASSERT_TRUE(routerConfig.networking);
    ASSERT_NE(routerConfig.port, 0);

    Module behind(4);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    linkSpec shared;
    ASSERT_EQ(behind.getLinkSpecifier(&shared), aErrNone);
    // The specifier names the router's packet server, not the device: the module behind connects
    // to that interface and port as a client.
    EXPECT_EQ(shared.type, static_cast<uint32_t>(ZORVEX));
    EXPECT_EQ(shared.t.ip.ip_address, routerConfig.networkInterface);
    EXPECT_EQ(shared.t.ip.port, routerConfig.port);
    uint32_t build = 0;
    ASSERT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 777u);

    ASSERT_EQ(behind.disconnect(), aErrNone);
    ASSERT_EQ(behind.reconnect(), aErrNone);
    EXPECT_EQ(behind.getModuleAddress(), 4);
    ASSERT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 777u);
    EXPECT_EQ(router.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
}

TEST(ModuleArguments, ConnectNeedsASerialNumber) {
    Module module(2);
    // Serial number 0 is refused before any device is needed, so no simulator is started.
    // Link::discoverAndConnect differs: there 0 means any device.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_EQ(module.connect(TCPIP, 0), aErrParam);
    EXPECT_FALSE(module.isConnected());
}

class ModuleQueries : public ObjectModelSim {};

TEST_F(ModuleQueries, SystemQueryTable) {
    start();
    Module module(2);
    ASSERT_EQ(sConnect(module, tcpSpec()), aErrNone);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);

    // Flag 0x40 asks whether the option can be read, 0x80 whether it can be set, and 0x00 only
    // whether option and index exist. Other bits are refused, also beside a valid one: 0x60 is
    // 0x40 with 0x20 added.
    struct HasCase {
        uint8_t command, option, index, flags;
        aErr expected;
    } has[] = {
        {kSystem, 8, 0, 0x40, aErrNone},        // model: get
        {kSystem, 8, 0, 0x80, aErrPermission},  // model: no set
        {kSystem, 60, 0, 0x00, aErrInvalidOption}, {kSystem, 8, 1, 0x00, aErrIndexRange},
        {kSystem, 8, 0, 0xC0, aErrParam},  // get and set at once
        {kSystem, 8, 0, 0x01, aErrParam},  // reserved bits
        {kSystem, 8, 0, 0x60, aErrParam},
    };
    for (const HasCase& c : has) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        EXPECT_EQ(module.hasUEI(c.command, c.option, c.index, c.flags), c.expected);
    }

    uint8_t count = 99;
    ASSERT_EQ(module.classQuantity(kI2C, &count), aErrNone);
    EXPECT_EQ(count, 1);
    // An unknown class is not an error; its quantity is 0, and that overwrites the 1 left by the
    // call before.
    ASSERT_EQ(module.classQuantity(200, &count), aErrNone);
    EXPECT_EQ(count, 0);
    count = 99;
    ASSERT_EQ(module.subClassQuantity(kSystem, 0, &count), aErrNone);
    EXPECT_EQ(count, 0);
    uint8_t group = 99;
    ASSERT_EQ(module.entityGroup(kSystem, 0, &group), aErrNone);
    EXPECT_EQ(group, 0);

    const uint8_t echo[] = {1, 2, 3, 250};
    EXPECT_EQ(module.debug(echo, sizeof echo), aErrNone);
    EXPECT_EQ(module.debug(nullptr, 0), aErrNone);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    EXPECT_EQ(module.classQuantity(kSystem, nullptr), aErrParam);
}

TEST_F(ModuleQueries, MalformedAndMissingReplies) {
    // The number after @ selects the nth request of that kind, so these faults depend on the order
    // of the calls below. Another query put in between would shift them to the wrong call.
    addFault("short=query@1");  // build: 5 data bytes
    addFault("short=query@2");  // class quantity: 3 data bytes
    addFault("drop=query@3");   // entity group: no reply
    addFault("short=echo@1");
    start();
    Module module(2);
    ASSERT_EQ(sConnect(module, tcpSpec()), aErrNone);
    uint32_t build = 55;
    EXPECT_EQ(module.getBuild(&build), aErrSize);
    // A failed getBuild leaves the caller's value alone, while the class quantity and entity group
    // calls below set theirs from 99 to 0.
    EXPECT_EQ(build, 55u);
    uint8_t count = 99;
    EXPECT_EQ(module.classQuantity(kSystem, &count), aErrUnknown);
    EXPECT_EQ(count, 0);
    uint8_t group = 99;
    EXPECT_EQ(module.entityGroup(kSystem, 0, &group), aErrTimeout);
    EXPECT_EQ(group, 0);
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(module.debug(echo, sizeof echo), aErrIO);
}

TEST_F(ModuleQueries, UnconnectedModule) {
    start();
    Module module(2);
    // The arguments below are valid ones, so the errors come from the missing connection and not
    // from a parameter check.
    uint32_t build = 0;
    uint8_t count = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    EXPECT_EQ(module.hasUEI(kSystem, 8, 0, 0), aErrConnection);
    EXPECT_EQ(module.classQuantity(kSystem, &count), aErrConnection);
    EXPECT_EQ(module.subClassQuantity(kSystem, 0, &count), aErrConnection);
    EXPECT_EQ(module.entityGroup(kSystem, 0, &count), aErrConnection);
    EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
    EXPECT_EQ(module.reconnect(), aErrConfiguration);  // nothing to reconnect to
    EXPECT_EQ(module.enablePacketLog("/dev/null"), aErrConfiguration);
    EXPECT_EQ(module.getConfig(nullptr), aErrParam);
    linkSpec spec;
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    // getLink() can be used before any connection; the link it gives then reports itself as not
    // connected.
    EXPECT_EQ(module.getLink()->isConnected(), false);
    EXPECT_EQ(module.getModel(), 0);
}

}  // namespace
