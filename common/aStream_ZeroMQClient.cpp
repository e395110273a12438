/* Client stream to a packet server. The DEALER socket that talks to the
 * server belongs to the client thread; the link's writing thread hands
 * frames to it through the outgoing pair, and the link's reading thread
 * takes the server's frames from the incoming pair. Both pairs are inproc:
 * they never leave the process.
 *
 * Signals are left alone: the library keeps CZMQ from installing its own
 * handlers (aCzmq_Prepare), so Ctrl+C ends a program that uses a client
 * link as it would any other. */

#include "aStream_ZeroMQClient.h"

#include <czmq.h>
#include <stdio.h>

#include <atomic>
#include <new>

#include "aActorEnd.h"
#include "aCzmq.h"
#include "aDebugging.h"
#include "aIPv4.h"
#include "aTime.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kPollMs = 1000;
constexpr int kSendRetries = 100;
constexpr uint32_t kRetryPauseMs = 1;

struct Client {
    uint16_t check = kClientCheck;
    zsock_t* server = nullptr;
    zsock_t* writerEnd = nullptr;   /* link's writing thread */
    zsock_t* outgoingEnd = nullptr; /* client thread */
    zsock_t* readerEnd = nullptr;   /* link's reading thread */
    zsock_t* incomingEnd = nullptr; /* client thread */
    zactor_t* thread = nullptr;
    aActorEnd threadEnd;
    zpoller_t* poller = nullptr; /* on readerEnd */
    zframe_t* current = nullptr;
    size_t position = 0;
};

bool sValid(const Client* c) {
    return c && c->check == kClientCheck && c->server;
}

/* Sends without blocking, retrying a full queue a little while. */
bool sSendRetrying(zframe_t** frame, zsock_t* socket, int retries) {
    for (int attempt = 0;; ++attempt) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(frame);
            return true;
        }
        if (attempt >= retries) break;
        aTime_MSSleep(kRetryPauseMs);
    }
    zframe_destroy(frame);
    return false;
}

void sClientThread(zsock_t* pipe, void* argument) {
    Client* c = static_cast<Client*>(argument);
    zpoller_t* poller = zpoller_new(pipe, c->server, c->outgoingEnd, NULL);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        if (!which) {
            if (zpoller_terminated(poller)) break;
            continue;
        }
        if (which == pipe) break;
        zframe_t* frame = zframe_recv(static_cast<zsock_t*>(which));
        if (!frame) continue;
        if (which == c->server) {
            if (!sSendRetrying(&frame, c->incomingEnd, kSendRetries))
                aDebugging_Printf(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n",
                                  zmq_errno());
        } else if (!sSendRetrying(&frame, c->server, 0)) {
            aDebugging_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n",
                              zmq_errno());
        }
    }
    aDebugging_Printf(aDEBUG_CLIENT, "Client task exit");
    zpoller_destroy(&poller);
    c->threadEnd.mark();
}

aErr sGet(uint8_t* byte, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || !byte) return aErrParam;
    while (!c->current) {
        void* which = zpoller_wait(c->poller, aCLIENT_READ_WAIT_MS);
        if (!which) return aErrNotReady;
        if (which != c->readerEnd) return aErrUnknown;
        c->current = zframe_recv(c->readerEnd);
        if (!c->current) return aErrIO;
        c->position = 0;
        /* The server never sends an empty frame: count it as nothing. */
        if (zframe_size(c->current) == 0) {
            zframe_destroy(&c->current);
            return aErrNotReady;
        }
    }
    *byte = zframe_data(c->current)[c->position++];
    if (c->position >= zframe_size(c->current)) zframe_destroy(&c->current);
    return aErrNone;
}

aErr sPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    Client* c = static_cast<Client*>(transport);
    if (!sValid(c) || (!data && length)) return aErrParam;
    zframe_t* frame = zframe_new(data, length);
    if (!frame) return aErrMemory;
    if (!sSendRetrying(&frame, c->writerEnd, kSendRetries))
        aDebugging_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n",
                          zmq_errno());
    return aErrNone;
}

void sFree(Client* c) {
    if (c->thread) {
        zactor_destroy(&c->thread);
        c->threadEnd.await();
    }
    zpoller_destroy(&c->poller);
    zsock_destroy(&c->server);
    zsock_destroy(&c->readerEnd);
    zsock_destroy(&c->writerEnd);
    zsock_destroy(&c->incomingEnd);
    zsock_destroy(&c->outgoingEnd);
    zframe_destroy(&c->current);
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

/* An inproc pair, named after the client so that pairs never meet. */
aErr sPair(const Client* c, const char* name, zsock_t** bound, zsock_t** connected) {
    static std::atomic<uint32_t> serial{0};
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaroid-client-%p-%u-%s",
             static_cast<const void*>(c), serial.fetch_add(1), name);
    *bound = zsock_new(ZMQ_PAIR);
    *connected = zsock_new(ZMQ_PAIR);
    if (!*bound || !*connected) return aErrMemory;
    if (zsock_bind(*bound, "%s", endpoint) != 0 || zsock_connect(*connected, "%s", endpoint) != 0) {
        aDebugging_Printf(aDEBUG_CLIENT, "client: %s connecting fail", name);
        return aErrConnection;
    }
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream || port > 0xFFFF) return aErrParam;
    *stream = nullptr;
    aCzmq_Prepare();
    Client* c = new (std::nothrow) Client;
    if (!c) return aErrMemory;
    aErr err = sPair(c, "outgoing", &c->writerEnd, &c->outgoingEnd);
    if (err == aErrNone) err = sPair(c, "incoming", &c->readerEnd, &c->incomingEnd);
    char text[aIPV4_TEXT_SIZE] = "";
    if (err == aErrNone && !aIPv4_ToText(address, text, sizeof text)) err = aErrParam;
    if (err == aErrNone) {
        aDebugging_Printf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
        c->server = zsock_new(ZMQ_DEALER);
        if (!c->server) err = aErrMemory;
    }
    if (err == aErrNone) {
        const int rc = zsock_connect(c->server, "tcp://%s:%u", text, static_cast<unsigned>(port));
        aDebugging_Printf(aDEBUG_CLIENT, "Client connected to port: %u - rc: %d\n",
                          static_cast<unsigned>(port), rc);
        if (rc != 0) err = aErrConnection;
    }
    if (err == aErrNone) {
        c->poller = zpoller_new(c->readerEnd, NULL);
        if (!c->poller) err = aErrMemory;
    }
    if (err == aErrNone) {
        c->thread = zactor_new(sClientThread, c);
        if (!c->thread) err = aErrResource;
    }
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) sFree(c);
    return err;
}
