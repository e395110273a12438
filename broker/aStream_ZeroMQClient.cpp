/* Client stream to a packet server. The link's threads use the DEALER
 * socket that talks to the server themselves, one at a time under its lock
 * (aSharedSocket.h); no thread of the stream's own stands between them and
 * the server. The reading thread sleeps outside the lock, and looks for the
 * next frame as soon as it hands out the last byte of one: before the
 * packet it completes wakes its reader, who is then likely to want the lock
 * to send the next request.
 *
 * Signals are left alone: the library keeps CZMQ from installing its own
 * handlers (aCzmq_Prepare), so Ctrl+C ends a program that uses a client
 * link as it would any other. */

#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <errno.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <new>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aSharedSocket.h"
#include "aStream_DoorClient.h"
#include "aStream_LocalClient.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
/* A frame that cannot be queued for the server within this time (the
 * server has stopped taking them) is lost. */
constexpr int kSendWaitMs = 100;

struct Client {
    uint16_t check = kClientCheck;
    aSharedSocket server;
    bool connected = false;
    /* Reading thread only. */
    zmq_msg_t current;
    bool holding = false;
    size_t position = 0;
    bool drained = false; /* the last look found no frame */
};

bool sValid(const Client* c) {
    return c && c->check == kClientCheck && c->connected;
}

/* Takes the next frame from the server, if one is there. The server never
 * sends an empty frame: one counts as nothing. */
aErr sTakeFrame(Client* c) {
    std::lock_guard<std::mutex> guard(c->server.lock());
    zmq_msg_init(&c->current);
    const bool taken = zmq_msg_recv(&c->current, c->server.handle(), ZMQ_DONTWAIT) >= 0;
    const int error = taken ? 0 : zmq_errno();
    c->drained = !taken && error == EAGAIN;
    c->server.drainedLocked(c->drained);
    if (taken && zmq_msg_size(&c->current) > 0) {
        c->holding = true;
        c->position = 0;
        return aErrNone;
    }
    zmq_msg_close(&c->current);
    return taken || error == EAGAIN ? aErrNotReady : aErrIO;
}

aErr sGet(uint8_t* byte, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || !byte) return aErrParam;
    if (!c->holding) {
        /* Just looked (below): the wait goes straight to sleep. */
        if (c->drained) {
            c->drained = false;
            return aErrNotReady;
        }
        const aErr err = sTakeFrame(c);
        if (err != aErrNone) return err;
    }
    const uint8_t* data = static_cast<const uint8_t*>(zmq_msg_data(&c->current));
    *byte = data[c->position++];
    if (c->position >= zmq_msg_size(&c->current)) {
        zmq_msg_close(&c->current);
        c->holding = false;
        /* A failure here shows at the next get. */
        sTakeFrame(c);
    }
    return aErrNone;
}

/* Sleeps until a frame may be there, a wake-up comes or the time is up. */
aErr sAwait(uint32_t timeoutMs, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c)) return aErrParam;
    if (c->holding) return aErrNone;
    switch (c->server.await(timeoutMs)) {
        case aSharedSocket::Wake::TimedOut:
            return aErrNotReady;
        case aSharedSocket::Wake::Failed:
            return aErrIO;
        default:
            return aErrNone;
    }
}

void sWake(void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c)) return;
    std::lock_guard<std::mutex> guard(c->server.lock());
    c->server.wakeLocked();
}

aErr sPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || (!data && length)) return aErrParam;
    std::lock_guard<std::mutex> guard(c->server.lock());
    if (zmq_send(c->server.handle(), data, length, 0) < 0)
        aDebugging_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n",
                          zmq_errno());
    c->server.notifyLocked();
    return aErrNone;
}

void sFree(Client* c) {
    if (c->holding) zmq_msg_close(&c->current);
    c->server.close();
    c->check = 0;
    delete c;
}

aErr sDelete(void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c)) return aErrIO;
    aDebugging_Printf(aDEBUG_CLIENT, "Client delete: start");
    sFree(c);
    aDebugging_Printf(aDEBUG_CLIENT, "Client delete: end");
    return aErrNone;
}

aErr sConnect(Client* c, uint32_t address, uint32_t port) {
    /* The address is in network byte order: its bytes are the dotted
     * quad in order. */
    const uint8_t* quad = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
    aDebugging_Printf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
    if (!c->server.open(zsock_new(ZMQ_DEALER))) return aErrMemory;
    zsock_set_sndtimeo(c->server.socket(), kSendWaitMs);
    const int rc =
        zsock_connect(c->server.socket(), "tcp://%s:%u", text, static_cast<unsigned>(port));
    aDebugging_Printf(aDEBUG_CLIENT, "Client connected to port: %u - rc: %d\n",
                      static_cast<unsigned>(port), rc);
    c->connected = rc == 0;
    return c->connected ? aErrNone : aErrConnection;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream || port > 0xFFFF) return aErrParam;
    *stream = nullptr;
    /* A server of this very process is reached through its door, one of
     * another process of this machine through its local door. */
    if (std::shared_ptr<aserver::Door> door = aserver::FindDoor(address, port))
        return aStream_CreateDoorClient(door, stream);
    const aErr err = aStream_CreateLocalClient(address, port, stream);
    if (err != aErrNotFound) return err;
    return aStream_CreateNetworkClient(address, port, stream);
}

aErr aStream_CreateNetworkClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream || port > 0xFFFF) return aErrParam;
    *stream = nullptr;
    aCzmq_Prepare();
    Client* c = new (std::nothrow) Client;
    if (!c) return aErrMemory;
    aErr err = sConnect(c, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (!*stream) err = aErrResource;
    }
    if (err == aErrNone) {
        aStream_SetAwait(*stream, sAwait);
        aStream_SetWake(*stream, sWake);
    }
    if (err != aErrNone) sFree(c);
    return err;
}
