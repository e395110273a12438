/* The link engine: creation, sharing, life cycle, packets and packet log. */

#include "aLink.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <utility>
#include <vector>

#include "aBroker.h"
#include "aDebugging.h"
#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aStreamUSB.h"
#include "aStream_CobsEncoding.h"
#include "aTime.h"

namespace {

constexpr uint32_t kStartWaitMs = 2000;
constexpr uint32_t kSyncWaitMs = 2000;
constexpr uint32_t kSyncSettleMs = 100;
/* Two answers of the batch bring a link in step; the others follow. */
constexpr size_t kLateSyncAnswers = aLINK_SYNC_BATCH - 2;
// Up to 20 tries with a 100 ms pause after each failed one, so the pauses of a reset add up to two
// seconds at most, on top of the time the opens take.
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetRetryMs = 100;
// Key of links built on a caller's own stream. They register with kind 0, for which sMakerFor has
// no maker, so a reset cannot reopen them.
constexpr uint32_t kLegacyKey = 0xFFFFFFFFu;

/* Creators of one module take turns, so that two threads reaching it end
 * up sharing one link instead of opening two. Creators of different
 * modules never wait for each other: opening and synchronising a module
 * that does not answer takes seconds, and the other devices' threads must
 * not stand still meanwhile. */
class CreationTurn {
   public:
    // Blocks until nobody else is creating the same kind and key, then lists the pair. Check and
    // insertion happen under one lock, so two waiters cannot both get the turn. Two threads
    // creating USB 5 take turns, while USB 5 and USB 6 go ahead together.
    CreationTurn(uint32_t kind, uint32_t key) : module_{kind, key} {
        Turns& t = sTurns();
        std::unique_lock<std::mutex> guard(t.lock);
        t.freed.wait(guard, [&] {
            for (const Module& m : t.creating)
                if (m == module_) return false;
            return true;
        });
        t.creating.push_back(module_);
    }
    ~CreationTurn() {
        Turns& t = sTurns();
        {
            std::lock_guard<std::mutex> guard(t.lock);
            for (auto it = t.creating.begin(); it != t.creating.end(); ++it) {
                if (*it == module_) {
                    t.creating.erase(it);
                    break;
                }
            }
        }
        // Every waiter is woken because all share one condition variable but may wait for
        // different modules. Waking a single one could pick a thread whose module is still busy
        // and leave the right one asleep.
        t.freed.notify_all();
    }
    CreationTurn(const CreationTurn&) = delete;
    CreationTurn& operator=(const CreationTurn&) = delete;

