/* The packet server: one broker thread, and the streaming filter and the
 * reply path on the shared link's reading thread.
 *
 * The frontend ROUTER socket and the bookkeeping are shared under the
 * socket's lock (aSharedSocket.h):
 *   broker thread: takes client frames, sends requests to the module one at
 *     a time, and gives up on a request whose reply does not come in time;
 *   the link's reading thread (the user packet filter): sends each reply
 *     straight to its client and stream batches to the subscribers, and
 *     once the module is free sends the next request itself;
 *   a client of this process, through the door (aServerDoor.h): its
 *     writing thread takes its own frame and, when the module is free,
 *     sends it on at once.
 *   a client of another process of this machine, through the local door
 *     (aServerLocalDoor.h): the door's thread takes its frame and, when the
 *     module is free, sends it on at once; replies go straight to it.
 * So a request and its reply cross no thread of the server's own beyond
 * the broker thread (or the local door's) and the link's reading thread,
 * and none at all for a client of this process. */

#include "aServer_ZeroMQ.h"

#include <czmq.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <memory>
#include <new>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aDefs.h"
#include "aLink.h"
#include "aServerBroker.h"
#include "aServerDoor.h"
#include "aServerLocalDoor.h"
#include "aServer_Discovery.h"
#include "aSharedSocket.h"
#include "aThread.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

constexpr uint32_t kIdleWaitMs = 1000;
/* A request sent by another thread while the broker thread sleeps its idle
 * wait is then never noticed late. */
static_assert(kIdleWaitMs < aSERVER_REPLY_WAIT_MS, "the broker thread would miss deadlines");

constexpr size_t kStreamBufferSize = 4096;
/* Past this fill a batch leaves without waiting for the heartbeat. */
constexpr size_t kStreamFlushFill = kStreamBufferSize - aPACKET_MAX_WIRE - 1;

/* Where the module is with the server's requests. */
enum class Phase {
    Idle,     /* nothing outstanding: the next request may go */
    Awaiting, /* a request is out; its replies go to its client */
    Fencing,  /* a sync request is out; what comes before its answer is late */
};

/* 127.0.0.1 in network byte order. */
uint32_t sLoopback() {
    const uint8_t quad[4] = {127, 0, 0, 1};
    uint32_t address = 0;
    memcpy(&address, quad, sizeof address);
    return address;
}

bool sAnyPacket(const aPacket*, void*) {
    return true;
}

bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == 0;
}

