// The link's pipe threads against a module played by the test over a
// socket pair: synchronisation, heartbeats, user filter, pooled writes and
// the draining of the outgoing queue at stop.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aTime.h"
#include "link_peer.h"

using namespace linktest;

namespace {

bool sAny(const aPacket*, void*) {
    return true;
}

bool sIsSync(const Packet& p) {
    return p.address == aLINK_SYNC_ADDRESS && p.data.empty();
}

const Packet kRouteOn{aLINK_ROUTE_ADDRESS, {1}};
const Packet kRouteOff{aLINK_ROUTE_ADDRESS, {0}};

double sCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

// The synchronisation steps on a record whose threads are not running: the
// bytes the module sends decide whether the link comes back in step, and
// however often the machine starts over, one batch of requests goes out per
// pace interval.
TEST(LinkSyncMachine, AnswersDecideTheOutcomeAndRestartsArePaced) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool inStep;
    } cases[] = {
        {"two identical empty answers", {0x02, 0x00, 0x02, 0x00}, true},
        {"answers from two addresses", {0x02, 0x00, 0x04, 0x00}, false},
        {"odd address", {0x03, 0x00, 0x03, 0x00}, false},
        {"zero address", {0x00, 0x00, 0x00, 0x00}, false},
        {"answer carrying data", {0x02, 0x01, 0x02, 0x00}, false},
        {"noise before the answers", {0x05, 0x02, 0x00, 0x02, 0x00}, true},
        {"broken pair, then a good one",
         {0x02, 0x00, 0x02, 0x07, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = aLinkManager_Register(1, 0, 0, 0);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_Init(id, nullptr), id);
        ASSERT_EQ(aLinkManager_AddUse(id), aErrNone);
        aLinkRecord* link = aLinkManager_Acquire(id);
        ASSERT_NE(link, nullptr);
        link->status = kLinkRunning;

        aLinkPipe_StartSync(link);
        EXPECT_EQ(aLink_GetStatus(id), kLinkSyncing);
        for (uint8_t b : c.bytes) aLinkPipe_SyncByte(link, b);
        EXPECT_EQ(aLink_GetStatus(id) == kLinkRunning, c.inStep);
        EXPECT_EQ(aPacketFifo_GetLength(link->outFifo.load()), size_t(aLINK_SYNC_BATCH))
            << "restarts within the pace interval queued more requests";
        aPacket* request = aPacketFifo_Get(link->outFifo.load());
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->address, aLINK_SYNC_ADDRESS);
        EXPECT_EQ(request->dataSize, 0);
        aPacket_Destroy(&request);

        aLinkManager_Release(link);
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
}

