// Link: factory data (command 0x5E). A transfer is a series of requests on
// one index, the first flagged, ended by a closing request that states the
// byte count so that the module can check it.
#include <string.h>

#include <algorithm>

#include "Link.h"
#include "LinkImpl.h"
#include "aProtocol.h"

namespace {

// The low four bits of the second byte carry the index and the bits above them the flags. The
// first write request on index 5 sends 0x05 | 0x10 | 0x40 = 0x55, and later ones send 0x15.
constexpr uint8_t kFirstFlag = 0x40;
constexpr uint8_t kCloseFlag = 0x20;
constexpr uint8_t kWriteFlag = 0x10;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kIndexCount = 16;
constexpr size_t COMMAND_OVERHEAD = 2;
// Payload that fits in one packet after the command and flags bytes.
constexpr size_t kPieceBytes = aPACKET_MAX_DATA - COMMAND_OVERHEAD;

// What a reply is matched on. It holds the bare index because a reply is compared without the
// request's flags.
struct FactoryMatch {
    uint8_t module;
    uint8_t index;
};

// The size test comes before the data bytes are read, and it also lets callers subtract the two
// header bytes from dataSize without wrapping. The error bit is masked off so that error replies
// end the wait too; callers must then test for it.
bool sIsFactoryReply(const aPacket* packet, void* reference) {
    const FactoryMatch* m = static_cast<const FactoryMatch*>(reference);
    return packet->address == m->module && packet->dataSize >= 2 && packet->data[0] == cmdFACTORY &&
           (packet->data[1] & ~kErrorBit) == m->index;
}

bool sIsError(const aPacket* reply) {
    return (reply->data[1] & kErrorBit) != 0;
}

// An error reply may stop after its header, in which case there is no code to pass on and the
// result is aErrUnknown.
aErr sErrorCode(const aPacket* reply) {
    if (reply->dataSize > 2) return reply->data[2];
    return aErrUnknown;
}

// Sends [0x5E, flags, bytes] and waits for the reply (null on time-out).
aErr sExchange(Link::impl& link, uint8_t module, uint8_t index, uint8_t flags, const uint8_t* bytes,
               size_t length, aPacket** reply) {
    *reply = nullptr;
    uint8_t data[aPACKET_MAX_DATA] = {cmdFACTORY, flags};
    // The caller keeps length within kPieceBytes, as nothing here checks it against the array. The
    // test spares memcpy a null pointer on requests without payload.
    if (length) memcpy(data + COMMAND_OVERHEAD, bytes, length);
    const aErr err = link.queue(module, data, static_cast<uint8_t>(COMMAND_OVERHEAD + length));
    if (err != aErrNone) return err;
    FactoryMatch match{module, index};
    *reply = link.await(sIsFactoryReply, &match, Link::kReplyTimeoutMs);
    // On aErrNone the caller owns the reply and must destroy it; on any other result there is
    // nothing to free.
    return *reply ? aErrNone : aErrTimeout;
}

// The closing request with the byte count of the transfer.
aErr sCloseTransfer(Link::impl& link, uint8_t module, uint8_t index, size_t count) {
    uint8_t bytes[2];
    aUEI_StoreShort(bytes, static_cast<uint16_t>(count));
    aPacket* reply = nullptr;
    aErr err = sExchange(link, module, index, kCloseFlag, bytes, sizeof bytes, &reply);
    if (err != aErrNone) return err;
    if (sIsError(reply) && reply->dataSize == 3) err = reply->data[2];
    aPacket_Destroy(&reply);
    return err;
}

// The target is checked before the index, so an unconnected Link answers aErrConnection even when
// the index is out of range.
aErr sCheck(const Link::impl& link, uint8_t module, uint8_t index) {
    const aErr err = link.checkTarget(module);
    if (err != aErrNone) return err;
    return index < kIndexCount ? aErrNone : aErrParam;
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t bufferLength,
                          size_t* length) {
    aErr err = sCheck(*m_impl, module, index);
    if (err != aErrNone) return err;
    if (!buffer || !length) return aErrParam;
    size_t count = 0;
    bool more = true;
    // Each round requests and appends one piece, and only the first request carries kFirstFlag. On
    // failure the buffer may already hold earlier pieces, but *length is left untouched.
    for (bool first = true; more; first = false) {
        aPacket* reply = nullptr;
        err = sExchange(*m_impl, module, index,
                        static_cast<uint8_t>(index | (first ? kFirstFlag : 0)), nullptr, 0, &reply);
        if (err != aErrNone) return err;
        const size_t n = reply->dataSize - COMMAND_OVERHEAD;
        if (sIsError(reply))
            err = sErrorCode(reply);
        else if (count + n >= bufferLength)
            err = aErrOverrun;
        else
            memcpy(buffer + count, reply->data + COMMAND_OVERHEAD, n);
        // A completely full packet means another piece follows, and a shorter one ends the
        // transfer. Data that exactly fills its last packet therefore takes one more request,
        // answered by an empty piece. This has to be read before the reply is destroyed.
        more = reply->dataSize == aPACKET_MAX_DATA;
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
        count += n;
    }
    err = sCloseTransfer(*m_impl, module, index, count);
    if (err == aErrNone) *length = count;
    return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length) {
    aErr err = sCheck(*m_impl, module, index);
    if (err != aErrNone) return err;
    // The closing request states the count in 16 bits, which limits a transfer to 0xFFFF bytes.
    // Null data is accepted only for an empty write.
    if ((!data && length) || length > 0xFFFF) return aErrParam;
    // Even an empty write sends one (empty) first piece: it opens the transfer.
    size_t done = 0;
    for (bool first = true; first || done < length; first = false) {
        const size_t n = std::min(kPieceBytes, length - done);
        const uint8_t flags = static_cast<uint8_t>(index | kWriteFlag | (first ? kFirstFlag : 0));
        aPacket* reply = nullptr;
        err = sExchange(*m_impl, module, index, flags, data ? data + done : nullptr, n, &reply);
        if (err != aErrNone) return err;
        if (sIsError(reply))
            err = sErrorCode(reply);
        else if (reply->dataSize != COMMAND_OVERHEAD)
            err = aErrSize;
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
        done += n;
    }
    return sCloseTransfer(*m_impl, module, index, length);
}
