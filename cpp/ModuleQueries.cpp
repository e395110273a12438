// Module: system queries (command 73) and the echo test (command 23), on
// raw packets to the stored module address.
#include <string.h>

#include "Module.h"
#include "aProtocol.h"

namespace {

constexpr uint8_t kFlagsReserved = 0x3F;
// The two usable flag bits, together 0xC0. One alone or neither is accepted, both at once are not.
constexpr uint8_t kFlagsBoth = 0x40 | 0x80;

// Sends [command, request...] and waits for the reply that starts with
// `match`; the reply's data land in reply (28 bytes) and its length in
// *length.
aErr sAsk(Link* link, uint8_t module, uint8_t command, const uint8_t* request,
          uint8_t requestLength, const uint8_t* match, uint8_t matchLength, uint8_t* reply,
          uint8_t* length) {
    aErr err = link->sendPacket(module, command, requestLength, request);
    if (err != aErrNone) return err;
    *length = matchLength;
    // The length works both ways: it goes in as the number of match bytes and comes back as the
    // size of the whole reply, match bytes included.
    return link->receivePacket(module, match, length, reply);
}

}  // namespace

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!m_link) return aErrInitialization;
    if (!m_link->isConnected()) return aErrConnection;
    const uint8_t request[] = {queryBUILD};
    const uint8_t match[] = {cmdQUERY, queryBUILD};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = sAsk(m_link, m_address, cmdQUERY, request, sizeof request, match, sizeof match,
                    reply, &length);
    if (err != aErrNone) return err;
    // Two matched bytes plus a four-byte number make 6, and the number starts at index 2.
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Checked before anything is sent: 0x00, 0x40 and 0x80 pass, while 0x01 and 0xC0 give
    // aErrParam.
    if ((flags & kFlagsReserved) || (flags & kFlagsBoth) == kFlagsBoth) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {queryHAS_UEI, command, option, index, flags};
    const uint8_t match[] = {cmdQUERY};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = sAsk(m_link, m_address, cmdQUERY, request, sizeof request, match, sizeof match,
                    reply, &length);
    if (err != aErrNone) return err;
    // The match covers only the command byte, so the query code has to be compared here to tell
    // this answer from one to another query.
    if (length != 6 || reply[1] != queryHAS_UEI) return aErrUnknown;
    // The sixth reply byte is itself the result code, so the call returns aErrNone only when the
    // module answers with that value.
    return reply[5];
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {queryCLASS_QUANTITY, entityClass};
    const uint8_t match[] = {cmdQUERY};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = sAsk(m_link, m_address, cmdQUERY, request, sizeof request, match, sizeof match,
                    reply, &length);
    if (err != aErrNone) return err;
    // The quantity is the last of 4 bytes, after the command, the query code and one more byte. On
    // an error return *count stays 0.
    if (length != 4 || reply[1] != queryCLASS_QUANTITY) return aErrUnknown;
    *count = reply[3];
    return aErrNone;
}

namespace {

// Sub-class quantity and entity group: [73, query, class, index] answered
// with [73, query, class, index, answer].
aErr sIndexedQuery(Module& module, uint8_t query, uint8_t entityClass, uint8_t index,
                   uint8_t* answer) {
    if (!answer) return aErrParam;
    *answer = 0;
    if (!module.isConnected()) return aErrConnection;
    const uint8_t request[] = {query, entityClass, index};
    const uint8_t match[] = {cmdQUERY};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = sAsk(module.getLink(), module.getModuleAddress(), cmdQUERY, request, sizeof request,
                    match, sizeof match, reply, &length);
    if (err != aErrNone) return err;
    // One byte longer than a class quantity reply because the index is repeated too, which moves
    // the answer to index 4.
    if (length != 5 || reply[1] != query) return aErrUnknown;
    *answer = reply[4];
    return aErrNone;
}

}  // namespace

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* count) {
    return sIndexedQuery(*this, querySUBCLASS_QUANTITY, entityClass, index, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
    return sIndexedQuery(*this, queryENTITY_GROUP, entityClass, index, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!isConnected()) return aErrConnection;
    // A null pointer is accepted for an empty echo, which then tests only that the command byte
    // comes back.
    if (length && !data) return aErrParam;
    const uint8_t match[] = {cmdECHO};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    aErr err =
        sAsk(m_link, m_address, cmdECHO, data, length, match, sizeof match, reply, &replyLength);
    if (err != aErrNone) return err;
    // The sum is computed as int, so it can't wrap. Sending 5 bytes must bring back 6: the command
    // byte and the same 5. With length 0 the memcmp is skipped, as data may be null.
    if (replyLength != length + 1 || (length && memcmp(reply + 1, data, length) != 0))
        return aErrIO;
    return aErrNone;
}
