/* The packet server: broker thread, sync thread and the streaming filter.
 *
 * Threads and what each owns:
 *   broker thread: the frontend ROUTER socket, the broker ends of the sync
 *     and streaming channels, and the bookkeeping (aServerBroker.h);
 *   sync thread: the sync end of the sync channel; the only thread that
 *     puts into and takes from the shared link on the server's behalf;
 *   the link's reading thread: the streaming filter, its buffer and the
 *     filter end of the streaming channel.
 * The internal channels are inproc pairs: they never leave the process,
 * so no other program on the machine can speak on them. */

#include "aServer_ZeroMQ.h"

#include <czmq.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "aActorEnd.h"
#include "aByteOrder.h"
#include "aCzmq.h"
#include "aDebugging.h"
#include "aDefs.h"
#include "aIPv4.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServerBroker.h"
#include "aServer_Discovery.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

/* Frames on the internal sync channel carry a tag, so that a reply packet
 * of any length is never mistaken for a server command:
 *   broker -> sync: kSyncRequest, request number (4 bytes), packet;
 *   sync -> broker: kSyncReply, request number, packet (one per reply);
 *                   kSyncServed, request number (no more replies). */
constexpr uint8_t kSyncRequest = 'R';
constexpr uint8_t kSyncReply = 'P';
constexpr uint8_t kSyncServed = 'S';
constexpr size_t kSyncHeader = 5;

constexpr int kPollMs = 1000;
/* The sync thread waits for a reply in slices, so that a stop is quick. */
constexpr uint32_t kReplySliceMs = 50;

constexpr size_t kStreamBufferSize = 4096;
/* Past this fill a batch leaves without waiting for the heartbeat. */
constexpr size_t kStreamFlushFill = kStreamBufferSize - aPACKET_MAX_WIRE - 1;

const char* kFlushCommand = "FLUSH";

bool sSend(zsock_t* socket, const void* data, size_t size, int flags = 0) {
    zframe_t* frame = zframe_new(data, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, flags | ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

bool sAnyPacket(const aPacket*, void*) {
    return true;
}

bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == 0;
}

}  // namespace

struct aServer {
    uint16_t check = aSERVER_CHECK;
    uint32_t link = 0;
    uint32_t serialNumber = 0;
    uint32_t kind = 0;
    bool localOnly = true;
    uint32_t interfaceAddress = 0; /* network byte order */
    std::atomic<uint8_t> moduleAddress{0};
    std::atomic<uint8_t> model{0};
    uint16_t frontendPort = 0;
    bool started = false;
    std::atomic<bool> stopping{false};

    zsock_t* frontend = nullptr;
    zsock_t* syncBroker = nullptr;
    zsock_t* syncEnd = nullptr;
    zsock_t* streamBroker = nullptr;
    zsock_t* streamFilter = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    aActorEnd brokerEnd;
    aActorEnd syncEnded;
    bool filterInstalled = false;
    aServerDiscovery* discovery = nullptr;

    /* The sync thread only: empty answers to sync requests still owed by
     * the module (requests that went unanswered, and the fence). */
    int owedSyncAnswers = 0;
    bool fenceDue = false;

    /* The link's reading thread only. */
    uint8_t streamBuffer[kStreamBufferSize];
    size_t streamFill = 0;
};