bool sContinuesReply(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

bool sIsSyncAnswer(const aPacket* packet) {
    return packet->dataSize == 0 && packet->address != 0 && (packet->address & 1) == 0;
}

bool sIsSyncRequest(const aPacket* packet) {
    return packet->address == aLINK_SYNC_ADDRESS && packet->dataSize == 0;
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
    std::shared_ptr<aserver::Door> door; /* for clients of this process */
    /* For clients of other processes of this machine; none when it could
     * not be opened (they come over TCP then). */
    std::unique_ptr<aserver::LocalDoor> localDoor;
    bool started = false;

    aThread* brokerThread = nullptr;
    bool filterInstalled = false;
    aServerDiscovery* discovery = nullptr;

    /* The frontend socket; its lock guards everything down to the next
     * comment. */
    aSharedSocket frontend;
    bool stopping = false; /* the broker thread is to end */
    aserver::Broker broker;
    std::deque<aserver::Forward> queue; /* for the module, in order */
    Phase phase = Phase::Idle;
    uint32_t request = 0; /* the request out, while Awaiting */
    int replies = 0;      /* replies sent for it so far */
    bool requestWasSync = false;
    uint8_t requestAddress = 0;
    int requestCommand = -1; /* its first data byte; -1 when it has none */
    uint32_t deadline = 0;   /* tick when the wait of the phase ends */
    /* Sync requests the module still owes an answer to (requests that went
     * unanswered, and the fence). */
    int owedSyncAnswers = 0;
    bool fenceDue = false;
    /* A frame has ever come over TCP: only then does the reading thread
     * look at the frontend for the next request itself. */
    bool networkClients = false;
    /* The reading thread used the frontend socket, and so owes its
     * sleeper a notification. */
    bool frontendUsed = false;

    /* The link's reading thread only. */
    uint8_t streamBuffer[kStreamBufferSize];
    size_t streamFill = 0;
    /* A reply for a client of a door, sent once the lock is let go. */
    aserver::Identity replyTo;
    uint8_t reply[aPACKET_MAX_WIRE];
    size_t replyLength = 0;
};

namespace {

bool sValid(const aServer* server) {
    return server && server->check == aSERVER_CHECK;
}

/* Under the lock: one frame for a client, through the door for a client of
 * this process, else as a two-frame message (identity, data) without
 * waiting. */
bool sSendToLocked(aServer* server, const aserver::Identity& client, const uint8_t* data,
                   size_t size) {
    if (server->door && server->door->route(client, data, size)) return true;
    if (server->localDoor && server->localDoor->route(client, data, size)) return true;
    server->frontendUsed = true;
    void* socket = server->frontend.handle();
    if (zmq_send(socket, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return false;
    return zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0;
}

void sWait(aServer* server, Phase phase) {
    server->phase = phase;
    server->deadline = aTime_GetMSTicks() + aSERVER_REPLY_WAIT_MS;
}

/* Under the lock: after a request went unanswered its replies may still be
 * on their way. The module answers in order, so everything it sends
 * before it answers a sync request belongs to earlier requests: that is
 * dropped, and nothing of it can be taken for the reply to the next
 * client's request. */
bool sStartFenceLocked(aServer* server) {
    aPacket sync;
    memset(&sync, 0, sizeof sync);
    sync.check = aPACKET_CHECK;
    sync.address = aLINK_SYNC_ADDRESS;
    server->fenceDue = false;
    if (aLink_PutPacket(server->link, &sync) != aErrNone) {
        server->owedSyncAnswers = 0;
        return false;
    }
    ++server->owedSyncAnswers;
    sWait(server, Phase::Fencing);
    return true;
}

/* Under the lock: sends queued requests while the module is free. */
void sPumpLocked(aServer* server) {
    while (server->phase == Phase::Idle && !server->queue.empty()) {
        /* Whatever the module sent since the last request came too late for
         * it: it must not be taken for the reply to the next one. */
        if (server->fenceDue && sStartFenceLocked(server)) return;
        const aserver::Forward f = server->queue.front();
        server->queue.pop_front();
        const aErr err = aLink_PutPacket(server->link, &f.packet);
        if (err != aErrNone) {
            aDebugging_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n",
                              static_cast<int>(err));
            if (f.request) server->broker.finish(f.request);
            continue;
        }
        if (!f.request) continue;
        server->request = f.request;
        server->replies = 0;
        server->requestWasSync = sIsSyncRequest(&f.packet);
        server->requestAddress = f.packet.address;
        server->requestCommand = f.packet.dataSize ? f.packet.data[0] : -1;
        sWait(server, Phase::Awaiting);
    }
}

/* Under the lock: the wait of the phase ran out. */
void sTimeOutLocked(aServer* server) {
    if (server->phase == Phase::Awaiting) {
        if (!server->replies) {
            aDebugging_Printf(aDEBUG_SERVER, "Failed to AWAIT packet");
            server->fenceDue = true;
            if (server->requestWasSync) ++server->owedSyncAnswers;
        }
        server->broker.finish(server->request);
    } else if (server->phase == Phase::Fencing) {
        server->owedSyncAnswers = 0;
    }
    server->phase = Phase::Idle;
}

/* Under the lock: one client frame. */
void sTakeClientFrameLocked(aServer* server, const aserver::Identity& client, const uint8_t* frame,
                            size_t size) {
    aserver::Outcome outcome = server->broker.takeClientFrame(client, frame, size);
    for (aserver::Forward& f : outcome.forwards) server->queue.push_back(f);
}

/* Under the lock: every client frame that has come. Only the broker thread,
 * the socket's sleeper, says that it found the socket drained. */
void sTakeClientFramesLocked(aServer* server, bool sleeper) {
    void* socket = server->frontend.handle();
    server->frontendUsed = server->frontendUsed || !sleeper;
    for (;;) {
        zmq_msg_t identity, frame;
        zmq_msg_init(&identity);
        if (zmq_msg_recv(&identity, socket, ZMQ_DONTWAIT) < 0) {
            if (sleeper) server->frontend.drainedLocked(zmq_errno() == EAGAIN);
            zmq_msg_close(&identity);
            return;
        }
        server->networkClients = true;
        zmq_msg_init(&frame);
        const bool whole = zmq_msg_more(&identity) && zmq_msg_recv(&frame, socket, 0) >= 0;
        /* A message of more than two frames is none of the clients'. */
        bool extra = whole && zmq_msg_more(&frame);
        while (extra) {
            zmq_msg_t rest;
            zmq_msg_init(&rest);
            extra = zmq_msg_recv(&rest, socket, 0) >= 0 && zmq_msg_more(&rest);
            zmq_msg_close(&rest);
        }
        const aserver::Identity client(static_cast<const char*>(zmq_msg_data(&identity)),
                                       zmq_msg_size(&identity));
        /* Nobody on the network may pose as a client of a door. */
        if (whole && !zmq_msg_more(&frame) && !aserver::IsReservedIdentity(client))
            sTakeClientFrameLocked(server, client,
                                   static_cast<const uint8_t*>(zmq_msg_data(&frame)),
                                   zmq_msg_size(&frame));
        zmq_msg_close(&frame);
        zmq_msg_close(&identity);
    }
}

/* Under the lock: the broker thread has work besides client frames. */
bool sBrokerDue(void* argument) {
    const aServer* server = static_cast<const aServer*>(argument);
    if (server->stopping) return true;
    if (server->phase == Phase::Idle) return !server->queue.empty();
    return static_cast<int32_t>(aTime_GetMSTicks() - server->deadline) >= 0;
}

void* sBrokerThread(void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    for (;;) {
        uint32_t wait = kIdleWaitMs;
        {
            std::lock_guard<std::mutex> guard(server->frontend.lock());
            if (server->stopping) break;
            if (server->phase != Phase::Idle) {
                const int32_t left = static_cast<int32_t>(server->deadline - aTime_GetMSTicks());
                wait = left > 0 ? static_cast<uint32_t>(left) : 0;
            }
        }
        if (server->frontend.await(wait, sBrokerDue, server) == aSharedSocket::Wake::Failed) break;
        std::lock_guard<std::mutex> guard(server->frontend.lock());
        if (server->stopping) break;
        sTakeClientFramesLocked(server, true);
        if (server->phase != Phase::Idle &&
            static_cast<int32_t>(aTime_GetMSTicks() - server->deadline) >= 0)
            sTimeOutLocked(server);
        sPumpLocked(server);
    }
    return nullptr;
}

/* Under the lock: whether a packet can be a reply to the request out. A
 * reply comes from the address asked and repeats the request's command
 * byte; a sync request is answered by a sync answer. Anything else is late
 * for an earlier request (a module that answers out of order) or nobody's.
 * Two replies of one command from one address cannot be told apart: the
 * protocol numbers no request. */
bool sAnswersRequestLocked(const aServer* server, const aPacket* packet) {
    if (server->requestWasSync) return sIsSyncAnswer(packet);
    if (packet->address != server->requestAddress) return false;
    return server->requestCommand < 0 ||
           (packet->dataSize > 0 && packet->data[0] == server->requestCommand);
}

/* On the reading thread, under the lock: a packet from the module that
 * is neither a stream value nor a heartbeat. */
void sModulePacketLocked(aServer* server, const aPacket* packet) {
    if (server->phase == Phase::Fencing) {
        if (sIsSyncAnswer(packet) && --server->owedSyncAnswers <= 0) {
            server->owedSyncAnswers = 0;
            server->phase = Phase::Idle;
        }
    } else if (server->phase == Phase::Awaiting && !sAnswersRequestLocked(server, packet)) {
        aDebugging_Printf(aDEBUG_SERVER, "Not the reply awaited: dropped\n");
    } else if (server->phase == Phase::Awaiting) {
        const aserver::Identity* client = server->broker.waiterOf(server->request);
        size_t length = 0;
        aPacket_GetBytes(packet, server->reply, sizeof server->reply, &length);
        if (!client) {
            aDebugging_Printf(aDEBUG_SERVER, "no id to pop");
        } else if (aserver::IsReservedIdentity(*client)) {
            server->replyTo = *client;
            server->replyLength = length;
        } else if (!sSendToLocked(server, *client, server->reply, length)) {
            aDebugging_Printf(aDEBUG_SERVER, "Failed to send packet out!");
        }
        ++server->replies;
        if (sContinuesReply(packet)) {
            sWait(server, Phase::Awaiting);
        } else {
            server->broker.finish(server->request);
            server->phase = Phase::Idle;
        }
    }
    /* Idle: nobody asked; a reply that came too late is dropped. The next
     * request goes from here, without a hand-over to the broker thread:
     * with many clients the module is kept busy by this thread alone. Its
     * look at the frontend costs system calls, spared while every client
     * comes through a door (their frames are queued as they come). */
    if (server->phase == Phase::Idle) {
        if (server->networkClients) sTakeClientFramesLocked(server, false);
        sPumpLocked(server);
    }
}

void sFlushStreamLocked(aServer* server) {
    for (const aserver::Identity& client : server->broker.subscribers()) {
        if (!sSendToLocked(server, client, server->streamBuffer, server->streamFill))
            aDebugging_Printf(aDEBUG_SERVER, "Failed to SENDY-SEND!");
    }
    server->streamFill = 0;
}

/* The shared link's user packet filter, on its reading thread. Stream
 * values are collected and leave in batches, with the next heartbeat or
 * when the buffer is nearly full; a heartbeat goes on to the link, which
 * answers it; every other packet is the server's. */
bool sServerFilter(const aPacket* packet, void* reference) {
    aServer* server = static_cast<aServer*>(reference);
    const bool stream = aUEI_isStreamPacket(packet);
    if (stream) {
        size_t length = 0;
        aPacket_GetBytes(packet, server->streamBuffer + server->streamFill,
                         kStreamBufferSize - server->streamFill, &length);
        server->streamFill += length;
    }
    const bool heartbeat = sIsHeartbeat(packet);
    const bool flush = server->streamFill && (heartbeat || server->streamFill > kStreamFlushFill);
    if (stream && !flush) return true;
    if (heartbeat && !flush) return false;
    {
        std::lock_guard<std::mutex> guard(server->frontend.lock());
        if (flush) sFlushStreamLocked(server);
        if (!stream && !heartbeat) sModulePacketLocked(server, packet);
        if (server->frontendUsed) server->frontend.notifyLocked();
        server->frontendUsed = false;
    }
    /* A client of a door has its reply only once the lock is free: it may
     * send its next request at once, and its door's thread would otherwise
     * sleep on the lock and be woken again. The replies and stream batches
     * of every client leave from this thread alone, so their order holds;
     * the doors outlive the filter. */
    if (server->replyLength) {
        if (!(server->door &&
              server->door->route(server->replyTo, server->reply, server->replyLength)) &&
            !(server->localDoor &&
              server->localDoor->route(server->replyTo, server->reply, server->replyLength)))
            aDebugging_Printf(aDEBUG_SERVER, "Failed to send packet out!");
        server->replyLength = 0;
    }
    return !heartbeat;
}

/* A frame from a client of this process, on the client's writing thread,
 * or from one of another process, on the local door's thread. */
void sDoorFrame(void* argument, const aserver::Identity& client, const uint8_t* frame,
                size_t size) {
    aServer* server = static_cast<aServer*>(argument);
    std::lock_guard<std::mutex> guard(server->frontend.lock());
    if (server->stopping) return;
    sTakeClientFrameLocked(server, client, frame, size);
    sPumpLocked(server);
    /* What waits now goes from the reading thread, or from the broker
     * thread once a reply is overdue (it learns the deadline at its next
     * idle wake-up at the latest). */
}

uint32_t sServedAddress(const aServer* server) {
    return server->localOnly ? sLoopback() : server->interfaceAddress;
}

bool sBindFrontend(aServer* server) {
    if (!server->frontend.open(zsock_new(ZMQ_ROUTER))) return false;
    /* The address is in network byte order: its bytes are the dotted quad
     * in order. A local server listens on 127.0.0.1. */
    const uint32_t served = sServedAddress(server);
    const uint8_t* quad = reinterpret_cast<const uint8_t*>(&served);
    char address[16];
    snprintf(address, sizeof address, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
    const int port = zsock_bind(server->frontend.socket(), "tcp://%s:*", address);
    aDebugging_Printf(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, address);
    if (port <= 0 || port > 0xFFFF) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    server->door = aserver::OpenDoor(served, server->frontendPort, sDoorFrame, server);
    if (!server->door) return false;
    server->localDoor.reset(new (std::nothrow) aserver::LocalDoor(sDoorFrame, server));
    if (server->localDoor && !server->localDoor->open(served, server->frontendPort)) {
        aDebugging_Printf(aDEBUG_SERVER, "No local door: clients come over TCP\n");
        server->localDoor.reset();
    }
    return true;
}

void sStop(aServer* server) {
    /* Once the door is closed no client thread comes in, and once the
     * filter is gone the reading thread no longer touches the server. */
    aserver::CloseDoor(server->door);
    if (server->localDoor) server->localDoor->stop();
    if (server->filterInstalled) {
        aLink_InstallUserPacketFilter(server->link, nullptr, nullptr);
        server->filterInstalled = false;
    }
    if (server->brokerThread) {
        {
            std::lock_guard<std::mutex> guard(server->frontend.lock());
            server->stopping = true;
            server->frontend.wakeLocked();
        }
        aThread_Destroy(&server->brokerThread);
    }
    if (server->discovery) aServerDiscovery_Stop(&server->discovery);
    server->door.reset();
    server->localDoor.reset();
    server->frontend.close();
}

}  // namespace

aServer* aServer_Create(uint32_t link, uint32_t interfaceAddress, bool localOnly) {
    uint32_t kind = 0, serialNumber = 0;
    if (aLink_GetKind(link, &kind, &serialNumber) != aErrNone) {
        aDebugging_Printf(aDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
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
    server->interfaceAddress = interfaceAddress && !localOnly ? interfaceAddress : sLoopback();
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sValid(server)) return aErrParam;
    if (server->started) return aErrBusy;
    aCzmq_Prepare();
    bool ok = aServerDiscovery_ChooseInterface(server->localOnly, &server->interfaceAddress) &&
              sBindFrontend(server);
    if (ok) {
        server->stopping = false;
        server->brokerThread = aThread_Create(sBrokerThread, server);
        ok = server->brokerThread != nullptr;
    }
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
        ok = aLink_InstallUserPacketFilter(server->link, sServerFilter, server) == aErrNone;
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
    if (!server->brokerThread) return aErrNotReady;
    std::lock_guard<std::mutex> guard(server->frontend.lock());
    server->broker.flush();
    return aErrNone;
}