   private:
    using Module = std::pair<uint32_t, uint32_t>; /* kind, serial number */
    struct Turns {
        std::mutex lock;
        std::condition_variable freed;
        std::vector<Module> creating;
    };
    static Turns& sTurns() {
        static Turns* turns = new Turns(); /* outlives every static destructor */
        return *turns;
    }
    Module module_;
};

/* A held record for the length of one call. */
class Held {
   public:
    explicit Held(uint32_t link) : record_(aLinkManager_Acquire(link)) {}
    ~Held() { aLinkManager_Release(record_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    aLinkRecord* get() const { return record_; }
    // Stricter than get(): the record must also carry the check value, which sInitRecord sets and
    // sTeardown clears. Code that may meet a record not yet initialised, such as aLink_Init, tests
    // get() instead.
    explicit operator bool() const { return record_ && record_->check == aLINK_CHECK; }
    aLinkRecord* operator->() const { return record_; }

   private:
    aLinkRecord* record_;
};

/* Waits until done() holds, at most timeoutMs, woken by every status
 * change of the link (aLink_StatusChanged). */
template <typename Done>
bool sAwaitStatus(aLinkRecord* link, uint32_t timeoutMs, Done done) {
    std::unique_lock<std::mutex> guard(link->statusLock);
    return link->statusChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

aErr sQueue(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
    const uint8_t none = 0;
    // Packet creation gets a readable address even without data; the single zero byte is enough
    // for a length of 0 or 1.
    if (!data) data = &none;
    aPacket* packet = aPacket_CreateWithData(address, length, data);
    if (!packet) return aErrMemory;
    const aErr err = aPacketFifo_Put(link->outFifo.load(), packet);
    aPacket_Destroy(&packet);
    return err;
}

// The request is a one-byte packet that goes through the outgoing FIFO like any other, so it takes
// its place behind what is already queued.
aErr sForceRoute(aLinkRecord* link, bool on) {
    const uint8_t value = on ? 1 : 0;
    return sQueue(link, aLINK_ROUTE_ADDRESS, 1, &value);
}

/* Sets up the record around the stream; the caller holds it and nobody
 * runs its threads. */
aErr sInitRecord(aLinkRecord* link, aStream* stream) {
    link->running = false;
    link->writing = false;
    link->status = stream ? kLinkStopped : kLinkInvalid;
    uint64_t in = aPacketFifo_Create();
    uint64_t out = aPacketFifo_Create();
    if (!link->assembling) link->assembling = aPacket_Create();
    if (!in || !out || !link->assembling) {
        if (in) aPacketFifo_Destroy(&in);
        if (out) aPacketFifo_Destroy(&out);
        return aErrMemory;
    }
    aPacket_Reset(link->assembling);
    link->inFifo = in;
    link->outFifo = out;
    link->stream = stream;
    link->readerStarted = false;
    link->writerStarted = false;
    link->syncState = kSyncStateSynced;
    link->syncByte = 0;
    link->roleHolder = kRoleNone;
    link->roleWanted = false;
    link->pooled = false;
    {
        std::lock_guard<std::mutex> guard(link->filterMutex);
        link->userFilter = nullptr;
        link->userReference = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(link->logMutex);
        link->logEnabled = false;
        aPacketLog* log = link->log.exchange(nullptr);
        if (log) aPacketLog_Destroy(&log);
        link->logSize = 0;
    }
    link->check = aLINK_CHECK;
    return aErrNone;
}

void sDestroyFifos(aLinkRecord* link) {
    // Each handle is swapped for 0 before its FIFO is destroyed, so a second call finds nothing to
    // free.
    uint64_t in = link->inFifo.exchange(0);
    uint64_t out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
}

/* Stops the threads; the caller holds link->control. */
aErr sStopLocked(aLinkRecord* link) {
    const int status = link->status.load();
    if (status == kLinkStopped || status == kLinkStopping) return aErrNone;
    if (!link->reader && !link->writer) {
        link->running = false;
        link->writing = false;
        if (status != kLinkInvalid) link->status = kLinkStopped;
        aLink_StatusChanged(link);
        return aErrNone;
    }
    link->status = kLinkStopping;
    link->running = false;
    aLink_StatusChanged(link);
    /* A reading thread asleep on a stream that can be woken goes now. */
    if (link->stream) aStream_Wake(link->stream);
    aErr result = aErrNone;
    /* The reading thread ends first so that nothing it queues (a heartbeat
     * answer, a sync request) can follow the routing-off packet; the
     * writing thread is told to end only after that packet is queued, and
     * writes everything left before it goes. */
    aLinkRole_Notify(link);
    if (link->reader && aThread_Destroy(&link->reader) != aErrNone) result = aErrUnknown;
    /* A caller reading for itself lets go once it sees the stop. */
    aLinkRole_AwaitNoCaller(link);
    if (link->writer) {
        sForceRoute(link, false);
        link->writing = false;
        aPacketFifo_Wake(link->outFifo.load());
        aLink_RoomMade(link);
        if (aThread_Destroy(&link->writer) != aErrNone) result = aErrUnknown;
    }
    link->readerStarted = false;
    link->writerStarted = false;
    aPacket_Reset(link->assembling);
    link->status = kLinkStopped;
    aLink_StatusChanged(link);
    return result;
}

aErr sStartLocked(aLinkRecord* link) {
    if (link->torn) return aErrParam;
    if (link->running.load() && link->reader && link->writer) return aErrNone;
    if (!link->stream || !link->inFifo.load() || !link->outFifo.load()) {
        link->status = kLinkInvalid;
        aLink_StatusChanged(link);
        return aErrConnection;
    }
    link->readerStarted = false;
    link->writerStarted = false;
    link->status = kLinkStarting;
    aLink_StatusChanged(link);
    link->running = true;
    link->writing = true;
    /* Written before the threads run, so that routing-on is the first
     * packet the module gets (an answer to a heartbeat that arrives while
     * the link is starting would otherwise go out ahead of it) and has left
     * once the start returns. */
    const uint8_t on = 1;
    aPacket* route = aPacket_CreateWithData(aLINK_ROUTE_ADDRESS, 1, &on);
    const aErr routed = route ? aErrNone : aErrMemory;
    if (route) aLinkPipe_WriteNow(link, route);
    aPacket_Destroy(&route);
    link->reader = aThread_Create(aLinkPipe_In, link);
    link->writer = link->reader ? aThread_Create(aLinkPipe_Out, link) : nullptr;
    if (!link->reader || !link->writer) {
        link->status = kLinkRunning; /* lets the stop below join what started */
        sStopLocked(link);
        return aErrResource;
    }
    const bool up = sAwaitStatus(link, kStartWaitMs, [link] {
        return link->readerStarted.load() && link->writerStarted.load() &&
               link->status.load() == kLinkRunning;
    });
    if (!up) return aErrIndexRange;
    return routed;
}

/* Tears down a record that has left the registry; the caller holds it. */
void sTeardown(aLinkRecord* link) {
    aLinkEntry* entry = link->entry;
    {
        std::lock_guard<std::mutex> guard(link->filterMutex);
        link->userFilter = nullptr;
        link->userReference = nullptr;
    }
    std::lock_guard<std::mutex> control(link->control);
    link->torn = true;
    sStopLocked(link);
    if (entry->server && entry->serverDestroy) entry->serverDestroy(&entry->server);
    entry->server = nullptr;
    if (entry->underlying) {
        uint32_t underlying = entry->underlying;
        aLink_Destroy(&underlying);
    }
    sDestroyFifos(link);
    if (link->assembling) aPacket_Destroy(&link->assembling);
    {
        std::lock_guard<std::mutex> guard(link->logMutex);
        link->logEnabled = false;
        aPacketLog* log = link->log.exchange(nullptr);
        if (log) aPacketLog_Destroy(&log);
    }
    if (link->stream) aStream_Destroy(&link->stream);
    link->status = kLinkInvalid;
    link->check = 0;
    aLink_StatusChanged(link);
}

// Throws away a link whose creation failed. It leaves the registry first, so that no new caller
// can find it while it is torn down; the record stays held until the release at the end.
void sDiscard(uint32_t link) {
    aLinkRecord* record = aLinkManager_Unlist(link);
    if (!record) return;
    sTeardown(record);
    aLinkManager_Release(record);
}

using StreamMaker = aErr (*)(const aLinkEntry* entry, const aLinkRecord* link, aStream** stream);

// What the keys mean depends on the kind. For USB, TCPIP and SERIAL key1 is the serial number, and
// TCPIP adds address and port as key2 and key3. A client link has address and port in key1 and
// key2 and its sequence number in key3.
aErr sMakeUSB(const aLinkEntry* entry, const aLinkRecord*, aStream** stream) {
    return aStream_CreateUSB(entry->key1, stream);
}

aErr sMakeTCP(const aLinkEntry* entry, const aLinkRecord*, aStream** stream) {
    return aStream_CreateSocket(entry->key2, entry->key3, stream);
}

// Port name and baud code come from the record, not from the keys, so sCreateStarted must store
// them before it calls the maker. sInitRecord leaves them alone, so a reset finds them again.
aErr sMakeSerial(const aLinkEntry*, const aLinkRecord* link, aStream** stream) {
    return aStream_CreateSerial_Packetized(link->portName.c_str(), link->baudCode, 0, 0, 0, stream);
}

aErr sMakeClient(const aLinkEntry* entry, const aLinkRecord*, aStream** stream) {
    return aBroker_CreateClientStream(entry->key1, entry->key2, stream);
}

// Kind 0 and the ZORVEX_USB, ZORVEX_TCPIP and ZORVEX_SERIAL types have no maker. aLink_Reset copes
// with the null result, but sCreateStarted calls it directly and so must be given one of the four
// kinds listed here.
StreamMaker sMakerFor(uint32_t kind) {
    switch (kind) {
        case USB:
            return sMakeUSB;
        case TCPIP:
            return sMakeTCP;
        case SERIAL:
            return sMakeSerial;
        case ZORVEX:
            return sMakeClient;
        default:
            return nullptr;
    }
}

/* Why this thread's last creation gave no link (aLink_CreationError). */
thread_local aErr sCreationError = aErrNone;

/* Registers, opens, initialises and starts a link; the caller has the
 * module's creation turn where the link may be shared. */
uint32_t sCreateStarted(uint32_t kind, uint32_t key1, uint32_t key2, uint32_t key3,
                        const char* portName, uint32_t baudCode) {
    sCreationError = aErrMemory;
    const uint32_t id = aLinkManager_Register(key1, key2, key3, kind);
    if (!id) return 0;
    aErr err = aErrNone;
    {
        Held link(id);
        if (!link.get()) return 0;
        if (portName) link->portName = portName;
        link->baudCode = baudCode;
        aStream* stream = nullptr;
        err = sMakerFor(kind)(link->entry, link.get(), &stream);
        if (err == aErrNone && aLink_Init(id, stream) != id) {
            if (stream) aStream_Destroy(&stream);
            err = aErrConnection;
        }
        if (err == aErrNone) err = aLinkManager_AddUse(id);
        if (err == aErrNone) err = aLink_Start(id);
    }
    /* Bulk endpoints may still hold bytes from before this host opened the
     * device: start in step. */
    if (err == aErrNone && kind == USB) aLink_Sync(id);
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_LINK, "link %u: creation failed (%s)", id,
                          aError_GetErrorText(err));
        sDiscard(id);
        sCreationError = err;
        return 0;
    }
    sCreationError = aErrNone;
    return id;
}

/* The outcome of a creation that found a link to share (or was refused
 * one), for aLink_CreationError. */
uint32_t sShared(uint32_t shared) {
    sCreationError = shared ? aErrNone : aErrConnection;
    return shared;
}

bool sAnyPacket(const aPacket*, void*) {
    return true;
}

/* A synchronisation request: empty, to the synchronisation address. */
bool sSyncRequest(const aPacket* packet, void*) {
    return packet->address == aLINK_SYNC_ADDRESS && packet->dataSize == 0;
}

/* A synchronisation request's answer: an empty packet. */
bool sSyncAnswer(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

/* Client links are told apart by a process-wide sequence number: two
 * clients of one server are two connections. */
std::atomic<uint32_t> sClientSequence{0};

}  // namespace

uint32_t aLink_Init(uint32_t link, aStream* stream) {
    Held record(link);
    if (!record.get()) return 0;
    std::lock_guard<std::mutex> control(record->control);
    // Refused while the link runs, because the threads use the FIFOs and the stream that are
    // replaced here. The link has to be stopped first.
    if (record->torn || record->running.load()) return 0;
    sDestroyFifos(record.get());
    // Passing the stream the record already has keeps it open and rebuilds only the state around
    // it.
    if (record->stream && record->stream != stream) aStream_Destroy(&record->stream);
    if (sInitRecord(record.get(), stream) != aErrNone) return 0;
    return record->id == link ? link : 0;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    CreationTurn turn(USB, serialNumber);
    bool refused = false;
    const uint32_t shared = aLinkManager_Share(serialNumber, USB, true, &refused);
    if (shared || refused) return sShared(shared);
    return sCreateStarted(USB, serialNumber, 0, 0, nullptr, 0);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port) {
    CreationTurn turn(TCPIP, serialNumber);
    bool refused = false;
    const uint32_t shared = aLinkManager_Share(serialNumber, TCPIP, true, &refused);
    if (shared || refused) return sShared(shared);
    return sCreateStarted(TCPIP, serialNumber, address, port, nullptr, 0);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    uint32_t code = 0;
    if (!portName || aStream_BaudCode(baudRate, &code) != aErrNone) {
        sCreationError = aErrParam;
        return 0;
    }
    CreationTurn turn(SERIAL, serialNumber);
    const uint32_t shared = aLinkManager_Share(serialNumber, SERIAL, false, nullptr);
    if (shared) return sShared(shared);
    return sCreateStarted(SERIAL, serialNumber, 0, 0, portName, code);
}

aErr aLink_CreationError(void) {
    return sCreationError;
}

uint32_t aLink_Create(aStream* stream) {
    if (!aVALIDSTREAM(stream)) return 0;
    /* Never shared: no turn to take. */
    const uint32_t id = aLinkManager_Register(kLegacyKey, 0, 0, 0);
    if (!id) return 0;
    aErr err = aLink_Init(id, stream) == id ? aErrNone : aErrMemory;
    if (err == aErrNone) err = aLinkManager_AddUse(id);
    if (err == aErrNone) err = aLink_Start(id);
    if (err != aErrNone) {
        /* The stream goes back to the caller. */
        Held link(id);
        if (link.get()) {
            std::lock_guard<std::mutex> control(link->control);
            sStopLocked(link.get());
            // Detached so that the teardown in sDiscard does not destroy the caller's stream. The
            // threads are stopped first because they use it.
            link->stream = nullptr;
        }
        sDiscard(id);
        return 0;
    }
    return id;
}

// A non-zero reference asks for one more use of that existing link, and address and port are then
// ignored; zero opens a new connection.
uint32_t aLink_CreateClient(uint32_t address, uint32_t port, uint32_t reference) {
    /* Every client link is a connection of its own: no turn to take. */
    if (reference) return aLinkManager_AddUse(reference) == aErrNone ? reference : 0;
    return sCreateStarted(ZORVEX, address, port, sClientSequence.fetch_add(1), nullptr, 0);
}

// The destroy function is stored only together with a server, so a null server clears both.
// sTeardown calls it once the link's own threads have been stopped.
aErr aLink_AttachServer(uint32_t link, void* server, void (*destroy)(void** server)) {
    return aLinkManager_SetServer(link, server, server ? destroy : nullptr);
}

// On success the client's teardown gives this use up, so the caller must not drop it as well.
aErr aLink_HandOverUse(uint32_t client, uint32_t link) {
    return aLinkManager_SetUnderlying(client, link);
}

// The second result is a serial number only for USB, TCPIP and SERIAL links. A client link returns
// its server's address there, and a link from aLink_Create returns kLegacyKey.
aErr aLink_GetKind(uint32_t link, uint32_t* kind, uint32_t* serialNumber) {
    if (!kind || !serialNumber) return aErrParam;
    Held record(link);
    if (!record) return aErrParam;
    *kind = record->entry->kind;
    *serialNumber = record->entry->key1;
    return aErrNone;
}

aErr aLink_GetLosses(uint32_t link, uint32_t* count) {
    if (!count) return aErrParam;
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> control(record->control);
    if (!record->stream) return aErrConnection;
    uint32_t now = 0;
    const aErr err = aStream_GetLosses(record->stream, &now);
    if (err == aErrNone) *count = record->lossesBefore + now;
    return err;
}

aErr aLink_Start(uint32_t link) {
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> control(record->control);
    return sStartLocked(record.get());
}

// Takes the record rather than an id, so the caller must hold it for the whole call.
aErr aLink_Stop(aLinkRecord* link) {
    if (!link || link->check != aLINK_CHECK) return aErrParam;
    std::lock_guard<std::mutex> control(link->control);
    return sStopLocked(link);
}

aErr aLink_Sync(uint32_t link) {
    Held record(link);
    if (!record) return aErrParam;
    aLinkRecord* r = record.get();
    aErr result = aErrNone;
    r->syncAsked = true;
    if (!r->running.load() ||
        !aLink_StatusFrom(r, {kLinkRunning, kLinkSyncing, kLinkIOError, kLinkPacketError},
                          kLinkSyncing)) {
        result = aErrNotReady;
    } else {
        {
            /* A reading thread asleep on its stream starts the requests now
             * rather than when its wait runs out. */
            std::lock_guard<std::mutex> control(r->control);
            if (r->stream) aStream_Wake(r->stream);
        }
        /* Or its wait for its turn, while a caller reads. */
        aLinkRole_Notify(r);
        /* Ends early when the link stops meanwhile. */
        const bool inStep = sAwaitStatus(
            r, kSyncWaitMs, [r] { return r->status.load() == kLinkRunning || !r->running.load(); });
        if (!inStep || r->status.load() != kLinkRunning) result = aErrNotReady;
    }
    /* Requests not sent by the time the link is in step are not answered. */
    const size_t unsent = aPacketFifo_DrainPackets(r->outFifo.load(), sSyncRequest, nullptr);
    aPacketFifo_DrainPackets(r->outFifo.load(), sAnyPacket, nullptr);
    aLink_RoomMade(r);
    /* The answers still on their way are thrown away as they come; the
     * settle time bounds the wait for those that never do. */
    const size_t due =
        result == aErrNone && unsent < kLateSyncAnswers ? kLateSyncAnswers - unsent : 0;
    const uint64_t in = r->inFifo.load();
    const uint32_t start = aTime_GetMSTicks();
    size_t late = aPacketFifo_DrainPackets(in, sSyncAnswer, nullptr);
    while (late < due) {
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= kSyncSettleMs) break;
        aPacket* answer = aPacketFifo_AwaitFirst(in, sSyncAnswer, nullptr, kSyncSettleMs - spent);
        if (!answer) break;
        aPacket_Destroy(&answer);
        ++late;
    }
    aPacketFifo_DrainPackets(in, sAnyPacket, nullptr);
    return result;
}

aErr aLink_Reset(uint32_t link) {
    Held record(link);
    if (!record) return aErrParam;
    aLinkRecord* r = record.get();
    std::lock_guard<std::mutex> control(r->control);
    if (r->torn) return aErrParam;
    sStopLocked(r);
    sDestroyFifos(r);
    uint32_t lost = 0;
    if (r->stream && aStream_GetLosses(r->stream, &lost) == aErrNone) r->lossesBefore += lost;
    if (r->stream) aStream_Destroy(&r->stream);
    const StreamMaker maker = sMakerFor(r->entry->kind);
    aStream* stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts && maker; ++attempt) {
        if (maker(r->entry, r, &stream) == aErrNone && stream) break;
        stream = nullptr;
        aTime_MSSleep(kResetRetryMs);
    }
    if (stream && sInitRecord(r, stream) != aErrNone) aStream_Destroy(&stream);
    if (!stream) {
        r->status = kLinkInvalid;
        aLink_StatusChanged(r);
    }
    return sStartLocked(r);
}