// aLink_Sync right after a batch went out: its own batch is not held back
// by the pace, and the answers bring the call back at once (the reading
// thread is played by the test, so nothing depends on timing).
TEST(LinkSyncMachine, ASyncCallSendsItsBatchAtOnceAndReturnsWhenInStep) {
    uint32_t id = aLinkManager_Register(1, 0, 0, 0);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_Init(id, nullptr), id);
    ASSERT_EQ(aLinkManager_AddUse(id), aErrNone);
    aLinkRecord* link = aLinkManager_Acquire(id);
    ASSERT_NE(link, nullptr);
    link->status = kLinkRunning;
    link->running = true;
    const Bytes answers = {0x02, 0x00, 0x02, 0x00};
    aLinkPipe_StartSync(link);
    for (uint8_t b : answers) aLinkPipe_SyncByte(link, b);
    ASSERT_EQ(aLink_GetStatus(id), kLinkRunning);
    aPacketFifo_DrainPackets(link->outFifo.load(), sAny, nullptr);

    auto sync = std::async(std::launch::async, [id] { return aLink_Sync(id); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (aLink_GetStatus(id) != kLinkSyncing && std::chrono::steady_clock::now() < deadline)
        aTime_MSSleep(1);
    ASSERT_EQ(aLink_GetStatus(id), kLinkSyncing);
    aLinkPipe_StartSync(link);  // the reading thread's next idle read
    EXPECT_EQ(aPacketFifo_GetLength(link->outFifo.load()), size_t(aLINK_SYNC_BATCH))
        << "the requested batch waited for the pace interval";
    for (uint8_t b : answers) aLinkPipe_SyncByte(link, b);
    EXPECT_EQ(sync.get(), aErrNone) << "the call missed the link coming back in step";

    link->running = false;
    aLinkManager_Release(link);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Over a stream that cannot be slept on (the reading thread reads
// everything) and over one that can, where a caller waiting for a packet
// reads the stream itself.
class PeerLink : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        aStream* stream = peer.takeStream();
        id = aLink_Create(stream);
        if (!id) peer.giveBack(stream);
        ASSERT_NE(id, 0u);
        auto first = peer.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, kRouteOn) << "routing is switched on at start";
    }
    void TearDown() override {
        peer.stats.reopen();
        if (id) {
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        }
    }
    aLinkRecord* record() { return aLinkManager_Acquire(id); }
    // Takes the next received packet, which must be the given one.
    void expectReceived(const Packet& want) {
        aPacket* p = aLink_AwaitPacket(id, 2000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((Packet{p->address, Bytes(p->data, p->data + p->dataSize)}), want);
        aPacket_Destroy(&p);
    }
    void put(uint8_t address, const Bytes& data) {
        const uint8_t none = 0;
        aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()),
                                            data.empty() ? &none : data.data());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(aLink_PutPacket(id, p), aErrNone);
        aPacket_Destroy(&p);
    }
    // Closes the gate and puts a packet from another thread, returning once
    // its write is held there: the caller may write on an idle link itself,
    // so the stream's write side is busy either way. Get the result after
    // reopening the gate.
    std::future<void> putHeld(uint8_t address, const Bytes& data) {
        peer.stats.close();
        auto writing = std::async(std::launch::async, [=] { put(address, data); });
        EXPECT_TRUE(peer.stats.awaitHeld());
        return writing;
    }

    // Whether a caller holds the reading role (a wakeable stream only).
    bool callerReads() {
        aLinkRecord* link = record();
        bool reads = false;
        if (link) {
            std::lock_guard<std::mutex> guard(link->roleLock);
            reads = link->roleHolder == kRoleCaller;
        }
        aLinkManager_Release(link);
        return reads;
    }
    // Waits (bounded) until a caller that just began to wait reads for
    // itself, where the stream allows it.
    void awaitCallerReading() {
        if (!GetParam()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!callerReads() && std::chrono::steady_clock::now() < deadline) aTime_MSSleep(1);
        ASSERT_TRUE(callerReads()) << "the waiting caller did not take the reading role";
    }

    Peer peer{GetParam()};
    uint32_t id = 0;
};

TEST_P(PeerLink, HeartbeatsAreAnsweredWithValuePlusTwoAndNeverQueued) {
    for (uint8_t v : {0x01, 0x7F, 0xFE, 0xFF}) {
        SCOPED_TRACE(int(v));
        peer.sendPacket(4, {0x00, v});
        auto answer = peer.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Packet{4, {0x00, static_cast<uint8_t>(v + 2)}}));
    }
    // Not heartbeats: three data bytes, or a first byte other than 0.
    peer.sendPacket(4, {0x00, 0x01, 0x02});
    peer.sendPacket(4, {0x17, 0x01});
    expectReceived({4, {0x00, 0x01, 0x02}});
    expectReceived({4, {0x17, 0x01}});
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_P(PeerLink, OutOfStepBytesStartASynchronisationAndAreNeverQueued) {
    peer.send({0x05, 0x01, 0x07});  // a packet from an odd address
    auto requests = peer.until(sIsSync);
    ASSERT_FALSE(requests.empty()) << "no sync request after an odd address";
    EXPECT_EQ(aLink_GetStatus(id), kLinkSyncing);

    // Readers get nothing while the link is out of step, and at once.
    auto waiting = std::async(std::launch::async,
                              [this] { return aLink_AwaitFirst(id, sAny, nullptr, 60000); });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);

    peer.send({0x02, 0x00, 0x02, 0x00});
    for (int i = 0; i < 2000 && aLink_GetStatus(id) != kLinkRunning; ++i) aTime_MSSleep(1);
    ASSERT_EQ(aLink_GetStatus(id), kLinkRunning);
    peer.sendPacket(2, {0x17, 0x2A});
    aPacket* p = aLink_AwaitFirst(id, sAny, nullptr, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 2) << "the odd packet was queued";
    ASSERT_EQ(p->dataSize, 2);
    EXPECT_EQ(p->data[1], 0x2A);
    aPacket_Destroy(&p);
}

