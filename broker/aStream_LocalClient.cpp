#include "aStream_LocalClient.h"

#include <new>

#include "aDebugging.h"
#include "aLocalSocket.h"
#include "aServerLocalDoor.h"
#include "aStreamWake.h"

namespace {

constexpr uint16_t kLocalClientCheck = 0x10C1;
/* The server's frames: a reply, or a stream batch of up to 4096 bytes. */
constexpr size_t kFrameCapacity = 4096;
/* A frame the server has not taken within this time is lost, as over
 * TCP. */
constexpr uint32_t kSendWaitMs = 100;

struct LocalClient {
    uint16_t check = kLocalClientCheck;
    int socket = -1;
    int wake = -1;
    /* Reading thread only. */
    uint8_t frame[kFrameCapacity];
    size_t size = 0;
    size_t position = 0;
    bool gone = false; /* the server hung up */
};

bool sValid(const LocalClient* c) {
    return c && c->check == kLocalClientCheck;
}

aErr sGet(uint8_t* byte, void* transport) {
    LocalClient* c = static_cast<LocalClient*>(transport);
    if (!sValid(c) || !byte) return aErrParam;
    if (c->position >= c->size) {
        if (c->gone) return aErrNotReady;
        size_t size = 0;
        const aErr err = aLocalSocket_Receive(c->socket, c->frame, sizeof c->frame, &size);
        if (err == aErrIO) {
            aDebugging_Printf(aDEBUG_CLIENT, "local client: the server hung up\n");
            c->gone = true;
        }
        if (err != aErrNone) return aErrNotReady;
        c->size = size < sizeof c->frame ? size : sizeof c->frame;
        c->position = 0;
    }
    *byte = c->frame[c->position++];
    return aErrNone;
}

aErr sAwait(uint32_t timeoutMs, void* transport) {
    LocalClient* c = static_cast<LocalClient*>(transport);
    if (!sValid(c)) return aErrParam;
    if (c->position < c->size) return aErrNone;
    /* A socket that has hung up is always readable: only a wake-up or the
     * time ends the wait then. */
    return aStreamWake_Poll(c->gone ? -1 : c->socket, c->wake, timeoutMs, nullptr);
}

void sWake(void* transport) {
    LocalClient* c = static_cast<LocalClient*>(transport);
    if (sValid(c)) aStreamWake_Signal(c->wake);
}

aErr sPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    LocalClient* c = static_cast<LocalClient*>(transport);
    if (!sValid(c) || (!data && length)) return aErrParam;
    /* The server never gets an empty frame: it would read as a hang-up. */
    if (length && aLocalSocket_Send(c->socket, data, length, kSendWaitMs) != aErrNone)
        aDebugging_Printf(aDEBUG_CLIENT, "--Client send error outgoing->local door\n");
    return aErrNone;
}

void sFree(LocalClient* c) {
    aLocalSocket_Close(&c->socket);
    aStreamWake_Destroy(&c->wake);
    c->check = 0;
    delete c;
}

aErr sDelete(void* transport) {
    LocalClient* c = static_cast<LocalClient*>(transport);
    if (!sValid(c)) return aErrIO;
    sFree(c);
    return aErrNone;
}

}  // namespace

aErr aStream_CreateLocalClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    const int socket = aLocalSocket_Connect(aserver::LocalDoorName(address, port).c_str());
    if (socket < 0) return aErrNotFound;
    LocalClient* c = new (std::nothrow) LocalClient;
    if (!c) {
        int s = socket;
        aLocalSocket_Close(&s);
        return aErrMemory;
    }
    c->socket = socket;
    c->wake = aStreamWake_Create();
    if (c->wake < 0) {
        sFree(c);
        return aErrMemory;
    }
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (!*stream) {
        sFree(c);
        return aErrResource;
    }
    aStream_SetAwait(*stream, sAwait);
    aStream_SetWake(*stream, sWake);
    return aErrNone;
}
