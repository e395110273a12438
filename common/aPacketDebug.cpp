/* Packet log ring buffer. */

#include "aPacketDebug.h"

#include <stdlib.h>

struct aPacketLog {
    uint16_t check;
    uint8_t* buffer;
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex;
    // Stays below size, so readIndex equals writeIndex only when the log is empty.
    uint32_t used;
};

namespace {

bool sValid(const aPacketLog* log) {
    return log && log->check == aPACKETLOG_CHECK;
}

uint8_t sPeek(const aPacketLog* log, uint32_t offset) {
    return log->buffer[(log->readIndex + offset) % log->size];
}

// Needs at least one record in the log. With size 10, readIndex 8 and a stored length of 3, the
// record takes 5 bytes and readIndex wraps to 3.
void sDropOldest(aPacketLog* log) {
    const uint32_t record = 2u + sPeek(log, 1);
    log->readIndex = (log->readIndex + record) % log->size;
    log->used -= record;
}

// Leaves used alone; Put adds the whole record to it once the bytes are in.
void sPush(aPacketLog* log, uint8_t byte) {
    log->buffer[log->writeIndex] = byte;
    log->writeIndex = (log->writeIndex + 1) % log->size;
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size < 3 || size > aPACKETLOG_MAX_SIZE) return NULL;
    aPacketLog* log = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
    if (!log) return NULL;
    log->buffer = static_cast<uint8_t*>(malloc(size));
    if (!log->buffer) {
        free(log);
        return NULL;
    }
    log->size = size;
    log->check = aPACKETLOG_CHECK;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    if (!sValid(log) || (length && !bytes)) return aErrParam;
    const uint32_t record = 2u + length;
    // Tested before anything is dropped. A record that passes fits into an empty ring, so the loop
    // below ends at the latest with used at 0. With size 10 and used 6, a 5-byte record finds 5 >=
    // 4 and drops the oldest.
    if (record >= log->size) return aErrOverrun;
    while (log->used > 0 && record >= log->size - log->used) sDropOldest(log);
    sPush(log, direction);
    sPush(log, length);
    for (uint32_t i = 0; i < length; ++i) sPush(log, bytes[i]);
    log->used += record;
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint8_t* length, uint8_t* buffer) {
    if (!sValid(log) || !direction || !length) return aErrParam;
    if (log->used == 0) return aErrNotFound;
    const uint8_t recordLength = sPeek(log, 1);
    if (recordLength > *length) {
        *length = recordLength;
        return aErrOverrun;
    }
    // A record of length 0 can be taken without a buffer.
    if (recordLength && !buffer) return aErrParam;
    *direction = sPeek(log, 0);
    for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = sPeek(log, 2 + i);
    *length = recordLength;
    // Removed only after the copy, so the error returns above leave the record in the log.
    sDropOldest(log);
    return aErrNone;
}

uint32_t aPacketLog_GetUsed(const aPacketLog* log) {
    return sValid(log) ? log->used : 0;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (!log || !sValid(*log)) return aErrParam;
    aPacketLog* l = *log;
    *log = NULL;
    l->check = 0;
    free(l->buffer);
    free(l);
    return aErrNone;
}
