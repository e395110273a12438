/* Discovery answers of a packet server: loop-back multicast for a local
 * server, answer beacons for a server opened to a network interface. */

#include "aServer_Discovery.h"

#include <czmq.h>
#include <string.h>

#include <new>

#include "aActorEnd.h"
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
// Bounds both the poller's wait and a receive on the beacon, so the beacon thread checks for the
// end of its answer at about this interval.
constexpr int kBeaconReceiveMs = 100;
/* An answer beacon is published this long after the search beacon heard. */
constexpr uint32_t kAnswerMs = 2000;

}  // namespace

// State of one discovery responder. Start fills it completely before it creates the thread, so the
// two need no lock; afterwards only the model and module address change, and those are read
// through the advert's atomics. These atomics are borrowed and must outlive the responder. Either
// the beacon or the multicast pair is in use, never both.
struct aServerDiscovery {
    aServerAdvert advert;
    uint32_t beaconHost = 0; /* what the record advertises */
    zactor_t* thread = nullptr;
    aActorEnd threadEnd;
    zactor_t* beacon = nullptr; /* beacon mode only; used by the thread once started */
    /* Multicast mode: the claimed offset's endpoints, used by the thread
     * once started; none when every offset was taken. */
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    int offset = -1;
};

namespace {

/* The record as it stands now; false while the model is not set. */
bool sRecord(const aServerDiscovery* d, uint8_t record[DISCOVERY_RECORD_SIZE]) {
    // Loaded once, so the value tested against 0 is the same one that goes into the record, even
    // if the server sets the model meanwhile.
    const uint8_t model = d->advert.model->load();
    if (!model) return false;
    linkSpec spec;
    if (aDiscovery_MakeBrokerRecord(static_cast<linkType>(d->advert.kind), d->advert.serialNumber,
                                    d->advert.moduleAddress->load(), model, d->beaconHost,
                                    d->advert.port, &spec) != aErrNone)
        return false;
    aDebugging_Printf(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n",
                      static_cast<int>(spec.module), static_cast<int>(spec.t.ip.port));
    return aDiscovery_EncodeRecord(&spec, record) == aErrNone;
}

// True when the pipe has a message or the poller was interrupted. The message is left unread,
// since the caller ends its thread on either.
bool sPipeSpoke(zpoller_t* poller, int timeoutMs) {
    return zpoller_wait(poller, timeoutMs) != nullptr || zpoller_terminated(poller);
}

/* Claims the first free port offset: the request receiver and the reply
 * sender. False when every offset is held by another broker. */
bool sClaimOffset(aServerDiscovery* d, aMulticast** receiver, aMulticast** sender) {
    const uint32_t group = aDiscovery_MulticastGroup();
    const uint32_t loopback = aIPv4_Loopback();
    // A round ends at the first offset whose receiver can be made. If the sender for that offset
    // fails, the receiver is given back and the search starts again from offset 0, for at most
    // DISCOVERY_PORT_OFFSETS rounds.
    for (int round = 0; round < DISCOVERY_PORT_OFFSETS; ++round) {
        bool free = false;
        for (int k = 0; k < DISCOVERY_PORT_OFFSETS && !free; ++k) {
            *receiver = aMulticast_Create(
                loopback, group, static_cast<uint16_t>(DISCOVERY_MULTICAST_REQUEST_PORT + k),
                aMULTICAST_RECEIVER);
            if (!*receiver) continue;
            free = true;
            *sender = aMulticast_Create(loopback, group,
                                        static_cast<uint16_t>(DISCOVERY_MULTICAST_REPLY_PORT + k),
                                        aMULTICAST_SENDER);
            if (*sender) {
                aDebugging_Printf(aDEBUG_SERVER, "Discovery port offset: %d\n", k);
                d->offset = k;
                return true;
            }
            // Released before the next round, which would otherwise find this offset held by its
            // own receiver.
            aMulticast_Destroy(receiver);
        }
        if (!free) break; /* every offset is held by another broker */
    }
    return false;
}

void sMulticastThread(zsock_t* pipe, void* argument) {
    aServerDiscovery* d = static_cast<aServerDiscovery*>(argument);
    // zactor_new blocks until this signal, so it is sent before anything that can wait.
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, NULL);
    aMulticast* receiver = d->receiver;
    aMulticast* sender = d->sender;
    if (!receiver) {
        /* Every offset is taken: run, but answer nothing. */
        while (poller && !sPipeSpoke(poller, 1000)) {
        }
    }
    while (receiver && poller) {
        uint8_t request[DISCOVERY_MULTICAST_REQUEST_SIZE];
        // The pipe is checked only between receives, so a stop takes effect once the current
        // receive has returned.
        const int n = aMulticast_Receive(receiver, request, sizeof request);
        if (n > 0 && aDiscovery_IsMulticastRequest(request, static_cast<size_t>(n))) {
            uint8_t record[DISCOVERY_RECORD_SIZE];
            if (sRecord(d, record)) {
                const int sent = aMulticast_Send(sender, record, sizeof record);
                aDebugging_Printf(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
            } else {
                aDebugging_Printf(aDEBUG_SERVER,
                                  "Discovery not allowed (Multicast), model not set.");
            }
        }
        if (sPipeSpoke(poller, 0)) break;
    }
    zpoller_destroy(&poller);
    // The last use of d on this thread: Stop waits for this mark before it frees the structure.
    d->threadEnd.mark();
}

void sBeaconThread(zsock_t* pipe, void* argument) {
    aServerDiscovery* d = static_cast<aServerDiscovery*>(argument);
    zpoller_t* poller = zpoller_new(pipe, d->beacon, NULL);
    zsock_signal(pipe, 0);
    bool answering = false;
    uint32_t answeredAt = 0;
    while (poller) {
        void* which = zpoller_wait(poller, kBeaconReceiveMs);
        // A null result means either that the wait timed out or that it was interrupted; only the
        // second ends the thread. A timeout falls through to the silence check below.
        if (which == pipe || (!which && zpoller_terminated(poller))) break;
        if (which == d->beacon) {
            // zbeacon delivers a heard beacon as two frames, the sender's address and then the
            // payload. Both are read even though the address is not used, so that the next read
            // starts at a new beacon.
            char* sender = zstr_recv(d->beacon);
            zframe_t* payload = sender ? zframe_recv(d->beacon) : nullptr;
            // The size is tested first so that the comparison never reads past a short payload.
            const bool search = payload && zframe_size(payload) >= DISCOVERY_BEACON_FILTER_SIZE &&
                                memcmp(zframe_data(payload), DISCOVERY_BEACON_FILTER,
                                       DISCOVERY_BEACON_FILTER_SIZE) == 0;
            zframe_destroy(&payload);
            zstr_free(&sender);
            uint8_t record[DISCOVERY_RECORD_SIZE];
            // A search heard while already answering does not extend the answer. With one search
            // at 0 ms and another at 1500 ms, the beacon still falls silent just after 2000 ms,
            // and a later search starts it again.
            if (search && !answering) {
                if (sRecord(d, record)) {
                    // The record is encoded once here and repeated by zbeacon, so a change of the
                    // module address during the two seconds shows only in the next answer.
                    zsock_send(d->beacon, "sbi", "PUBLISH", record, sizeof record,
                               kBeaconIntervalMs);
                    answeredAt = aTime_GetMSTicks();
                    answering = true;
                } else {
                    aDebugging_Printf(aDEBUG_SERVER,
                                      "Discovery not allowed (beacon), model not set.");
                }
            }
        }
        // Checked on every pass, whether or not a beacon arrived. An answer begun at tick 5000 is
        // silenced on the first pass that reads 7001 or more.
        if (answering && aTime_GetMSTicks() - answeredAt > kAnswerMs) {
            zstr_sendx(d->beacon, "SILENCE", NULL);
            answering = false;
            aDebugging_Printf(aDEBUG_SERVER, "Beacon silenced");
        }
    }
    zpoller_destroy(&poller);
    d->threadEnd.mark();
}

/* The beacon on the server's interface; its host address goes into the
 * record. The interface setting is read when the beacon is configured, so
 * the lock is held until then. */
bool sStartBeacon(aServerDiscovery* d) {
    // Turns the binary address into text, because the interface setting takes a string. A failure
    // up to the lock leaves no beacon behind.
    char text[aIPV4_TEXT_SIZE] = "";
    if (!aIPv4_ToText(d->advert.interfaceAddress, text, sizeof text)) return false;
    if (!zBeaconInterface_setAndLock(text)) return false;
    aDebugging_Printf(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                      static_cast<int>(d->advert.interfaceAddress));
    d->beacon = zactor_new(zbeacon, NULL);
    char* host = nullptr;
    // The beacon replies to CONFIGURE with its host address, or with an empty string when it
    // cannot broadcast. Reading that reply also shows that the interface setting has been used, so
    // the lock can be released.
    if (d->beacon) {
        zsock_send(d->beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
        host = zstr_recv(d->beacon);
    }
    zBeaconInterface_unlock();
    uint32_t address = 0;
    const bool ok = host && *host && aIPv4_FromText(host, &address);
    aDebugging_Printf(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host ? host : "",
                      DISCOVERY_BEACON_PORT);
    zstr_free(&host);
    // The beacon stays in d on failure; Start sees that no thread was made and has Stop destroy
    // it.
    if (!ok) return false;
    // Replaces the loop-back default before the thread starts, so clients elsewhere on the network
    // are given an address they can reach.
    d->beaconHost = address;
    zsock_send(d->beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_SIZE);
    // Set only after the configuration reply has been read, so that reply is waited for without
    // this limit.
    zsock_set_rcvtimeo(d->beacon, kBeaconReceiveMs);
    return true;
}

// Chooses between the two ways of answering. A server that is not local only still falls back to
// loop-back multicast when the machine lists no interface.
bool sUseBeacon(const aServerAdvert* advert) {
    if (advert->localOnly) return false;
    uint32_t interfaces[aIPV4_INTERFACE_CAPACITY];
    return aIPv4_ListInterfaces(interfaces, aIPV4_INTERFACE_CAPACITY) > 0;
}

}  // namespace

bool aServerDiscovery_ChooseInterface(bool localOnly, uint32_t* interfaceAddress) {
    if (!interfaceAddress) return false;
    if (localOnly) return true;
    aCzmq_Prepare();
    uint32_t interfaces[aIPV4_INTERFACE_CAPACITY];
    const uint32_t count = aIPv4_ListInterfaces(interfaces, aIPV4_INTERFACE_CAPACITY);
    aDebugging_Printf(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n",
                      static_cast<int>(count));
    // An address chosen by the caller is kept as it is, without checking that it is among the
    // interfaces listed.
    if (count > 0 && (*interfaceAddress == 0 || *interfaceAddress == aIPv4_Loopback()))
        *interfaceAddress = interfaces[0];
    return true;
}

aServerDiscovery* aServerDiscovery_Start(const aServerAdvert* advert) {
    if (!advert || !advert->model || !advert->moduleAddress) return nullptr;
    aCzmq_Prepare();
    aServerDiscovery* d = new (std::nothrow) aServerDiscovery;
    if (!d) return nullptr;
    d->advert = *advert;
    // Multicast answers advertise this loop-back address; beacon mode overwrites it.
    d->beaconHost = aIPv4_Loopback();
    if (sUseBeacon(advert)) {
        if (sStartBeacon(d)) d->thread = zactor_new(sBeaconThread, d);
    } else {
        /* Claimed before the thread starts, so that the offset is settled
         * once the server runs. */
        if (!sClaimOffset(d, &d->receiver, &d->sender))
            aDebugging_Printf(aDEBUG_SERVER, "Discovery port offsets all taken: not answering");
        d->thread = zactor_new(sMulticastThread, d);
    }
    if (!d->thread) {
        // Stop copes with a partly built responder: it skips the thread and the beacon when they
        // are null.
        aServerDiscovery_Stop(&d);
        return nullptr;
    }
    return d;
}

bool aServerDiscovery_MulticastOffset(const aServerDiscovery* discovery, int* offset) {
    // The offset stays -1 in beacon mode and when no claim succeeded, so its sign alone answers
    // the question.
    if (!discovery || !offset || discovery->offset < 0) return false;
    *offset = discovery->offset;
    return true;
}

// Clears the caller's pointer first, then ends the thread before destroying the beacon and the
// multicast endpoints it uses. A null or already cleared pointer does nothing.
void aServerDiscovery_Stop(aServerDiscovery** discovery) {
    if (!discovery || !*discovery) return;
    aServerDiscovery* d = *discovery;
    *discovery = nullptr;
    if (d->thread) {
        zactor_destroy(&d->thread);
        // Waits for the thread's own mark, so nothing below is freed while the thread can still
        // touch it.
        d->threadEnd.await();
    }
    if (d->beacon) zactor_destroy(&d->beacon);
    aMulticast_Destroy(&d->receiver);
    aMulticast_Destroy(&d->sender);
    delete d;
}
