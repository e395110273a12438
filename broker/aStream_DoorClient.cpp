/*
 * Carries a client's bytes to a server in the same process by calling the server's door directly.
 * Creation enters an inbox at the door and keeps the identity it gets back; writes go out under
 * that identity, while reads take whole frames from the inbox and hand them out byte by byte.
 * Stream callbacks receive the record as an untyped pointer and check its mark before using it.
 */
#include "aStream_DoorClient.h"

#include <new>
#include <string>

#include "aDebugging.h"

namespace {

constexpr uint16_t kDoorClientCheck = 0xD0C1;

struct DoorClient {
    uint16_t check = kDoorClientCheck;
    std::shared_ptr<aserver::Door> door;
    std::shared_ptr<aserver::Inbox> inbox;
    aserver::Identity identity;
    /* Reading thread only: the frame being read out. */
    std::string current;
    size_t position = 0;
};

bool sValid(const DoorClient* c) {
    return c && c->check == kDoorClientCheck;
}

aErr sGet(uint8_t* byte, void* transport) {
    DoorClient* c = static_cast<DoorClient*>(transport);
    if (!sValid(c) || !byte) return aErrParam;
    /* The server never sends an empty frame: one counts as nothing. */
    while (c->position >= c->current.size()) {
        // With a 3-byte frame, calls return positions 0, 1 and 2; the next call finds position 3
        // and takes another frame.
        if (!c->inbox->take(&c->current)) return aErrNotReady;
        c->position = 0;
    }
    *byte = static_cast<uint8_t>(c->current[c->position++]);
    return aErrNone;
}

aErr sAwait(uint32_t timeoutMs, void* transport) {
    DoorClient* c = static_cast<DoorClient*>(transport);
    if (!sValid(c)) return aErrParam;
    // Bytes left in the current frame have already left the inbox, so waiting there could sleep
    // with data at hand.
    if (c->position < c->current.size()) return aErrNone;
    return c->inbox->await(timeoutMs);
}

void sWake(void* transport) {
    DoorClient* c = static_cast<DoorClient*>(transport);
    if (sValid(c)) c->inbox->wake();
}

aErr sPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    DoorClient* c = static_cast<DoorClient*>(transport);
    if (!sValid(c) || (!data && length)) return aErrParam;
    c->door->send(c->identity, data, length);
    return aErrNone;
}

void sFree(DoorClient* c) {
    // The identity is still empty when creation fails before entering the door; there is nothing
    // to leave then.
    if (c->door && !c->identity.empty()) c->door->leave(c->identity);
    c->check = 0;
    delete c;
}

aErr sDelete(void* transport) {
    DoorClient* c = static_cast<DoorClient*>(transport);
    if (!sValid(c)) return aErrIO;
    aDebugging_Printf(aDEBUG_CLIENT, "Client delete: start");
    sFree(c);
    aDebugging_Printf(aDEBUG_CLIENT, "Client delete: end");
    return aErrNone;
}

}  // namespace

aErr aStream_CreateDoorClient(const std::shared_ptr<aserver::Door>& door, aStream** stream) {
    if (!stream || !door) return aErrParam;
    *stream = nullptr;
    DoorClient* c = new (std::nothrow) DoorClient;
    if (!c) return aErrMemory;
    c->door = door;
    c->inbox = std::make_shared<aserver::Inbox>();
    if (!c->inbox->ok()) {
        sFree(c);
        return aErrMemory;
    }
    c->identity = door->enter(c->inbox);
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    // The door already knows the inbox here, so sFree leaves the door as well.
    if (!*stream) {
        sFree(c);
        return aErrResource;
    }
    aStream_SetAwait(*stream, sAwait);
    aStream_SetWake(*stream, sWake);
    return aErrNone;
}
