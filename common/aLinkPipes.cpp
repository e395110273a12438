/* The two threads of a running link: the reading thread assembles packets,
 * keeps the link in step with the module and answers heartbeats; the
 * writing thread sends queued packets, singly or pooled. */

#include <string.h>

#include <algorithm>
#include <thread>

#include "aDebugging.h"
#include "aLinkManagerInternal.h"
#include "aTime.h"

namespace {

/* With no byte waiting, the reading thread sleeps on the stream (see
 * sAwaitInput) for at most this long before it looks at its running flag
 * again: the bound on how long a stop waits for an idle reading thread. */
constexpr uint32_t kReadWaitMs = 20;
/* A stream that a stop can wake (aStream_Wake) is slept on this long: an
 * idle link then costs next to no processor time. */
constexpr uint32_t kWakeableReadWaitMs = 1000;
/* Streams that cannot wait are paced by how long the link has been quiet:
 * right after traffic in either direction a reply is likely, so the thread
 * only yields the processor; then it naps briefly; a quiet link is looked at
 * once per millisecond. */
constexpr uint32_t kSpinWindowMs = 2;
constexpr uint32_t kHotWindowMs = 20;
constexpr uint32_t kIdlePauseMs = 1;
/* After a failed read (a stream that lost its connection and could not
 * make it again) the reading thread pauses this long before it reads
 * again; a stop ends the pause at once, so that a link whose module went
 * away is let go without waiting it out. */
constexpr uint32_t kReadFailurePauseMs = 100;
/* The writing thread sleeps on the outgoing FIFO; a stop wakes it. */
constexpr uint32_t kWriterWaitMs = 1000;
constexpr size_t kPoolFillLimit = aLINK_POOL_BLOCK - aPACKET_MAX_WIRE;

void sLog(aLinkRecord* link, uint8_t direction, const aPacket* packet) {
    if (!link->logEnabled.load(std::memory_order_relaxed)) return;
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
    std::lock_guard<std::mutex> guard(link->logMutex);
    aPacketLog* log = link->log.load();
    if (log && link->logEnabled.load())
        aPacketLog_Put(log, direction, static_cast<uint8_t>(length), bytes);
}

void sQueueSyncBatch(aLinkRecord* link) {
    const uint8_t none = 0;
    aPacket* request = aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, &none);
    if (!request) return;
    const uint64_t out = link->outFifo.load();
    for (int i = 0; i < aLINK_SYNC_BATCH; ++i) aPacketFifo_Put(out, request);
    aPacket_Destroy(&request);
}

/* With no byte waiting, a synchronisation in progress starts over only
 * once the batch in flight has had its pace interval to be answered:
 * answers may arrive in pieces, and starting over between them would throw
 * away the progress made. */
bool sBatchDue(const aLinkRecord* link) {
    return link->syncState == kSyncStateSynced || !link->batchSent ||
           aTime_GetMSTicks() - link->lastBatchMs >= aLINK_SYNC_PACE_MS;
}

/* Begins (or begins again) a synchronisation. A new batch of requests
 * goes out only when the last one is at least a pace interval old (until
 * then the answers of the batch in flight can still bring the link in
 * step), or when aLink_Sync asked for one. */
void sStartSync(aLinkRecord* link) {
    if (!aLink_StatusFrom(link, {kLinkRunning, kLinkSyncing, kLinkIOError, kLinkPacketError},
                          kLinkSyncing))
        return;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembling);
    const uint32_t now = aTime_GetMSTicks();
    const bool asked = link->syncAsked.exchange(false);
    if (asked || !link->batchSent || now - link->lastBatchMs >= aLINK_SYNC_PACE_MS) {
        sQueueSyncBatch(link);
        link->batchSent = true;
        link->lastBatchMs = now;
        aDebugging_Printf(aDEBUG_LINK, "link %u: sync requests sent", link->id);
    }
    link->syncState = kSyncStateByte1;
}

void sSyncByte(aLinkRecord* link, uint8_t byte) {
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncByte = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            link->syncState = byte == link->syncByte ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                link->syncState = kSyncStateSynced;
                aPacket_Reset(link->assembling);
                aLink_StatusFrom(link, {kLinkSyncing}, kLinkRunning);
                aDebugging_Printf(aDEBUG_LINK, "link %u: in step with module 0x%02X", link->id,
                                  link->syncByte);
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateStart:
        case kSyncStateSynced:
        default:
            sStartSync(link);
            break;
    }
}

bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == 0;
}

aErr sHandlePacket(aLinkRecord* link) {
    aPacket* packet = link->assembling;
    sLog(link, aPACKETLOG_RECEIVED, packet);
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(link->filterMutex);
        if (link->userFilter) taken = link->userFilter(packet, link->userReference);
    }
    aErr err = aErrNone;
    if (!taken) {
        if (sIsHeartbeat(packet)) {
            const uint8_t answer[2] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
            aPacket* reply = aPacket_CreateWithData(packet->address, 2, answer);
            if (reply) {
                aPacketFifo_Put(link->outFifo.load(), reply);
                aPacket_Destroy(&reply);
            }
        } else {
            err = aPacketFifo_Put(link->inFifo.load(), packet);
        }
    }
    aPacket_Reset(packet);
    return err;
}