namespace {

bool sValid(const aServer* server) {
    return server && server->check == aSERVER_CHECK;
}

/* A frame from the sync thread: a reply goes to its waiter, if any. */
void sBrokerSyncFrame(aServer* server, aserver::Broker& broker, zframe_t* frame) {
    const uint8_t* bytes = zframe_data(frame);
    const size_t size = zframe_size(frame);
    if (size < kSyncHeader) return;
    const uint32_t request = aByteOrder_GetBE32(bytes + 1);
    if (bytes[0] == kSyncServed) {
        broker.finish(request);
        return;
    }
    if (bytes[0] != kSyncReply) {
        aDebugging_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", bytes[0]);
        return;
    }
    const aserver::Identity* client = broker.waiterOf(request);
    if (!client) {
        aDebugging_Printf(aDEBUG_SERVER, "no id to pop");
        return;
    }
    if (!sSend(server->frontend, client->data(), client->size(), ZFRAME_MORE) ||
        !sSend(server->frontend, bytes + kSyncHeader, size - kSyncHeader))
        aDebugging_Printf(aDEBUG_SERVER, "Failed to send packet out!");
}

void sBrokerClientMessage(aServer* server, aserver::Broker& broker, zmsg_t* message) {
    if (zmsg_size(message) != 2) return;
    zframe_t* identity = zmsg_first(message);
    zframe_t* frame = zmsg_next(message);
    const aserver::Identity client(reinterpret_cast<const char*>(zframe_data(identity)),
                                   zframe_size(identity));
    const aserver::Outcome outcome =
        broker.takeClientFrame(client, zframe_data(frame), zframe_size(frame));
    for (const aserver::Forward& f : outcome.forwards) {
        uint8_t out[kSyncHeader + aPACKET_MAX_WIRE];
        out[0] = kSyncRequest;
        aByteOrder_PutBE32(out + 1, f.request);
        size_t length = 0;
        aPacket_GetBytes(&f.packet, out + kSyncHeader, aPACKET_MAX_WIRE, &length);
        if (!sSend(server->syncBroker, out, kSyncHeader + length)) {
            aDebugging_Printf(aDEBUG_SERVER, "failed to send sync message");
            if (f.request) broker.finish(f.request);
        }
    }
}

void sBrokerStreamFrame(aServer* server, aserver::Broker& broker, zframe_t* frame) {
    for (const aserver::Identity& client : broker.subscribers()) {
        if (!sSend(server->frontend, client.data(), client.size(), ZFRAME_MORE) ||
            !sSend(server->frontend, zframe_data(frame), zframe_size(frame)))
            aDebugging_Printf(aDEBUG_SERVER, "Failed to SENDY-SEND!");
    }
}

void sBrokerThread(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    aserver::Broker broker;
    zpoller_t* poller =
        zpoller_new(pipe, server->syncBroker, server->frontend, server->streamBroker, NULL);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        if (!which) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        if (which == pipe) {
            char* command = zstr_recv(pipe);
            const bool flush = command && strcmp(command, kFlushCommand) == 0;
            zstr_free(&command);
            if (!flush) break;
            broker.flush();
        } else if (which == server->frontend) {
            zmsg_t* message = zmsg_recv(server->frontend);
            if (message) sBrokerClientMessage(server, broker, message);
            zmsg_destroy(&message);
        } else {
            zframe_t* frame = zframe_recv(static_cast<zsock_t*>(which));
            if (!frame) continue;
            if (which == server->syncBroker)
                sBrokerSyncFrame(server, broker, frame);
            else
                sBrokerStreamFrame(server, broker, frame);
            zframe_destroy(&frame);
        }
    }
    zpoller_destroy(&poller);
    server->brokerEnd.mark();
}

void sSyncSend(aServer* server, uint8_t tag, uint32_t request, const aPacket* packet) {
    uint8_t out[kSyncHeader + aPACKET_MAX_WIRE];
    out[0] = tag;
    aByteOrder_PutBE32(out + 1, request);
    size_t length = 0;
    if (packet) aPacket_GetBytes(packet, out + kSyncHeader, aPACKET_MAX_WIRE, &length);
    if (!sSend(server->syncEnd, out, kSyncHeader + length))
        aDebugging_Printf(aDEBUG_SERVER, "Failed to SEND SERVER_CMD_INCOMING_PACKETS");
}

/* The next packet from the module within the reply wait, or null. */
aPacket* sAwaitReply(aServer* server) {
    const uint32_t start = aTime_GetMSTicks();
    while (!server->stopping.load()) {
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= aSERVER_REPLY_WAIT_MS) break;
        const uint32_t left = aSERVER_REPLY_WAIT_MS - spent;
        aPacket* reply =
            aLink_AwaitPacket(server->link, left < kReplySliceMs ? left : kReplySliceMs);
        if (reply) return reply;
    }
    return nullptr;
}

