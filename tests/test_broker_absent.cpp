// A program that does not link the broker library (as the tool does not):
// nothing reaches a broker, every call that would is refused at once, and a
// module that could not be shared is let go for a direct link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Link.h"
#include "aBroker.h"
#include "aLink.h"
#include "discover.h"
#include "object_model_sim.h"

namespace {

using objtest::ObjectModelSim;

class BrokerAbsent : public ObjectModelSim {};

bool sNeverCalled(const linkSpec*, bool*, void* reference) {
    ++*static_cast<int*>(reference);
    return true;
}

TEST_F(BrokerAbsent, EveryPathToABrokerIsRefused) {
    EXPECT_FALSE(aBroker_Present());

    aStream* stream = reinterpret_cast<aStream*>(&stream);
    EXPECT_EQ(aBroker_CreateClientStream(htonl(INADDR_LOOPBACK), 5000, &stream), aErrUnimplemented);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aLink_CreateClient(htonl(INADDR_LOOPBACK), 5000, 0), 0u);

    int calls = 0;
    for (linkType type : {ZORVEX, ZORVEX_USB, ZORVEX_TCPIP, ZORVEX_SERIAL}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(aDiscovery_EnumerateModules(type, sNeverCalled, &calls, 0), 0);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(BrokerAbsent, ASharedLinkFailsAndLeavesTheModuleFree) {
    start();
    Link shared(tcpSpec(), "shared");
    EXPECT_NE(shared.connect(), aErrNone);
    EXPECT_FALSE(shared.isConnected());

    // The direct link made for sharing is gone: the module sees it close,
    // and a direct Link gets the module.
    EXPECT_TRUE(sim->waitTrace("** link closed"));
    Link direct(tcpSpec(), "direct");
    ASSERT_EQ(direct.setConfig(objtest::directConfig()), aErrNone);
    ASSERT_EQ(direct.connect(), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(direct.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
}

}  // namespace