TEST_P(PeerLink, SyncSucceedsOnAnsweringModuleAndLeavesBothQueuesEmpty) {
    auto sync = std::async(std::launch::async, [this] { return aLink_Sync(id); });
    // Every request that goes out is answered; those still queued when the
    // link is back in step are dropped unsent, so how many come depends on
    // the writing thread.
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sync.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        auto p = peer.next(20);
        if (!p || !sIsSync(*p)) continue;
        peer.sendPacket(2, {});
        ++answered;
    }
    EXPECT_GE(answered, 2);
    EXPECT_LE(answered, aLINK_SYNC_BATCH);
    EXPECT_EQ(sync.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    aLinkRecord* link = record();
    EXPECT_EQ(aPacketFifo_GetLength(link->outFifo.load()), 0u);
    aLinkManager_Release(link);
}

// A module that never answers: the sync gives up after its 2 s, requests
// went out in paced batches (not one per idle read) and the reading thread
// did not spin.
TEST_P(PeerLink, SyncOnASilentModuleIsPacedAndGivesUp) {
    std::atomic<bool> done{false};
    int requests = 0;
    std::thread counter([&] {
        while (!done.load())
            if (auto p = peer.next(50); p && sIsSync(*p)) ++requests;
    });
    const double cpuBefore = sCpuSeconds();
    const uint32_t start = aTime_GetMSTicks();
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    const double cpu = sCpuSeconds() - cpuBefore;
    done = true;
    counter.join();

    const int batchesAllowed = static_cast<int>(elapsed / 100) + 1;
    EXPECT_GE(requests, 2 * aLINK_SYNC_BATCH) << "batches stopped coming";
    EXPECT_LE(requests, batchesAllowed * aLINK_SYNC_BATCH) << "more than one batch per 100 ms";
    EXPECT_LT(cpu, 0.5 * elapsed / 1000.0) << "the reading thread kept a core busy";
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    // The link keeps trying (the module may come back), one batch at a time.
    aLinkRecord* link = record();
    EXPECT_LE(aPacketFifo_GetLength(link->outFifo.load()), size_t(aLINK_SYNC_BATCH));
    aLinkManager_Release(link);
}

TEST_P(PeerLink, UserFilterTakesPacketsBeforeQueueAndHeartbeatAnswer) {
    struct Seen {
        std::atomic<int> count{0};
    } seen;
    auto takeAll = [](const aPacket*, void* ref) {
        static_cast<Seen*>(ref)->count.fetch_add(1);
        return true;
    };
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeAll, &seen), aErrNone);
    peer.sendPacket(2, {0x00, 0x01});  // heartbeat
    peer.sendPacket(2, {0x17, 0x01});
    for (int i = 0; i < 2000 && seen.count.load() < 2; ++i) aTime_MSSleep(1);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    EXPECT_EQ(seen.count.load(), 2);
    EXPECT_EQ(aLink_GetPacket(id), nullptr) << "a packet taken by the filter was queued";
    peer.sendPacket(2, {0x00, 0x09});
    auto answer = peer.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Packet{2, {0x00, 0x0B}})) << "a heartbeat taken by the filter was answered";
}

TEST_P(PeerLink, PooledModeSendsQueuedPacketsInFewBoundedWrites) {
    struct Case {
        bool pooled;
        int minWrites, maxWrites;
    } cases[] = {{true, 2, 3}, {false, 201, 201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pooled ? "pooled" : "single");
        ASSERT_EQ(aLink_EnablePooledPackets(id, c.pooled), aErrNone);
        // Hold the first write while 200 more queue up.
        auto first = putHeld(2, {0xEE});
        Bytes full(aPACKET_MAX_DATA);
        for (int i = 0; i < 200; ++i) {
            full[0] = static_cast<uint8_t>(i);
            put(2, full);
        }
        const int before = peer.stats.writes.load();
        peer.stats.largest = 0;
        peer.stats.reopen();
        first.get();
        auto p = peer.next();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, (Packet{2, {0xEE}}));
        for (int i = 0; i < 200; ++i) {
            p = peer.next();
            ASSERT_TRUE(p) << i;
            ASSERT_EQ(p->data.size(), full.size());
            ASSERT_EQ(p->data[0], i) << "order kept";
        }
        const int writes = peer.stats.writes.load() - before;
        EXPECT_GE(writes, c.minWrites);
        EXPECT_LE(writes, c.maxWrites);
        EXPECT_LE(peer.stats.largest.load(), size_t(aLINK_POOL_BLOCK));
    }
}

