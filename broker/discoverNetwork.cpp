/* Network discovery of modules shared by brokers: the beacon search on a
 * network interface and the multicast search on the loop-back interface. */

#include "discoverNetwork.h"

#include <czmq.h>
#include <string.h>

#include <vector>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aIPv4.h"
#include "aIPv4Interfaces.h"
#include "aMulticast.h"
#include "aTime.h"
#include "discover.h"
#include "discoveryWire.h"
#include "zBeaconInterface.h"

namespace {

constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconReceiveMs = 100;
/* The whole listening time of a beacon search: brokers answer every
 * 100 ms for about 2 s. */
constexpr uint32_t kBeaconSearchMs = 2200;

/* Records reported so far in one search, and the count the callback
 * marked found. */
class Search {
   public:
    Search(aDiscoveryModuleFoundProc callback, void* reference)
        : callback_(callback), reference_(reference) {}

    bool seen(const linkSpec& spec) const {
        for (const linkSpec& s : seen_)
            if (aDiscovery_SameRecord(&s, &spec)) return true;
        return false;
    }
    /* Remembers and reports a new record; false when the callback asks to
     * stop. */
    bool report(const linkSpec& spec) {
        seen_.push_back(spec);
        linkSpec copy = spec;
        bool marked = false;
        const bool goOn = callback_(&copy, &marked, reference_);
        if (marked) ++found_;
        if (!goOn) stopped_ = true;
        return goOn;
    }
    bool stopped() const { return stopped_; }
    uint8_t found() const { return found_; }

   private:
    aDiscoveryModuleFoundProc callback_;
    void* reference_;
    std::vector<linkSpec> seen_;
    uint8_t found_ = 0;
    bool stopped_ = false;
};

/* Listens on the beacon actor until the search time is up or the callback
 * stops it. */
void sListen(zactor_t* beacon, Search& search) {
    const uint32_t start = aTime_GetMSTicks();
    while (!search.stopped() && aTime_GetMSTicks() - start < kBeaconSearchMs) {
        char* sender = zstr_recv(beacon);
        if (!sender) continue; /* nothing within the receive time-out */
        zframe_t* payload = zframe_recv(beacon);
        linkSpec spec;
        /* Other searchers' beacons (and this one's own) are not records. */
        if (payload &&
            aDiscovery_DecodeRecord(zframe_data(payload), zframe_size(payload), &spec) ==
                aErrNone &&
            !search.seen(spec)) {
            aDebugging_Printf(aDEBUG_DISCOVERY,
                              "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - "
                              "Type: %d - Model: %d\n",
                              spec.serial_num, static_cast<int>(spec.t.ip.port),
                              static_cast<int>(spec.module), static_cast<int>(spec.type),
                              static_cast<int>(spec.model));
            search.report(spec);
        }
        zframe_destroy(&payload);
        zstr_free(&sender);
    }
}

void sBeaconSearch(uint32_t networkInterface, Search& search) {
    char text[aIPV4_TEXT_SIZE];
    if (!aIPv4_ToText(networkInterface, text, sizeof text)) return;
    aCzmq_Prepare();
    /* Held until the setting is restored: no other beacon of this process
     * is set up on our interface meanwhile. */
    if (!zBeaconInterface_backupSetAndLock(text)) return;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon) {
        zsock_send(beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
        char* hostname = zstr_recv(beacon);
        aDebugging_Printf(aDEBUG_DISCOVERY,
                          "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                          hostname ? hostname : "", DISCOVERY_BEACON_PORT);
        /* An empty host name: no broadcast interface of that address. */
        if (hostname && *hostname) {
            zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER,
                       static_cast<size_t>(DISCOVERY_BEACON_FILTER_SIZE), kBeaconIntervalMs);
            zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
            zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
            sListen(beacon, search);
            zstr_sendx(beacon, "SILENCE", nullptr);
            zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
        }
        zstr_free(&hostname);
        zactor_destroy(&beacon);
    }
    aDebugging_Printf(aDEBUG_DISCOVERY, "Done with discovery");
    zBeaconInterface_restoreAndUnlock();
}

/* Asks the broker holding port offset k, if any; a failed endpoint only
 * skips the offset. */
void sAskOffset(int k, Search& search) {
    const uint32_t loopback = aIPv4_Loopback();
    const uint32_t group = aDiscovery_MulticastGroup();
    const uint16_t requestPort = static_cast<uint16_t>(DISCOVERY_MULTICAST_REQUEST_PORT + k);
    /* Receivers never share a port: if we can hold the request port, no
     * broker does. */
    aMulticast* probe = aMulticast_Create(loopback, group, requestPort, aMULTICAST_RECEIVER);
    if (probe) {
        aMulticast_Destroy(&probe);
        return;
    }
    aMulticast* receiver = aMulticast_Create(
        loopback, group, static_cast<uint16_t>(DISCOVERY_MULTICAST_REPLY_PORT + k),
        aMULTICAST_RECEIVER);
    aMulticast* sender =
        receiver ? aMulticast_Create(loopback, group, requestPort, aMULTICAST_SENDER) : nullptr;
    if (sender) {
        uint8_t request[DISCOVERY_MULTICAST_REQUEST_SIZE];
        aDiscovery_EncodeMulticastRequest(request);
        const int sent = aMulticast_Send(sender, request, sizeof request);
        if (sent != static_cast<int>(sizeof request)) {
            aDebugging_Printf(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n",
                              sent);
        } else {
            uint8_t reply[DISCOVERY_RECORD_SIZE];
            const int n = aMulticast_Receive(receiver, reply, sizeof reply);
            linkSpec spec;
            if (n > 0 &&
                aDiscovery_DecodeRecord(reply, static_cast<size_t>(n), &spec) == aErrNone &&
                !search.seen(spec)) {
                if (spec.t.ip.ip_address != loopback) {
                    aDebugging_Printf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
                } else {
                    aDebugging_Printf(aDEBUG_DISCOVERY,
                                      "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - "
                                      "Address: %d - Type: %d\n",
                                      spec.serial_num, static_cast<int>(spec.t.ip.port),
                                      static_cast<int>(spec.module), static_cast<int>(spec.type));
                    search.report(spec);
                }
            }
        }
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

void sMulticastSearch(Search& search) {
    for (int k = 0; k < DISCOVERY_PORT_OFFSETS && !search.stopped(); ++k) sAskOffset(k, search);
}

}  // namespace

uint8_t aDiscovery_Enumerate_ZorvexModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
    if (!callback) return 0;
    const bool local = networkInterface == 0 || networkInterface == aIPv4_Loopback();
    uint32_t interfaces[aIPV4_INTERFACE_CAPACITY];
    const uint32_t count = aIPv4_ListInterfaces(interfaces, aIPV4_INTERFACE_CAPACITY);
    Search search(callback, reference);
    if (local || count == 0)
        sMulticastSearch(search);
    else
        sBeaconSearch(networkInterface, search);
    aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_ZorvexModules found count: %d\n",
                      static_cast<int>(search.found()));
    return search.found();
}
