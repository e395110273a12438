#ifndef TESSAROID_ALINKMANAGERINTERNAL_H
#define TESSAROID_ALINKMANAGERINTERNAL_H

/* Inside the link engine: the link record, the registry and the pipe
 * threads. C++ only. */

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "aLink.h"
#include "aPacketDebug.h"
#include "aThread.h"

enum {
    kSyncStateSynced = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5
};

/* Six requests per batch, and never more than one batch per pace
 * interval: a silent module must neither keep the reading thread busy nor
 * flood the outgoing FIFO. */
#define aLINK_SYNC_BATCH 6
#define aLINK_SYNC_PACE_MS 150

struct aLinkEntry;

struct aLinkRecord {
    /* Looked at by every call holding the record, while a teardown may be
     * clearing it. */
    std::atomic<uint16_t> check{0};
    uint32_t id = 0;
    aLinkEntry* entry = nullptr;

    std::atomic<bool> running{false};
    /* The writing thread's own flag: it is cleared only once the
     * routing-off packet of a stop is queued, so that packet cannot miss
     * the thread. */
    std::atomic<bool> writing{false};
    std::atomic<int> status{kLinkInvalid};
    std::atomic<uint64_t> inFifo{0};
    std::atomic<uint64_t> outFifo{0};
    aPacket* assembling = nullptr;

    aThread* reader = nullptr;
    aThread* writer = nullptr;
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};
    aStream* stream = nullptr;

    /* Told of every status change and of each thread's start
     * (aLink_StatusChanged), so that a start or a synchronisation waits for
     * the state it needs instead of looking at it every millisecond. */
    std::mutex statusLock;
    std::condition_variable statusChanged;
    /* Under statusLock too: told whenever queued packets leave the outgoing
     * FIFO (written or drained) and when the writing thread stops, while a
     * caller waits for room there (aLink_AwaitOutgoingRoom). */
    std::condition_variable roomMade;

    /* Set by aLink_Sync: the reading thread's next batch of requests goes
     * out at once, whatever the pace (one batch per call). */
    std::atomic<bool> syncAsked{false};

    /* The reading role: its holder reads the stream and handles what
     * arrives. The reading thread holds it, except while a caller waiting
     * for a packet reads for itself and so is handed its reply without a
     * thread in between (aLinkRole.cpp). The fields marked "reading thread
     * only" belong to the holder. */
    std::mutex roleLock;
    std::condition_variable roleFreed;
    int roleHolder = 0; /* kRoleNone, kRoleReader or kRoleCaller; under roleLock */
    std::atomic<bool> roleWanted{
        false}; /* a caller waits for the reading thread to let go; changed under roleLock */
    std::atomic<int> awaiting{0}; /* callers waiting for a packet */

    /* Reading thread only. */
    int syncState = kSyncStateSynced;
    uint8_t syncByte = 0;
    bool batchSent = false;
    uint32_t lastBatchMs = 0;
    uint32_t lastByteMs = 0;      /* when the last burst of bytes ended */
    bool receiving = false;       /* bytes came since the stream last ran dry */
    uint32_t writesSeen = 0;      /* writes counted when last paused */
    uint32_t lastWriteSeenMs = 0; /* when that count last moved */
    /* Counted after each write (replies are due); a count, not a clock
     * reading, keeps the time off the sending path. */
    std::atomic<uint32_t> writes{0};

    std::mutex logMutex;
    std::atomic<aPacketLog*> log{nullptr};
    std::atomic<bool> logEnabled{false};
    int32_t logSize = 0; /* under logMutex */

    std::mutex filterMutex;
    aPacketFilter userFilter = nullptr; /* under filterMutex */
    void* userReference = nullptr;

    std::atomic<bool> pooled{false};

    /* Held by whoever writes to the stream: the writing thread from taking
     * a packet off the outgoing FIFO until it is written, or a caller that
     * writes its packet itself because nothing is queued ahead of it. So
     * packets leave in the order they were handed over. */
    std::mutex sendLock;

    /* Serialises start, stop, reset and teardown of this link. */
    std::mutex control;
    bool torn = false; /* under control: torn down, nothing may start it */

    /* Under control: connections lost by the streams that resets replaced,
     * so that the link's count (aLink_GetLosses) never goes back. */
    uint32_t lossesBefore = 0;

    /* What a reset needs to open a serial port again. */
    std::string portName;
    uint32_t baudCode = 0;
};

struct aLinkEntry {
    uint32_t id = 0;
    uint32_t underlying = 0;
    void* server = nullptr;
    void (*serverDestroy)(void** server) = nullptr;
    uint32_t key1 = 0, key2 = 0, key3 = 0;
    uint32_t kind = 0;
    int16_t useCount = 0;
    aLinkRecord* link = nullptr;
    aLinkEntry* next = nullptr;
    /* Registry-internal: holders of the record (the registry itself while
     * listed, plus every call using it right now). The last one frees. */
    int holds = 0;
    bool listed = false;
};

/* Registry (aLinkManagerInternal.cpp). Every step takes the registry lock;
 * the lock is never held while a link is used. */

/* Registers a new entry with a zeroed record; use count 0. Returns the
 * identifier, 0 when memory is short. */
