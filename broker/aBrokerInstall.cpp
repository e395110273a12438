/* Installs the broker's entry points in the device library at start-up.
 * The library's link options name aBroker_Linked, so every program that
 * links the broker keeps this object. */

#include "aBroker.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "discoverNetwork.h"

extern "C" {
extern const int aBroker_Linked;
const int aBroker_Linked = 1;
}

namespace {

const aBrokerEntries sEntries = {aStream_CreateClient, aLink_CreateServer,
                                 aDiscovery_Enumerate_ZorvexModules};

struct Installer {
    Installer() { aBroker_Install(&sEntries); }
} sInstaller;

}  // namespace
