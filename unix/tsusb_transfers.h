#ifndef TESSAROID_TSUSB_TRANSFERS_H
#define TESSAROID_TSUSB_TRANSFERS_H

/* The asynchronous bulk transfers of one claimed interface: IN transfers
 * kept queued so that the device never waits for the host to ask, and OUT
 * transfers submitted as data is written. The context's event thread
 * (tsusb_events.h) completes them.
 *
 * One thread may read (get, await) while another writes; start and stop
 * must not run alongside them. */

#include <libusb.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tsusb_transfers tsusb_transfers; /* opaque */

/* IN transfers queued at any time. */
#define TSUSB_IN_TRANSFERS 4
/* OUT transfers in flight at most within one write. */
#define TSUSB_OUT_TRANSFERS 8

/* What one read from the queue gives. */
typedef enum {
    kTsusbTakeByte = 0,    /* a byte */
    kTsusbTakeNothing = 1, /* no byte yet */
    kTsusbTakeStalled = 2, /* the IN endpoint stalled (its halt has been cleared) */
    kTsusbTakeFailed = 3   /* a transfer failed, or could not be submitted */
} tsusb_take;

/* Starts the event thread's use and queues the IN transfers; null when
 * out of memory or when nothing could be submitted. */
tsusb_transfers* tsusb_transfers_start(libusb_context* context, libusb_device_handle* handle,
                                       uint8_t readEndpoint, uint8_t writeEndpoint,
                                       size_t largestChunk, unsigned writeTimeoutMs);
/* Cancels whatever is in flight and waits (bounded) until every
 * completion has been reaped, so the handle may close; nulls the pointer.
 * False when a transfer never completed: then the handle must stay open
 * (its transfers' memory is kept). */
bool tsusb_transfers_stop(tsusb_transfers** transfers);

/* The next byte the device sent, in order. Consuming a failed transfer
 * queues it again; transfers emptied are queued again, in order, by the
 * next get that finds nothing or the next await. */
tsusb_take tsusb_transfers_get(tsusb_transfers* transfers, uint8_t* byte);
/* Waits up to timeoutMs until the next get has something to report, or
 * the wake-up descriptor (-1: none) is signalled. aErrNone for either,
 * aErrNotReady when the time ran out. */
aErr tsusb_transfers_await(tsusb_transfers* transfers, uint32_t timeoutMs, int wake);

/* Result of one batch of OUT transfers. */
typedef struct {
    size_t sent;    /* bytes delivered in order from the start */
    int status;     /* libusb transfer status of the first chunk that left bytes behind
                       (LIBUSB_TRANSFER_COMPLETED for a short write the device ended), -1
                       when it could not be submitted; LIBUSB_TRANSFER_COMPLETED when none */
    bool scattered; /* a later chunk moved bytes after one that fell short */
} tsusb_batch;

/* Sends the chunks (lengths in chunkLengths, each at most largestChunk,
 * taken from data in order) as transfers in flight together, at most
 * TSUSB_OUT_TRANSFERS, and waits for them all; a chunk that falls short
 * cancels those behind it. */
tsusb_batch tsusb_transfers_send(tsusb_transfers* transfers, const uint8_t* data,
                                 const size_t* chunkLengths, size_t chunks);

#ifdef __cplusplus
}
#endif

#endif