void sIdlePause(aLinkRecord* link) {
    const uint32_t now = aTime_GetMSTicks();
    const uint32_t writes = link->writes.load(std::memory_order_relaxed);
    if (writes != link->writesSeen) {
        link->writesSeen = writes;
        link->lastWriteSeenMs = now;
    }
    const uint32_t quiet = std::min(now - link->lastByteMs, now - link->lastWriteSeenMs);
    if (quiet < kSpinWindowMs)
        std::this_thread::yield();
    else if (quiet < kHotWindowMs)
        aThread_Yield();
    else
        aTime_MSSleep(kIdlePauseMs);
}

/* Sleeps until the stream has input, the wait runs out or, while
 * synchronising, the next batch of requests falls due. */
void sFailurePause(aLinkRecord* link) {
    const uint32_t start = aTime_GetMSTicks();
    while (link->running.load() && aTime_GetMSTicks() - start < kReadFailurePauseMs)
        aTime_MSSleep(kIdlePauseMs);
}

void sAwaitInput(aLinkRecord* link) {
    uint32_t wait = aStream_CanWake(link->stream) ? kWakeableReadWaitMs : kReadWaitMs;
    if (link->status.load() == kLinkSyncing && link->batchSent) {
        const uint32_t age = aTime_GetMSTicks() - link->lastBatchMs;
        const uint32_t due = age >= aLINK_SYNC_PACE_MS ? 0 : aLINK_SYNC_PACE_MS - age;
        wait = std::min(wait, due);
    }
    const aErr err = aStream_Await(link->stream, wait);
    if (err != aErrNone && err != aErrNotReady) sIdlePause(link);
}

bool sStillWriting(void* record) {
    return static_cast<aLinkRecord*>(record)->writing.load();
}

aErr sWritePacket(aLinkRecord* link, const aPacket* packet) {
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    aErr err = aPacket_GetBytes(packet, bytes, sizeof bytes, &length);
    if (err == aErrNone) err = aStream_Write(link->stream, bytes, length);
    return err;
}

/* Takes the oldest queued packet, on a pooled link with the ones behind it
 * up to a block, and writes them in one stream write; for the holder of the
 * send lock. Counts the packets taken off *left when given. False when
 * nothing was queued. */
bool sWriteQueued(aLinkRecord* link, uint64_t out, size_t* left) {
    aPacket* packet = aPacketFifo_Get(out);
    if (!packet) return false;
    size_t taken = 1;
    if (link->pooled.load()) {
        uint8_t block[aLINK_POOL_BLOCK];
        size_t used = 0;
        aPacket_GetBytes(packet, block, sizeof block, &used);
        sLog(link, aPACKETLOG_SENT, packet);
        while (used <= kPoolFillLimit) {
            aPacket* more = aPacketFifo_Get(out);
            if (!more) break;
            size_t n = 0;
            aPacket_GetBytes(more, block + used, sizeof block - used, &n);
            used += n;
            ++taken;
            sLog(link, aPACKETLOG_SENT, more);
            aPacket_Destroy(&more);
        }
        if (aStream_Write(link->stream, block, used) != aErrNone)
            aDebugging_Printf(aDEBUG_ROUTING, "link %u: pooled write dropped", link->id);
    } else {
        aLinkPipe_WriteNow(link, packet);
    }
    link->writes.fetch_add(1, std::memory_order_relaxed);
    aPacket_Destroy(&packet);
    aLink_RoomMade(link);
    if (left) *left = *left > taken ? *left - taken : 0;
    return true;
}

}  // namespace

bool aLink_StatusFrom(aLinkRecord* link, std::initializer_list<int> from, int to) {
    int current = link->status.load();
    for (;;) {
        bool allowed = false;
        for (int s : from) allowed = allowed || s == current;
        if (!allowed) return false;
        if (link->status.compare_exchange_weak(current, to)) break;
    }
    if (current != to) aLink_StatusChanged(link);
    return true;
}

void aLink_StatusChanged(aLinkRecord* link) {
    /* Taking the lock orders the change before a waiter's look at it, so
     * the wake-up cannot fall between that look and its sleep. */
    { std::lock_guard<std::mutex> guard(link->statusLock); }
    link->statusChanged.notify_all();
}

void aLink_RoomMade(aLinkRecord* link) {
    /* As for a status change; without waiters this costs no system call. */
    { std::lock_guard<std::mutex> guard(link->statusLock); }
    link->roomMade.notify_all();
}

void aLinkPipe_StartSync(aLinkRecord* link) {
    sStartSync(link);
}

void aLinkPipe_SyncByte(aLinkRecord* link, uint8_t byte) {
    sSyncByte(link, byte);
}

void aLinkPipe_TakeByte(aLinkRecord* link, uint8_t byte) {
    link->receiving = true;
    if (link->status.load() == kLinkSyncing) {
        sSyncByte(link, byte);
        return;
    }
    if (aPacket_AddByte(link->assembling, byte) != aErrNone || (link->assembling->address & 1)) {
        sStartSync(link);
        return;
    }
    if (aPacket_IsComplete(link->assembling) && sHandlePacket(link) != aErrNone)
        aLink_StatusFrom(link, {kLinkRunning, kLinkIOError}, kLinkPacketError);
}