bool sContinuesReply(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

bool sIsSyncAnswer(const aPacket* packet) {
    return packet->dataSize == 0 && packet->address != 0 && (packet->address & 1) == 0;
}

/* After a request went unanswered its replies may still be on their way.
 * The module answers in order, so everything it sends before it answers a
 * sync request belongs to earlier requests: that is dropped, and nothing
 * of it can be taken for the reply to the next client's request. Bounded
 * by the reply wait. */
void sFence(aServer* server) {
    aPacket sync;
    memset(&sync, 0, sizeof sync);
    sync.check = aPACKET_CHECK;
    sync.address = aLINK_SYNC_ADDRESS;
    if (aLink_PutPacket(server->link, &sync) != aErrNone) return;
    ++server->owedSyncAnswers;
    while (server->owedSyncAnswers > 0) {
        aPacket* late = sAwaitReply(server);
        if (!late) break;
        if (sIsSyncAnswer(late)) --server->owedSyncAnswers;
        aPacket_Destroy(&late);
    }
    server->owedSyncAnswers = 0;
}

/* One request: to the module, and its replies back to the broker. */
void sSyncRequest(aServer* server, const uint8_t* bytes, size_t size) {
    if (size < kSyncHeader || bytes[0] != kSyncRequest) return;
    const uint32_t request = aByteOrder_GetBE32(bytes + 1);
    aPacket packet;
    if (!aserver::aServer_PacketFromFrame(bytes + kSyncHeader, size - kSyncHeader, &packet)) {
        aDebugging_Printf(aDEBUG_SERVER, "bad-packet");
        if (request) sSyncSend(server, kSyncServed, request, nullptr);
        return;
    }
    /* Whatever the module sent since the last request came too late for
     * it: it must not be taken for the reply to this one. */
    if (server->fenceDue) {
        sFence(server);
        server->fenceDue = false;
    }
    aLink_DrainPackets(server->link, sAnyPacket, nullptr);
    const aErr err = aLink_PutPacket(server->link, &packet);
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
        if (request) sSyncSend(server, kSyncServed, request, nullptr);
        return;
    }
    if (!request) return;
    int count = 0;
    while (aPacket* reply = sAwaitReply(server)) {
        sSyncSend(server, kSyncReply, request, reply);
        ++count;
        const bool more = sContinuesReply(reply);
        aPacket_Destroy(&reply);
        if (!more) break;
    }
    if (!count) {
        aDebugging_Printf(aDEBUG_SERVER, "Failed to AWAIT packet");
        server->fenceDue = true;
        if (packet.address == aLINK_SYNC_ADDRESS && packet.dataSize == 0) ++server->owedSyncAnswers;
    }
    sSyncSend(server, kSyncServed, request, nullptr);
}

void sSyncThread(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->syncEnd, NULL);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        if (!which) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        if (which == pipe) break;
        zframe_t* frame = zframe_recv(server->syncEnd);
        if (!frame) continue;
        sSyncRequest(server, zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
    server->syncEnded.mark();
}

void sFlushStream(aServer* server) {
    if (!server->streamFill) return;
    if (!sSend(server->streamFilter, server->streamBuffer, server->streamFill))
        aDebugging_Printf(aDEBUG_BEACON, "stream batch dropped");
    server->streamFill = 0;
}

/* On the shared link's reading thread: stream values are collected and
 * leave in batches, with the next heartbeat or when the buffer is nearly
 * full. */
bool sStreamFilter(const aPacket* packet, void* reference) {
    aServer* server = static_cast<aServer*>(reference);
    bool taken = false;
    if (aUEI_isStreamPacket(packet)) {
        size_t length = 0;
        aPacket_GetBytes(packet, server->streamBuffer + server->streamFill,
                         kStreamBufferSize - server->streamFill, &length);
        server->streamFill += length;
        taken = true;
    }
    if (sIsHeartbeat(packet) || server->streamFill > kStreamFlushFill) sFlushStream(server);
    return taken;
}

/* An inproc pair: the bound end and the connected end. */
bool sMakePair(const aServer* server, const char* name, zsock_t** bound, zsock_t** connected) {
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaroid-server-%p-%s",
             static_cast<const void*>(server), name);
    *bound = zsock_new(ZMQ_PAIR);
    *connected = zsock_new(ZMQ_PAIR);
    if (!*bound || !*connected) return false;
    return zsock_bind(*bound, "%s", endpoint) == 0 &&
           zsock_connect(*connected, "%s", endpoint) == 0;
}