// Callers write their own packets while the link is idle and queue them
// behind the writing thread while it is busy: with several callers at once,
// in pooled and single mode, no packet is lost, none is written twice and
// each caller's packets arrive in the order it put them.
TEST_P(PeerLink, ConcurrentCallersKeepTheirOrderAndLoseNothing) {
    // Together below the outgoing FIFO's flood limit.
    constexpr int kCallers = 4, kEach = 200;
    // A caller about to wait for a reply writes what is queued itself;
    // half of them wait (for nothing) after each packet.
    auto never = [](const aPacket*, void*) { return false; };
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "single");
        ASSERT_EQ(aLink_EnablePooledPackets(id, pooled), aErrNone);
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([this, c, never] {
                for (int i = 0; i < kEach; ++i) {
                    put(2, {0x17, static_cast<uint8_t>(c), static_cast<uint8_t>(i)});
                    if (c % 2) {
                        EXPECT_EQ(aLink_AwaitFirst(id, never, nullptr, 0), nullptr);
                    }
                }
            });
        }
        std::vector<Packet> got;
        while (got.size() < size_t(kCallers * kEach)) {
            auto p = peer.next();
            if (!p) break;
            got.push_back(*p);
        }
        for (std::thread& t : callers) t.join();
        ASSERT_EQ(got.size(), size_t(kCallers * kEach));
        int next[kCallers] = {};
        for (const Packet& p : got) {
            ASSERT_EQ(p.data.size(), 3u);
            const int c = p.data[1];
            ASSERT_LT(c, kCallers);
            ASSERT_EQ(p.data[2], next[c]) << "caller " << c;
            ++next[c];
        }
        EXPECT_FALSE(peer.next(50)) << "a packet was written twice";
    }
}

// A packet queued while the writing thread is busy goes out before one put
// right after the writing thread lets go: a caller writes its own packet
// only when nothing waits ahead of it.
TEST_P(PeerLink, ACallerNeverOvertakesQueuedPackets) {
    aLinkRecord* link = record();
    ASSERT_NE(link, nullptr);
    for (uint8_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(int(round));
        const uint8_t first[2] = {0x17, 0};
        aPacket* queued = aPacket_CreateWithData(2, 2, first);
        ASSERT_NE(queued, nullptr);
        {
            // Stands in for the writing thread in the middle of a write.
            std::lock_guard<std::mutex> busy(link->sendLock);
            ASSERT_EQ(aPacketFifo_Put(link->outFifo.load(), queued), aErrNone);
        }
        aPacket_Destroy(&queued);
        put(2, {0x17, 1});
        for (uint8_t want : {0, 1}) {
            auto p = peer.next();
            ASSERT_TRUE(p);
            EXPECT_EQ(*p, (Packet{2, {0x17, want}}));
        }
    }
    aLinkManager_Release(link);
}

// A series handed over at once leaves in order: on a pooled link in as
// few writes as fit (none longer than a pooled block), otherwise one write
// per packet. A series with an invalid packet in it sends nothing.
TEST_P(PeerLink, ASeriesLeavesInOrderAndPooledInFewWrites) {
    struct Case {
        bool pooled;
        int minWrites, maxWrites;
    } cases[] = {{true, 2, 3}, {false, 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pooled ? "pooled" : "single");
        ASSERT_EQ(aLink_EnablePooledPackets(id, c.pooled), aErrNone);
        std::vector<aPacket*> series;
        Bytes full(aPACKET_MAX_DATA);
        for (int i = 0; i < 200; ++i) {
            full[0] = static_cast<uint8_t>(i);
            series.push_back(aPacket_CreateWithData(2, aPACKET_MAX_DATA, full.data()));
        }
        const int before = peer.stats.writes.load();
        peer.stats.largest = 0;
        EXPECT_EQ(aLink_PutPackets(id, series.data(), series.size()), aErrNone);
        for (aPacket*& p : series) aPacket_Destroy(&p);
        for (int i = 0; i < 200; ++i) {
            auto p = peer.next();
            ASSERT_TRUE(p) << i;
            ASSERT_EQ(p->data[0], i) << "order kept";
        }
        const int writes = peer.stats.writes.load() - before;
        EXPECT_GE(writes, c.minWrites);
        EXPECT_LE(writes, c.maxWrites);
        EXPECT_LE(peer.stats.largest.load(), size_t(aLINK_POOL_BLOCK));
    }
    const uint8_t kOne[1] = {0x17};
    aPacket* good = aPacket_CreateWithData(2, 1, kOne);
    aPacket bad = *good;
    bad.check = 0;
    const aPacket* mixed[2] = {good, &bad};
    EXPECT_EQ(aLink_PutPackets(id, mixed, 2), aErrParam);
    EXPECT_EQ(aLink_PutPackets(id, mixed, 0), aErrParam);
    EXPECT_EQ(aLink_PutPackets(id, nullptr, 1), aErrParam);
    EXPECT_FALSE(peer.next(50)) << "part of a refused series was sent";
    aPacket_Destroy(&good);
}