// Drops one use; only the call that drops the last one gets the record back and tears it down. The
// caller's id is zeroed even when the drop fails.
aErr aLink_Destroy(uint32_t* link) {
    if (!link) return aErrParam;
    const uint32_t id = *link;
    *link = 0;
    aLinkRecord* last = nullptr;
    const aErr err = aLinkManager_DropUse(id, &last);
    if (err != aErrNone || !last) return err;
    sTeardown(last);
    aLinkManager_Release(last);
    return aErrNone;
}

aLinkStatus aLink_GetStatus(uint32_t link) {
    Held record(link);
    if (!record) return kLinkInvalid;
    return static_cast<aLinkStatus>(record->status.load());
}

aLinkStatus aLink_AwaitStatusChange(uint32_t link, aLinkStatus from, uint32_t timeoutMs) {
    Held record(link);
    if (!record) return kLinkInvalid;
    aLinkRecord* r = record.get();
    sAwaitStatus(r, timeoutMs, [r, from] { return r->status.load() != from; });
    return static_cast<aLinkStatus>(r->status.load());
}

aErr aLink_PutPacket(uint32_t link, const aPacket* packet) {
    return aLink_PutPackets(link, &packet, 1);
}

aErr aLink_PutPackets(uint32_t link, const aPacket* const* packets, size_t count) {
    if (!packets || count == 0) return aErrParam;
    // The whole batch is checked before anything is sent, so one bad packet refuses all of them.
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i])) return aErrParam;
    Held record(link);
    if (!record) return aErrParam;
    /* An idle link spares the hand-over to its writing thread. */
    if (aLinkPipe_SendIfIdle(record.get(), packets, count)) return aErrNone;
    const uint64_t out = record->outFifo.load();
    aErr err = aErrNone;
    // Stops at the first packet that does not fit; those before it stay queued, so an error does
    // not mean that nothing will be sent.
    for (size_t i = 0; i < count && err == aErrNone; ++i) err = aPacketFifo_Put(out, packets[i]);
    return err;
}