uint32_t aLinkManager_Register(uint32_t key1, uint32_t key2, uint32_t key3, uint32_t kind);

/* The record of a listed link with a hold on it, or null. Release it. */
aLinkRecord* aLinkManager_Acquire(uint32_t link);
void aLinkManager_Release(aLinkRecord* record);

/* Finds the entry for (key1, kind) and adds a use in one step. 0 when there
 * is none, or when refuseServed and a server is attached (*refused set). */
uint32_t aLinkManager_Share(uint32_t key1, uint32_t kind, bool refuseServed, bool* refused);

/* Adds a use to a listed link; aErrParam when there is none. */
aErr aLinkManager_AddUse(uint32_t link);

/* Drops a use. With uses left: aErrNone and *last null. At the last one the
 * entry leaves the registry and *last receives its record, held, for the
 * caller to tear down and release. aErrParam when no such link is listed. */
aErr aLinkManager_DropUse(uint32_t link, aLinkRecord** last);

/* Takes a listed entry out whatever its use count (failed creation); the
 * held record is returned as by DropUse. */
aLinkRecord* aLinkManager_Unlist(uint32_t link);

/* Attaches a packet server, destroyed with the link. */
aErr aLinkManager_SetServer(uint32_t link, void* server, void (*destroy)(void** server));

/* Records the link that a client link was made to reach; it is destroyed
 * (one use) together with the client link. */
aErr aLinkManager_SetUnderlying(uint32_t link, uint32_t underlying);

/* Use count of a listed link, -1 when there is none. */
int aLinkManager_GetUseCount(uint32_t link);

/* Pipe threads (aLinkPipes.cpp); the argument is the record. */
void* aLinkPipe_In(void* record);
void* aLinkPipe_Out(void* record);
/* Writes the packets at once, from the caller's thread, when that keeps
 * the order: the link is writing, nothing is queued and the writing thread
 * is idle. A pooled link takes only series this way, in blocks, as the
 * writing thread would send them had they been queued together. False
 * (nothing written)
 * otherwise; the caller then queues them. A failed write drops its
 * packets, as the writing thread does. */
bool aLinkPipe_SendIfIdle(aLinkRecord* link, const aPacket* const* packets, size_t count);
/* A caller about to wait for a reply writes what is queued itself, as the
 * writing thread would (in blocks on a pooled link), when the stream is
 * free: its request then leaves without waiting for that thread to wake.
 * Nothing when the writing thread or another caller is writing. */
void aLinkPipe_FlushQueued(aLinkRecord* link);
/* Logs and writes one packet now; for whoever may write to the stream (the
 * holder of the send lock, or a start before the threads run). A failed
 * write drops the packet, as on the writing thread. */
void aLinkPipe_WriteNow(aLinkRecord* link, const aPacket* packet);
/* The reading thread's synchronisation steps, callable on a record whose
 * threads are not running. */
void aLinkPipe_StartSync(aLinkRecord* link);
void aLinkPipe_SyncByte(aLinkRecord* link, uint8_t byte);

/* Hands one received byte to the link's reading side (synchronisation,
 * packet assembly, filters, heartbeats, the incoming FIFO); for the holder
 * of the reading role. */
void aLinkPipe_TakeByte(aLinkRecord* link, uint8_t byte);

/* The reading role (aLinkRole.cpp). */
enum { kRoleNone = 0, kRoleReader = 1, kRoleCaller = 2 };
/* The reading thread's turn: true once it holds the role. While a caller
 * holds it, waits up to a few milliseconds for it to come free (a caller
 * that lets go does not wake the thread unless the link needs it, so
 * back-to-back exchanges leave it asleep). False when the link stops or the
 * role stays taken. */
bool aLinkRole_TakeAsReader(aLinkRecord* link);
/* The reading thread lets a caller that asked (roleWanted) have the role. */
void aLinkRole_GiveUp(aLinkRecord* link);
/* Waits for the reading role to be free of callers: a stop, once the
 * reading thread has ended, before anything touches the stream. */
void aLinkRole_AwaitNoCaller(aLinkRecord* link);
/* Wakes the reading thread waiting for its turn (a stop). */
void aLinkRole_Notify(aLinkRecord* link);
/* A caller's wait for the oldest received packet the filter accepts,
 * reading the stream itself while it holds the role. Null when the role is
 * another caller's, the stream cannot be slept on, the link is not (or no
 * longer) running and in step, or the time ran out; the caller then waits
 * on the incoming FIFO for what is left of its time. */
aPacket* aLinkRole_AwaitReading(aLinkRecord* link, aPacketFilter filter, void* reference,
                                uint32_t timeoutMs);

/* Status changes that the pipes and the engine share: only from the listed
 * states, so a thread never overwrites a stop in progress. */
bool aLink_StatusFrom(aLinkRecord* link, std::initializer_list<int> from, int to);
/* Wakes whoever waits on the record's status; called after the change. */
void aLink_StatusChanged(aLinkRecord* link);
/* Wakes a caller waiting for room in the outgoing FIFO; called after
 * packets left it or the link stopped writing. */
void aLink_RoomMade(aLinkRecord* link);

#endif
