// Link::discoverAndConnect with the fallback between direct and shared
// transports. Searching for shared modules sends multicast requests, so
// the program re-runs itself inside a user and network namespace of its
// own (`unshare -rn`) and searches only there: the simulated module runs on
// that namespace's loop-back, shared by a local packet server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Link.h"
#include "Module.h"
#include "netns_support.h"
#include "object_model_sim.h"
#include "tests_support.h"

namespace {

constexpr const char* kInsideEnv = "LINK_FALLBACK_IN_NETNS";
constexpr uint32_t kSerial = 0x40F5849A;

class LinkFallback : public objtest::ObjectModelSim {
   protected:
    void SetUp() override {
        if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside Namespace.* only";
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        start();
        // The module, shared by a local packet server.
        server = std::make_unique<Link>(tcpSpec(), "server");
        ASSERT_EQ(server->connect(), aErrNone);
    }
    ZorvexConfig withFallback(bool on) {
        ZorvexConfig c;
        c.fallback = on;
        return c;
    }
    std::unique_ptr<Link> server;
};

TEST_F(LinkFallback, DirectSearchFallsBackToSharedModules) {
    // No such module on USB: found through the packet server instead.
    Link link("fallback");
    ASSERT_EQ(link.setConfig(withFallback(true)), aErrNone);
    ASSERT_EQ(link.discoverAndConnect(USB, kSerial), aErrNone);
    linkSpec found;
    ASSERT_EQ(link.getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.type, static_cast<uint32_t>(ZORVEX_TCPIP));
    EXPECT_EQ(found.serial_num, kSerial);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);

    Link strict("strict");
    ASSERT_EQ(strict.setConfig(withFallback(false)), aErrNone);
    EXPECT_EQ(strict.discoverAndConnect(USB, kSerial), aErrNotFound);
    EXPECT_EQ(strict.getLinkSpecifier(&found), aErrNotFound);
    EXPECT_FALSE(strict.isConnected());
}

TEST_F(LinkFallback, SharedSearchByModelAndBackToUSB) {
    Link byModel("model");
    ASSERT_EQ(byModel.setConfig(withFallback(false)), aErrNone);
    EXPECT_EQ(byModel.discoverAndConnect(ZORVEX, 0, 7), aErrNotFound);
    ASSERT_EQ(byModel.discoverAndConnect(ZORVEX, 0, 13), aErrNone);
    byModel.disconnect();
    Link anyModel("any");
    ASSERT_EQ(anyModel.setConfig(withFallback(false)), aErrNone);
    ASSERT_EQ(anyModel.discoverAndConnect(ZORVEX, 0, 0), aErrNone);

    // A shared search that finds nothing tries USB, where nothing is either.
    Link back("back");
    ASSERT_EQ(back.setConfig(withFallback(true)), aErrNone);
    EXPECT_EQ(back.discoverAndConnect(ZORVEX, 0x0BADF00D), aErrNotFound);

    // A network type needs networking.
    ZorvexConfig off = withFallback(false);
    off.networking = false;
    Link direct("direct");
    ASSERT_EQ(direct.setConfig(off), aErrNone);
    EXPECT_EQ(direct.discoverAndConnect(ZORVEX, kSerial), aErrConfiguration);
}

TEST_F(LinkFallback, ModuleConnectsByTypeAndSerialNumber) {
    Module module(0, 13);
    ASSERT_EQ(module.connect(ZORVEX, kSerial), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 2);  // learned from the module
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
}

TEST(FallbackRule, WhichTransportIsTriedNext) {
    struct Case {
        aErr error;
        uint32_t type;
        bool fallback;
        linkType next;
    } cases[] = {
        {aErrNotFound, USB, true, ZORVEX},           {aErrConnection, TCPIP, true, ZORVEX},
        {aErrInitialization, ZORVEX_USB, true, USB}, {aErrNotFound, ZORVEX, true, USB},
        {aErrNotFound, USB, false, INVALID},         {aErrTimeout, USB, true, INVALID},
        {aErrNotFound, SERIAL, true, INVALID},       {aErrNone, USB, true, INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_fallbackHelper(c.error, c.type, c.fallback), c.next)
            << aError_GetErrorText(c.error) << " type " << c.type;
}

TEST(Namespace, FallbackPassesInsideANamespaceOfItsOwn) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    run.filter = "LinkFallback.*";
    run.needsVeth = false;
    run.timeoutMs = 150000;
    run.suite = "LinkFallback";
    netns::runInside(run);
}

}  // namespace
