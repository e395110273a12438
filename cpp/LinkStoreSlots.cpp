// Link: store slots (command 4). A slot is opened for reading or writing,
// which gives a handle; data moves in pieces of at most 25 bytes, each
// answered before the next goes; the slot is closed in every case.
#include <string.h>

#include <algorithm>

#include "Link.h"
#include "LinkImpl.h"
#include "aProtocol.h"

namespace {

// The numeric order matters: operations up to kOpOpenWrite address a slot by store and slot
// number, the later ones by handle. Comparisons with kOpOpenWrite choose the header length, the
// fields matched and the place of the error code.
constexpr uint8_t kOpCapacity = 1;
constexpr uint8_t kOpSize = 2;
constexpr uint8_t kOpOpenRead = 3;
constexpr uint8_t kOpOpenWrite = 4;
constexpr uint8_t kOpRead = 6;
constexpr uint8_t kOpWrite = 7;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kErrorBit = 0x80;
// Stands for a failed open, so a module that answered with handle 255 would be treated as having
// refused.
constexpr uint8_t kInvalidHandle = 255;
// With the three header bytes of a handle operation, a piece makes a packet of 28 bytes.
constexpr size_t kPieceBytes = 25;
constexpr uint32_t kOpenTimeoutMs = 3000;

struct SlotRequest {
    uint8_t module;
    uint8_t op;
    uint8_t a;  // store, or handle
    uint8_t b;  // slot (operations 1 to 4)
};

// Accepts normal and error replies to the same operation on the same slot or handle. The minimum
// of four bytes makes data[3] readable for every caller, such as the checksum test after a write.
bool sIsSlotReply(const aPacket* packet, void* reference) {
    const SlotRequest* r = static_cast<const SlotRequest*>(reference);
    if (packet->address != r->module || packet->dataSize < 4) return false;
    if (packet->data[0] != cmdSLOT || (packet->data[1] & ~kErrorBit) != r->op) return false;
    if (r->op <= kOpOpenWrite) return packet->data[2] == r->a && packet->data[3] == r->b;
    return packet->data[2] == r->a;
}

bool sIsError(const aPacket* reply) {
    return (reply->data[1] & kErrorBit) != 0;
}

// The module's code in an error reply: after the echoed fields.
aErr sErrorCode(const aPacket* reply, uint8_t op) {
    // Slot operations echo store and slot, which puts the code at byte 4; handle operations echo
    // only the handle, which puts it at byte 3.
    const uint8_t at = op <= kOpOpenWrite ? 4 : 3;
    if (at < reply->dataSize) return reply->data[at];
    return aErrUnknown;
}

// Sends one request and waits for its reply. *reply is null (and the
// result aErrTimeout) when none comes.
aErr sExchange(Link::impl& link, const SlotRequest& request, const uint8_t* extra,
               size_t extraLength, uint32_t timeoutMs, aPacket** reply) {
    *reply = nullptr;
    uint8_t data[aPACKET_MAX_DATA] = {cmdSLOT, request.op, request.a, request.b};
    // A handle operation sends three header bytes, so the b field placed in data[3] is either
    // overwritten by the payload or left out of the packet.
    const size_t head = request.op <= kOpOpenWrite ? 4 : 3;
    if (extraLength) memcpy(data + head, extra, extraLength);
    SlotRequest match = request;
    const aErr err = link.queue(request.module, data, static_cast<uint8_t>(head + extraLength));
    if (err != aErrNone) return err;
    *reply = link.await(sIsSlotReply, &match, timeoutMs);
    // A reply handed back belongs to the caller, who must destroy it.
    return *reply ? aErrNone : aErrTimeout;
}

// Capacity or size of a slot.
aErr sSlotQuantity(Link::impl& link, uint8_t op, uint8_t module, uint8_t store, uint8_t slot,
                   size_t* out) {
    aErr err = link.checkTarget(module);
    if (err != aErrNone) return err;
    if (!out) return aErrParam;
    aPacket* reply = nullptr;
    err = sExchange(link, {module, op, store, slot}, nullptr, 0, Link::kReplyTimeoutMs, &reply);
    if (err != aErrNone) return err;
    if (sIsError(reply))
        err = sErrorCode(reply, op);
    else if (reply->dataSize != 6)
        err = aErrUnknown;
    else
        *out = aUEI_RetrieveShort(reply->data + 4);
    aPacket_Destroy(&reply);
    return err;
}

// Every failure, whether in queueing, by time-out or by an error reply, comes back as
// kInvalidHandle. The module's own code is lost here, and callers report aErrMedia instead.
uint8_t sOpen(Link::impl& link, uint8_t op, uint8_t module, uint8_t store, uint8_t slot) {
    aPacket* reply = nullptr;
    sExchange(link, {module, op, store, slot}, nullptr, 0, kOpenTimeoutMs, &reply);
    if (!reply) return kInvalidHandle;
    const uint8_t handle = sIsError(reply) || reply->dataSize < 5 ? kInvalidHandle : reply->data[4];
    aPacket_Destroy(&reply);
    return handle;
}

// A close reply has exactly four bytes, the last of which is the module's code when the error bit
// is set.
aErr sClose(Link::impl& link, uint8_t module, uint8_t handle) {
    aPacket* reply = nullptr;
    aErr err =
        sExchange(link, {module, kOpClose, handle, 0}, nullptr, 0, Link::kReplyTimeoutMs, &reply);
    if (err != aErrNone) return err;
    if (reply->dataSize != 4)
        err = aErrIO;
    else if (sIsError(reply))
        err = sErrorCode(reply, kOpClose);
    aPacket_Destroy(&reply);
    return err;
}

// Sum modulo 256, compared with the one the module returns for each piece written: 0xF0 and 0x20
// add up to 0x110, which gives 0x10.
uint8_t sSum(const uint8_t* bytes, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    return sSlotQuantity(*m_impl, kOpCapacity, module, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    return sSlotQuantity(*m_impl, kOpSize, module, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    if (!data) return aErrParam;
    const uint8_t handle = sOpen(*m_impl, kOpOpenWrite, module, store, slot);
    if (handle == kInvalidHandle) return aErrMedia;
    // Sends the pieces in order without an offset, so 60 bytes go out as 25, 25 and 10. With
    // length 0 the slot is opened for writing and closed again without a write.
    for (size_t done = 0; done < length && err == aErrNone;) {
        const size_t n = std::min(kPieceBytes, length - done);
        aPacket* reply = nullptr;
        err = sExchange(*m_impl, {module, kOpWrite, handle, 0}, data + done, n, kReplyTimeoutMs,
                        &reply);
        // Leaves the loop rather than the function, because the open handle still has to be closed
        // below.
        if (err != aErrNone) break;
        if (sIsError(reply))
            err = sErrorCode(reply, kOpWrite);
        else if (reply->data[3] != sSum(data + done, n))
            err = aErrIO;
        aPacket_Destroy(&reply);
        done += n;
    }
    // The close runs after a failed write as well, but the write's error is the one reported, as
    // it came first.
    const aErr closed = sClose(*m_impl, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t bufferLength, size_t* length) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    if (!buffer || !length) return aErrParam;
    size_t size = 0;
    // The size is asked for before the slot is opened, so a failure here leaves no handle to
    // close. It sets how much to read and later shows whether the buffer was too small.
    err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone) return err;
    const uint8_t handle = sOpen(*m_impl, kOpOpenRead, module, store, slot);
    if (handle == kInvalidHandle) return aErrMedia;
    // For a slot of 60 bytes and a buffer of 40, wanted is 40: the loop takes 25 bytes, then 15 of
    // the next piece, and the call ends with *length 40 and aErrOverrun. An empty slot skips the
    // loop and gives length 0.
    const size_t wanted = std::min(bufferLength, size);
    size_t copied = 0;
    while (copied < wanted && err == aErrNone) {
        aPacket* reply = nullptr;
        err = sExchange(*m_impl, {module, kOpRead, handle, 0}, nullptr, 0, kReplyTimeoutMs, &reply);
        if (err != aErrNone) break;
        if (sIsError(reply)) {
            err = sErrorCode(reply, kOpRead);
        } else if (reply->dataSize <= 3) {
            err = aErrUnknown;
        } else {
            // The last piece may hold more than the caller has room for.
            const size_t n = std::min<size_t>(reply->dataSize - 3, wanted - copied);
            memcpy(buffer + copied, reply->data + 3, n);
            // Progress follows what the module actually sent, so pieces shorter than 25 bytes only
            // mean more rounds.
            copied += n;
        }
        aPacket_Destroy(&reply);
    }
    const aErr closed = sClose(*m_impl, module, handle);
    // A failed close fails the whole call even though the bytes are in the buffer, and *length
    // then stays unset.
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *length = wanted;
    return size > bufferLength ? aErrOverrun : aErrNone;
}