aErr aLink_AwaitOutgoingRoom(uint32_t link, size_t maxQueued, uint32_t timeoutMs) {
    Held record(link);
    if (!record) return aErrParam;
    aLinkRecord* r = record.get();
    bool stopped = false;
    const auto room = [r, maxQueued, &stopped] {
        stopped = !r->writing.load();
        return stopped || aPacketFifo_GetLength(r->outFifo.load()) < maxQueued;
    };
    std::unique_lock<std::mutex> guard(r->statusLock);
    const bool made = r->roomMade.wait_for(guard, std::chrono::milliseconds(timeoutMs), room);
    if (stopped) return aErrConnection;
    return made ? aErrNone : aErrTimeout;
}

// Null means either an empty FIFO or an id without a valid link. A packet that is returned is the
// caller's to destroy.
aPacket* aLink_GetPacket(uint32_t link) {
    Held record(link);
    return record ? aPacketFifo_Get(record->inFifo.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t link, uint32_t timeoutMs) {
    Held record(link);
    if (!record) return nullptr;
    aLinkPipe_FlushQueued(record.get());
    const uint32_t start = aTime_GetMSTicks();
    aPacket* found = aLinkRole_AwaitReading(record.get(), sAnyPacket, nullptr, timeoutMs);
    const uint32_t spent = aTime_GetMSTicks() - start;
    /* The rest of the time on the FIFO: the role was another's, or the link
     * left its step meanwhile. */
    if (found || spent >= timeoutMs) return found;
    return aPacketFifo_Await(record->inFifo.load(), timeoutMs - spent);
}

aPacket* aLink_GetFirst(uint32_t link, aPacketFilter filter, void* reference) {
    Held record(link);
    return record ? aPacketFifo_GetFirst(record->inFifo.load(), filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t link, aPacketFilter filter, void* reference,
                          uint32_t timeoutMs) {
    Held record(link);
    if (!record) return nullptr;
    /* Its request may still wait in the queue (single packets on a pooled
     * link go there to be gathered into blocks). */
    aLinkPipe_FlushQueued(record.get());
    const uint32_t start = aTime_GetMSTicks();
    uint32_t spent = 0;
    aPacket* found = nullptr;
    while (!found && record->running.load() && record->status.load() == kLinkRunning &&
           spent < timeoutMs) {
        /* Read for itself when it can: the reply then reaches this thread
         * without passing through the reading thread. */
        found = aLinkRole_AwaitReading(record.get(), filter, reference, timeoutMs - spent);
        spent = aTime_GetMSTicks() - start;
        /* The rest of the time on the FIFO: the role was another's, or the
         * link left its step meanwhile. */
        if (!found && spent < timeoutMs)
            found =
                aPacketFifo_AwaitFirst(record->inFifo.load(), filter, reference, timeoutMs - spent);
        spent = aTime_GetMSTicks() - start;
    }
    return found;
}

size_t aLink_DrainPackets(uint32_t link, aPacketFilter filter, void* reference) {
    Held record(link);
    return record ? aPacketFifo_DrainPackets(record->inFifo.load(), filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t link, aPacketFilter filter, void* reference) {
    Held record(link);
    if (!record) return aErrParam;
    // Filter and reference change together under the mutex, so code that reads both under it never
    // pairs a new filter with an old reference. A null filter removes both.
    std::lock_guard<std::mutex> guard(record->filterMutex);
    record->userFilter = filter;
    record->userReference = filter ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t link, bool on) {
    Held record(link);
    if (!record) return aErrParam;
    /* A packet server takes one packet per frame: pooled blocks would lose
     * all but their first packet. */
    if (on && record->entry->kind == ZORVEX) return aErrMode;
    record->pooled = on;
    return aErrNone;
}

aErr aLink_ForceRoute(uint32_t link, bool on) {
    Held record(link);
    // An unknown id gives aErrNotFound, and a record without its check value gives aErrParam;
    // aLink_Start answers aErrParam to both.
    if (!record.get()) return aErrNotFound;
    if (!record) return aErrParam;
    return sForceRoute(record.get(), on);
}

aErr aLink_PacketDebug_SetLogSize(uint32_t link, int32_t size) {
    Held record(link);
    if (!record || size > aPACKETLOG_MAX_SIZE) return aErrParam;
    std::lock_guard<std::mutex> guard(record->logMutex);
    // The size is fixed once a log exists, and disabling keeps the log, so set it before the first
    // enable. A negative size is stored as 0, which the enable call replaces with the default.
    if (record->log.load()) return aErrBusy;
    record->logSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t link) {
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> guard(record->logMutex);
    // The log is created by the first enable only; enabling again after a disable goes on with the
    // same log and its entries.
    if (!record->log.load()) {
        if (record->logSize == 0) record->logSize = aPACKETLOG_DEFAULT_SIZE;
        aPacketLog* log = aPacketLog_Create(static_cast<uint32_t>(record->logSize));
        if (!log) return aErrResource;
        record->log = log;
    }
    record->logEnabled = true;
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t link) {
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> guard(record->logMutex);
    if (!record->log.load()) return aErrNotReady;
    record->logEnabled = false;
    return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t link, uint8_t* direction, uint8_t* length, uint8_t* buffer) {
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> guard(record->logMutex);
    aPacketLog* log = record->log.load();
    // Only the log's existence counts, not logEnabled, so what was recorded can still be read
    // after a disable.
    if (!log) return aErrNotReady;
    return aPacketLog_Get(log, direction, length, buffer);
}

aErr aLink_PacketDebug_Write(uint32_t link, uint8_t direction, uint8_t length,
                             const uint8_t* bytes) {
    Held record(link);
    if (!record) return aErrParam;
    std::lock_guard<std::mutex> guard(record->logMutex);
    aPacketLog* log = record->log.load();
    if (!log) return aErrNotReady;
    return aPacketLog_Put(log, direction, length, bytes);
}
