#ifndef TESSAROID_PACKETFIFO_H
#define TESSAROID_PACKETFIFO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread-safe queues of packets, named by 64-bit identifiers (0 names
 * none). A FIFO may be destroyed while other threads wait on it: they
 * return at once with nothing.
 *
 * A FIFO holds at most aPACKETFIFO_LIMIT packets; storing one more drops
 * the oldest (a reader that stopped reading must not exhaust memory). The
 * newest are kept: a reply just received is the one a waiter wants, and
 * packets that nobody takes (a flood of stream samples) grow old first. */

#define aPACKETFIFO_LIMIT 1000

/* Called with the FIFO locked: must not call back into the FIFO functions.
 * May write into its reference. True accepts the packet. */
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

/* Identifier of a new empty FIFO; 0 on failure. */
uint64_t aPacketFifo_Create(void);

/* Removes the FIFO, drops its packets, releases every waiter and zeroes
 * *fifo. aErrParam for a null pointer, aErrNotFound for an unknown FIFO. */
aErr aPacketFifo_Destroy(uint64_t* fifo);

/* Packets held; 0 for an unknown FIFO. */
size_t aPacketFifo_GetLength(uint64_t fifo);

/* Stores a copy of the packet (the caller keeps its own). aErrParam for an
 * unknown FIFO or an invalid packet, aErrResource on an internal failure. */
aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet);

/* The calls below return a packet that the caller releases with
 * aPacket_Destroy, or null (empty, time-out, unknown or destroyed FIFO). */

/* Oldest packet, without waiting. */
aPacket* aPacketFifo_Get(uint64_t fifo);
/* Oldest packet, waiting up to the time-out for one. */
aPacket* aPacketFifo_Await(uint64_t fifo, uint32_t timeoutMs);

/* Says whether a waiter still wants to wait; called with the FIFO locked. */
typedef bool (*aPacketFifoCondition)(void* reference);
/* Like Await, but also returns (null, with no packet waiting) as soon as
 * keepWaiting(reference) is false. Whoever makes it false calls
 * aPacketFifo_Wake afterwards, so that a waiter already asleep looks again:
 * a thread waiting for work can be told to end without polling. */
aPacket* aPacketFifo_AwaitWhile(uint64_t fifo, uint32_t timeoutMs, aPacketFifoCondition keepWaiting,
                                void* reference);
/* Waits like AwaitWhile but takes nothing: aErrNone once a packet is
 * waiting, aErrTimeout when the time ran out or keepWaiting turned false,
 * aErrNotFound for an unknown or destroyed FIFO. Lets a consumer decide,
 * under a lock of its own, whether to take the packet. */
aErr aPacketFifo_AwaitReady(uint64_t fifo, uint32_t timeoutMs, aPacketFifoCondition keepWaiting,
                            void* reference);
/* Wakes every thread waiting on the FIFO to look at its condition again.
 * aErrNotFound for an unknown FIFO. */
aErr aPacketFifo_Wake(uint64_t fifo);
/* Oldest packet the filter accepts, without waiting. */
aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilter filter, void* reference);
/* Oldest packet the filter accepts, waiting up to the time-out for one.
 * Each packet is offered to the filter at most once per call, however many
 * packets arrive meanwhile. */
aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilter filter, void* reference,
                                uint32_t timeoutMs);

/* Drops every packet the filter accepts; returns how many (0 for an
 * unknown FIFO). */
size_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilter filter, void* reference);

#ifdef __cplusplus
}
#endif

#endif
