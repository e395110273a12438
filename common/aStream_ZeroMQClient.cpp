/* Client stream to a packet server. The link's threads use the DEALER
 * socket that talks to the server themselves, one at a time under the
 * client's lock; no thread of the stream's own stands between them and the
 * server. The reading thread sleeps outside the lock on the socket's
 * notification descriptor and on a wake-up pair (inproc, never leaves the
 * process).
 *
 * The notification descriptor only tells that the socket has work to do,
 * and whichever thread next touches the socket does that work. A writer
 * can therefore take the news of a frame that arrived while the reader
 * sleeps; it then wakes the reader through the pair, so no frame waits
 * for the reader's time-out.
 *
 * Signals are left alone: the library keeps CZMQ from installing its own
 * handlers (aCzmq_Prepare), so Ctrl+C ends a program that uses a client
 * link as it would any other. */

#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <new>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aTime.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
/* A frame that cannot be queued for the server within this time (the
 * server has stopped taking them) is lost. */
constexpr int kSendWaitMs = 100;

struct Client {
    uint16_t check = kClientCheck;
    /* Guards the server socket and the sending end of the wake-up pair. */
    std::mutex lock;
    zsock_t* server = nullptr;
    void* serverHandle = nullptr;
    zsock_t* wakeSender = nullptr;
    /* Reading thread only. */
    zsock_t* wakeReceiver = nullptr;
    void* wakeHandle = nullptr;
    zmq_fd_t serverSignal = -1;
    zmq_msg_t current;
    bool holding = false;
    size_t position = 0;
};

bool sValid(const Client* c) {
    return c && c->check == kClientCheck && c->server;
}

/* Under the lock: whether a frame waits to be received. */
bool sReadableLocked(Client* c) {
    int events = 0;
    size_t size = sizeof events;
    return zmq_getsockopt(c->serverHandle, ZMQ_EVENTS, &events, &size) == 0 &&
           (events & ZMQ_POLLIN);
}

/* Takes the next frame from the server, if one is there. */
aErr sTakeFrame(Client* c) {
    std::lock_guard<std::mutex> guard(c->lock);
    zmq_msg_init(&c->current);
    if (zmq_msg_recv(&c->current, c->serverHandle, ZMQ_DONTWAIT) >= 0) {
        c->holding = true;
        c->position = 0;
        return aErrNone;
    }
    const int error = zmq_errno();
    zmq_msg_close(&c->current);
    return error == EAGAIN ? aErrNotReady : aErrIO;
}

void sDrainWakeUps(Client* c) {
    char byte = 0;
    while (zmq_recv(c->wakeHandle, &byte, 1, ZMQ_DONTWAIT) >= 0) {
    }
}

aErr sGet(uint8_t* byte, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || !byte) return aErrParam;
    while (!c->holding) {
        const aErr err = sTakeFrame(c);
        if (err != aErrNone) return err;
        /* The server never sends an empty frame: count it as nothing. */
        if (zmq_msg_size(&c->current) == 0) {
            zmq_msg_close(&c->current);
            c->holding = false;
            return aErrNotReady;
        }
    }
    const uint8_t* data = static_cast<const uint8_t*>(zmq_msg_data(&c->current));
    *byte = data[c->position++];
    if (c->position >= zmq_msg_size(&c->current)) {
        zmq_msg_close(&c->current);
        c->holding = false;
    }
    return aErrNone;
}

/* Sleeps until a frame may be there or the time is up. */
aErr sAwait(uint32_t timeoutMs, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c)) return aErrParam;
    if (c->holding) return aErrNone;
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        /* Wake-ups are drained before the socket is asked, so a writer's
         * news that comes after the question still wakes the poll below. */
        sDrainWakeUps(c);
        {
            std::lock_guard<std::mutex> guard(c->lock);
            if (sReadableLocked(c)) return aErrNone;
        }
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= timeoutMs) return aErrNotReady;
        zmq_pollitem_t items[2] = {{nullptr, c->serverSignal, ZMQ_POLLIN, 0},
                                   {c->wakeHandle, 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, 2, static_cast<long>(timeoutMs - spent));
        if (ready < 0 && zmq_errno() != EINTR) return aErrIO;
    }
}

aErr sPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || (!data && length)) return aErrParam;
    std::lock_guard<std::mutex> guard(c->lock);
    if (zmq_send(c->serverHandle, data, length, 0) < 0)
        aDebugging_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n",
                          zmq_errno());
    /* The send may have taken the news of a frame the reader sleeps on. */
    if (sReadableLocked(c)) zmq_send(zsock_resolve(c->wakeSender), "", 1, ZMQ_DONTWAIT);
    return aErrNone;
}

void sFree(Client* c) {
    if (c->holding) zmq_msg_close(&c->current);
    zsock_destroy(&c->server);
    zsock_destroy(&c->wakeReceiver);
    zsock_destroy(&c->wakeSender);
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

/* The wake-up pair, named after the client so that pairs never meet. */
aErr sWakePair(Client* c) {
    static std::atomic<uint32_t> serial{0};
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaroid-client-%p-%u-wake",
             static_cast<const void*>(c), serial.fetch_add(1));
    c->wakeReceiver = zsock_new(ZMQ_PAIR);
    c->wakeSender = zsock_new(ZMQ_PAIR);
    if (!c->wakeReceiver || !c->wakeSender) return aErrMemory;
    if (zsock_bind(c->wakeReceiver, "%s", endpoint) != 0 ||
        zsock_connect(c->wakeSender, "%s", endpoint) != 0) {
        aDebugging_Printf(aDEBUG_CLIENT, "client: wake-up pair connecting fail");
        return aErrConnection;
    }
    c->wakeHandle = zsock_resolve(c->wakeReceiver);
    return aErrNone;
}

aErr sConnect(Client* c, uint32_t address, uint32_t port) {
    /* The address is in network byte order: its bytes are the dotted
     * quad in order. */
    const uint8_t* quad = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
    aDebugging_Printf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
    c->server = zsock_new(ZMQ_DEALER);
    if (!c->server) return aErrMemory;
    c->serverHandle = zsock_resolve(c->server);
    zsock_set_sndtimeo(c->server, kSendWaitMs);
    size_t size = sizeof c->serverSignal;
    if (zmq_getsockopt(c->serverHandle, ZMQ_FD, &c->serverSignal, &size) != 0) return aErrMemory;
    const int rc = zsock_connect(c->server, "tcp://%s:%u", text, static_cast<unsigned>(port));
    aDebugging_Printf(aDEBUG_CLIENT, "Client connected to port: %u - rc: %d\n",
                      static_cast<unsigned>(port), rc);
    return rc == 0 ? aErrNone : aErrConnection;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream || port > 0xFFFF) return aErrParam;
    *stream = nullptr;
    aCzmq_Prepare();
    Client* c = new (std::nothrow) Client;
    if (!c) return aErrMemory;
    aErr err = sWakePair(c);
    if (err == aErrNone) err = sConnect(c, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (!*stream) err = aErrResource;
    }
    if (err == aErrNone) aStream_SetAwait(*stream, sAwait);
    if (err != aErrNone) sFree(c);
    return err;
}