void* aLinkPipe_In(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->syncState = kSyncStateSynced;
    link->batchSent = false;
    link->syncAsked = false;
    link->receiving = false;
    link->lastByteMs = aTime_GetMSTicks();
    link->writesSeen = link->writes.load();
    link->lastWriteSeenMs = link->lastByteMs;
    link->readerStarted = true;
    if (!aLink_StatusFrom(link, {kLinkStarting}, kLinkRunning)) aLink_StatusChanged(link);
    bool holding = aLinkRole_TakeAsReader(link);
    while (link->running.load()) {
        if (!holding) {
            holding = aLinkRole_TakeAsReader(link);
            continue;
        }
        if (link->roleWanted.load()) {
            aLinkRole_GiveUp(link);
            holding = false;
            continue;
        }
        uint8_t byte = 0;
        const aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            if (link->receiving) {
                link->receiving = false;
                link->lastByteMs = aTime_GetMSTicks();
            }
            const int status = link->status.load();
            if (status == kLinkIOError || (status == kLinkSyncing && sBatchDue(link)))
                sStartSync(link);
            sAwaitInput(link);
            continue;
        }
        if (err != aErrNone) {
            aLink_StatusFrom(link, {kLinkRunning, kLinkSyncing, kLinkPacketError, kLinkIOError},
                             kLinkIOError);
            sFailurePause(link);
            continue;
        }
        aLinkPipe_TakeByte(link, byte);
    }
    if (holding) aLinkRole_GiveUp(link);
    return NULL;
}

void aLinkPipe_WriteNow(aLinkRecord* link, const aPacket* packet) {
    /* Logged before the write, so that a reply never shows up in the log
     * ahead of its request. */
    sLog(link, aPACKETLOG_SENT, packet);
    if (sWritePacket(link, packet) != aErrNone)
        aDebugging_Printf(aDEBUG_ROUTING, "link %u: write dropped", link->id);
}

bool aLinkPipe_SendIfIdle(aLinkRecord* link, const aPacket* const* packets, size_t count) {
    /* Single packets put one after another on a pooled link go through the
     * queue, where the writing thread gathers them into blocks. */
    if (!link->writing.load() || (count == 1 && link->pooled.load())) return false;
    std::unique_lock<std::mutex> sending(link->sendLock, std::try_to_lock);
    if (!sending.owns_lock() || !link->writing.load() ||
        aPacketFifo_GetLength(link->outFifo.load()) != 0)
        return false;
    if (!link->pooled.load()) {
        for (size_t i = 0; i < count; ++i) aLinkPipe_WriteNow(link, packets[i]);
    } else {
        /* In blocks, as the writing thread would gather them. */
        uint8_t block[aLINK_POOL_BLOCK];
        for (size_t i = 0; i < count;) {
            size_t used = 0;
            while (i < count && used <= kPoolFillLimit) {
                size_t n = 0;
                aPacket_GetBytes(packets[i], block + used, sizeof block - used, &n);
                used += n;
                sLog(link, aPACKETLOG_SENT, packets[i++]);
            }
            if (aStream_Write(link->stream, block, used) != aErrNone)
                aDebugging_Printf(aDEBUG_ROUTING, "link %u: pooled write dropped", link->id);
        }
    }
    link->writes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void aLinkPipe_FlushQueued(aLinkRecord* link) {
    if (!link->writing.load()) return;
    const uint64_t out = link->outFifo.load();
    size_t queued = aPacketFifo_GetLength(out);
    if (queued == 0) return;
    std::unique_lock<std::mutex> sending(link->sendLock, std::try_to_lock);
    if (!sending.owns_lock() || !link->writing.load()) return;
    /* What was queued on arrival, no more: callers that keep putting must
     * not hold this one back from its reply. */
    while (queued > 0 && sWriteQueued(link, out, &queued)) {
    }
}

void* aLinkPipe_Out(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    const uint64_t out = link->outFifo.load();
    link->writerStarted = true;
    aLink_StatusChanged(link);
    while (link->writing.load()) {
        if (aPacketFifo_AwaitReady(out, kWriterWaitMs, sStillWriting, link) != aErrNone) continue;
        std::lock_guard<std::mutex> sending(link->sendLock);
        /* Nothing when a synchronisation drained the queue meanwhile, or a
         * caller about to wait for its reply wrote it. */
        sWriteQueued(link, out, nullptr);
    }
    /* Whatever is still queued leaves before the thread ends: the
     * routing-off packet of a stop is among it. Taking the send lock also
     * waits out a caller still writing its own packet; any later caller
     * sees the link no longer writing and queues instead, so the stream is
     * free to go once this thread has ended. */
    std::lock_guard<std::mutex> sending(link->sendLock);
    while (aPacket* packet = aPacketFifo_Get(out)) {
        sWritePacket(link, packet);
        aPacket_Destroy(&packet);
    }
    aLink_RoomMade(link);
    return NULL;
}
