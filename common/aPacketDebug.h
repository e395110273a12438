#ifndef TESSAROID_APACKETDEBUG_H
#define TESSAROID_APACKETDEBUG_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* In-memory ring of packet records: direction byte, length byte, that many
 * bytes. When a new record does not fit, the oldest records make room.
 *
 * The functions here take no lock; the link engine guards each link's log
 * with that link's log mutex. */

#define aPACKETLOG_CHECK 0xD0C5
#define aPACKETLOG_DEFAULT_SIZE 0x10000
#define aPACKETLOG_MAX_SIZE 0x4000000

#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_NOTE 3

typedef struct aPacketLog aPacketLog; /* opaque */

/* New empty log of size bytes (at least 3, at most aPACKETLOG_MAX_SIZE);
 * null when the size is out of range or memory is short. */
aPacketLog* aPacketLog_Create(uint32_t size);

/* Adds one record. aErrOverrun when length + 2 is not smaller than the
 * whole buffer (the log is left unchanged). */
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes);

/* Takes the oldest record. *length carries in the buffer's capacity and
 * carries out the record's length. aErrNotFound when empty; aErrOverrun
 * when the capacity is too small (the record stays). */
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint8_t* length, uint8_t* buffer);

/* Bytes held (records with their headers); 0 for an invalid log. */
uint32_t aPacketLog_GetUsed(const aPacketLog* log);

aErr aPacketLog_Destroy(aPacketLog** log);

#ifdef __cplusplus
}
#endif

#endif