bool sBindFrontend(aServer* server) {
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return false;
    char address[aIPV4_TEXT_SIZE] = "127.0.0.1";
    if (!server->localOnly && !aIPv4_ToText(server->interfaceAddress, address, sizeof address))
        return false;
    const int port = zsock_bind(server->frontend, "tcp://%s:*", address);
    aDebugging_Printf(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, address);
    if (port <= 0 || port > 0xFFFF) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    return true;
}

void sStop(aServer* server) {
    server->stopping = true;
    if (server->filterInstalled) {
        aLink_InstallUserPacketFilter(server->link, nullptr, nullptr);
        server->filterInstalled = false;
    }
    if (server->sync) {
        zactor_destroy(&server->sync);
        server->syncEnded.await();
    }
    if (server->broker) {
        zactor_destroy(&server->broker);
        server->brokerEnd.await();
    }
    if (server->discovery) aServerDiscovery_Stop(&server->discovery);
    zsock_destroy(&server->syncEnd);
    zsock_destroy(&server->syncBroker);
    zsock_destroy(&server->streamFilter);
    zsock_destroy(&server->streamBroker);
    zsock_destroy(&server->frontend);
}

}  // namespace

aServer* aServer_Create(uint32_t link, uint32_t interfaceAddress, bool localOnly) {
    aLinkRecord* record = aLinkManager_Acquire(link);
    if (!record) {
        aDebugging_Printf(aDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
    const uint32_t kind = record->entry->kind;
    const uint32_t serialNumber = record->entry->key1;
    aLinkManager_Release(record);
    if (kind != USB && kind != TCPIP && kind != SERIAL) {
        aDebugging_Printf(aDEBUG_SERVER, "Unhandled linkType: %d\n", static_cast<int>(kind));
        return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->link = link;
    server->kind = kind;
    server->serialNumber = serialNumber;
    server->localOnly = localOnly;
    /* A local server listens on 127.0.0.1 whatever interface was named. */
    server->interfaceAddress = interfaceAddress && !localOnly ? interfaceAddress : aIPv4_Loopback();
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sValid(server)) return aErrParam;
    if (server->started) return aErrBusy;
    aCzmq_Prepare();
    server->stopping = false;
    bool ok = aServerDiscovery_ChooseInterface(server->localOnly, &server->interfaceAddress) &&
              sBindFrontend(server) &&
              sMakePair(server, "stream", &server->streamBroker, &server->streamFilter) &&
              sMakePair(server, "sync", &server->syncBroker, &server->syncEnd);
    if (ok) server->broker = zactor_new(sBrokerThread, server);
    if (server->broker) server->sync = zactor_new(sSyncThread, server);
    ok = ok && server->broker && server->sync;
    if (ok) {
        aServerAdvert advert;
        advert.kind = server->kind;
        advert.serialNumber = server->serialNumber;
        advert.moduleAddress = &server->moduleAddress;
        advert.model = &server->model;
        advert.port = server->frontendPort;
        advert.localOnly = server->localOnly;
        advert.interfaceAddress = server->interfaceAddress;
        server->discovery = aServerDiscovery_Start(&advert);
        ok = server->discovery != nullptr;
    }
    if (ok) {
        server->streamFill = 0;
        ok = aLink_InstallUserPacketFilter(server->link, sStreamFilter, server) == aErrNone;
        server->filterInstalled = ok;
        /* What the module sent before the server took over has no waiter. */
        if (ok) aLink_DrainPackets(server->link, sAnyPacket, nullptr);
    }
    if (!ok) {
        aDebugging_Printf(aDEBUG_SERVER, "Could not find open port");
        sStop(server);
        server->frontendPort = 0;
        return aErrResource;
    }
    server->started = true;
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !sValid(*server)) return aErrParam;
    aServer* s = *server;
    *server = nullptr;
    sStop(s);
    s->check = 0;
    delete s;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!sValid(server) || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
    if (!sValid(server) || !interfaceAddress) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!sValid(server)) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!sValid(server)) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!sValid(server)) return aErrParam;
    if (!server->broker) return aErrNotReady;
    return zstr_send(server->broker, kFlushCommand) == 0 ? aErrNone : aErrIO;
}