// Waiting for room in the outgoing queue: at once when there is room; while
// the stream holds the writes, until the time runs out; woken as soon as
// packets leave, or by a stop (the queue then never empties).
TEST_P(PeerLink, AwaitOutgoingRoomIsWokenByWritesAndByAStop) {
    uint32_t none = 0xFFFFFF;
    EXPECT_EQ(aLink_AwaitOutgoingRoom(none, 1, 0), aErrParam);
    EXPECT_EQ(aLink_AwaitOutgoingRoom(id, 1, 0), aErrNone) << "an empty queue has room";

    constexpr int kQueued = 20, kRoom = 5;
    auto first = putHeld(2, {0x17, 0xFF});
    for (uint8_t i = 0; i < kQueued; ++i) put(2, {0x17, i});
    EXPECT_EQ(aLink_AwaitOutgoingRoom(id, kRoom, 20), aErrTimeout);
    // Generous: only a missed wake-up takes that long.
    auto room = std::async(std::launch::async,
                           [this] { return aLink_AwaitOutgoingRoom(id, kRoom, 30000); });
    EXPECT_EQ(room.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "room while the stream holds every write";
    peer.stats.reopen();
    first.get();
    ASSERT_EQ(room.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the writes did not wake the waiting caller";
    EXPECT_EQ(room.get(), aErrNone);
    for (int i = 0; i <= kQueued; ++i) ASSERT_TRUE(peer.next()) << i;

    auto held = putHeld(2, {0x17, 0xFE});
    for (uint8_t i = 0; i < kQueued; ++i) put(2, {0x17, i});
    auto stopped =
        std::async(std::launch::async, [this] { return aLink_AwaitOutgoingRoom(id, 1, 30000); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    aLinkRecord* link = record();
    auto stop = std::async(std::launch::async, [link] { return aLink_Stop(link); });
    // The stop itself wakes it, while the writes are still held.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stop did not wake the waiting caller";
    EXPECT_EQ(stopped.get(), aErrConnection);
    peer.stats.reopen();
    held.get();
    EXPECT_EQ(stop.get(), aErrNone);
    aLinkManager_Release(link);
}

// A wait for the link's status to change ends with the change (here a
// stop), returns the unchanged status when its time runs out, and names a
// missing link invalid at once.
TEST_P(PeerLink, AwaitStatusChangeEndsWithTheChange) {
    EXPECT_EQ(aLink_AwaitStatusChange(0xFFFFFF, kLinkRunning, 30000), kLinkInvalid);
    EXPECT_EQ(aLink_AwaitStatusChange(id, kLinkRunning, 10), kLinkRunning);
    EXPECT_EQ(aLink_AwaitStatusChange(id, kLinkStopped, 30000), kLinkRunning)
        << "a status other than from counts at once";
    auto changed = std::async(std::launch::async,
                              [this] { return aLink_AwaitStatusChange(id, kLinkRunning, 30000); });
    EXPECT_EQ(changed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    aLinkRecord* link = record();
    EXPECT_EQ(aLink_Stop(link), aErrNone);
    aLinkManager_Release(link);
    ASSERT_EQ(changed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const aLinkStatus seen = changed.get();
    EXPECT_TRUE(seen == kLinkStopping || seen == kLinkStopped) << seen;
}

// Packets still queued when a stop begins are written, and the routing-off
// packet is the last thing the module gets, even with two callers stopping
// the link at once.
TEST_P(PeerLink, StopDrainsQueueRoutingOffLastAndTwoStoppersStopOnce) {
    auto first = putHeld(2, {0x00, 0x00, 0x01});
    for (uint8_t i = 0; i < 50; ++i) put(2, {0x17, i});

    aLinkRecord* link = record();
    auto firstStop = std::async(std::launch::async, [link] { return aLink_Stop(link); });
    auto second = std::async(std::launch::async, [link] { return aLink_Stop(link); });
    for (int i = 0; i < 2000 && aLink_GetStatus(id) != kLinkStopping; ++i) aTime_MSSleep(1);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStopping);
    peer.stats.reopen();
    first.get();
    EXPECT_EQ(firstStop.get(), aErrNone);
    EXPECT_EQ(second.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStopped);
    EXPECT_EQ(aLink_Stop(link), aErrNone) << "stopping a stopped link";
    aLinkManager_Release(link);

    std::vector<Packet> got;
    while (auto p = peer.next(0)) got.push_back(*p);
    ASSERT_EQ(got.size(), 52u);
    for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(got[1 + i], (Packet{2, {0x17, i}}));
    EXPECT_EQ(got.back(), kRouteOff);

    // And it starts again, routing on first.
    ASSERT_EQ(aLink_Start(id), aErrNone);
    auto again = peer.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, kRouteOn);
}

TEST_P(PeerLink, PacketLogRecordsSentAndReceivedPackets) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    put(2, {0x17, 0x05});
    auto request = peer.next();
    ASSERT_TRUE(request);
    peer.sendPacket(2, {0x17, 0x06});
    expectReceived({2, {0x17, 0x06}});
    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    ASSERT_EQ(
        aLink_PacketDebug_Write(id, aPACKETLOG_NOTE, 3, reinterpret_cast<const uint8_t*>("end")),
        aErrNone);

    struct Want {
        uint8_t direction;
        Bytes bytes;
    } want[] = {{aPACKETLOG_SENT, {2, 2, 0x17, 0x05}},
                {aPACKETLOG_RECEIVED, {2, 2, 0x17, 0x06}},
                {aPACKETLOG_NOTE, {'e', 'n', 'd'}}};
    for (const Want& w : want) {
        uint8_t direction = 0, buffer[64], length = sizeof buffer;
        ASSERT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNone);
        EXPECT_EQ(direction, w.direction);
        EXPECT_EQ(Bytes(buffer, buffer + length), w.bytes);
    }
    uint8_t direction = 0, buffer[4], length = sizeof buffer;
    EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotFound);
}

// A caller waiting for one packet reads everything that comes as the
// reading thread would: heartbeats are answered, other packets are queued
// in order, and its own packet is handed to it.
TEST_P(PeerLink, AWaitingCallerHandlesEveryPacketAsTheReadingThreadDoes) {
    auto isThree = [](const aPacket* p, void*) {
        return p->dataSize == 2 && p->data[0] == 0x17 && p->data[1] == 0x03;
    };
    auto waiting = std::async(std::launch::async,
                              [&] { return aLink_AwaitFirst(id, isThree, nullptr, 10000); });
    awaitCallerReading();
    peer.sendPacket(4, {0x00, 0x05});
    peer.sendPacket(2, {0x17, 0x01});
    peer.sendPacket(2, {0x17, 0x02});
    peer.sendPacket(2, {0x17, 0x03});
    aPacket* mine = waiting.get();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->data[1], 0x03);
    aPacket_Destroy(&mine);
    auto answer = peer.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Packet{4, {0x00, 0x07}}));
    expectReceived({2, {0x17, 0x01}});
    expectReceived({2, {0x17, 0x02}});
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// The last use of a link goes while a caller waits for a packet that never
// comes: the wait ends, and the stream is not taken away under a caller
// that reads it (AddressSanitizer sees that).
TEST_P(PeerLink, DestroyWhileACallerWaitsEndsTheWait) {
    auto waiting = std::async(std::launch::async, [this, link = id] {
        return aLink_AwaitFirst(link, sAny, nullptr, 60000);
    });
    awaitCallerReading();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the waiting caller held the link's end";
    EXPECT_EQ(waiting.get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Streams, PeerLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "wakeable" : "polled";
                         });
