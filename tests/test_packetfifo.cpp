// Packet FIFOs: identifiers, ordering, filters, the flood rule, and real
// concurrency (producers, selective waiters, destroy while waiting).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "packetfifo.h"

namespace {

// Made before main: nothing else in this process has made a FIFO yet.
const uint64_t kFirstFifo = aPacketFifo_Create();

// Lets unique_ptr own packets whose release function takes the pointer's address. `p` is a
// by-value parameter, so its address can be passed on without touching the owner, and unique_ptr
// skips the deleter when it holds null.
struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// The size travels as one byte, so `data` may hold at most 255 bytes; a longer vector would have
// its size wrapped by the cast.
Packet make(uint8_t address, std::vector<uint8_t> data) {
    return Packet(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

// Packets tagged by a 16-bit number in data[1..2] and a kind in data[0].
Packet tagged(uint8_t kind, uint16_t number) {
    // High byte first: number 600 is 0x0258, so data[1] is 0x02 and data[2] is 0x58. `numberOf`
    // must undo exactly this order.
    return make(4, {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)});
}
// Needs at least three data bytes. For 0x02 and 0x58 it gives 2 * 256 + 88 = 600.
uint16_t numberOf(const aPacket* p) {
    return static_cast<uint16_t>(p->data[1] << 8 | p->data[2]);
}

bool acceptAll(const aPacket*, void*) {
    return true;
}
bool acceptNone(const aPacket*, void*) {
    return false;
}
// `ref` must point to a uint8_t that stays alive for the whole call, which for a blocking wait
// means until the wait returns.
bool kindIs(const aPacket* p, void* ref) {
    return p->data[0] == *static_cast<uint8_t*>(ref);
}

// Ties a FIFO to a scope so that a failed ASSERT, which returns early, still destroys it. A test
// may destroy it sooner through `id`: that zeroes the field, and the destructor then does nothing.
struct Fifo {
    uint64_t id = aPacketFifo_Create();
    ~Fifo() {
        if (id) aPacketFifo_Destroy(&id);
    }
};

}  // namespace

TEST(aPacketFifo, IdentifiersStartAtOneAndAreNeverReused) {
    EXPECT_EQ(kFirstFifo, 1u);
    uint64_t previous = kFirstFifo;
    for (int i = 0; i < 50; ++i) {
        uint64_t id = aPacketFifo_Create();
        EXPECT_GT(id, previous);
        previous = id;
        // Destroy zeroes the variable it is given, so the old value is saved to try a second
        // destroy with the real, now stale, identifier.
        const uint64_t kept = id;
        ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
        EXPECT_EQ(id, 0u);
        uint64_t again = kept;
        EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
        EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNotFound);  // the zeroed identifier
    }
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST(aPacketFifo, UnknownIdentifiersGiveNothing) {
    uint64_t destroyed = aPacketFifo_Create();
    const uint64_t stale = destroyed;
    aPacketFifo_Destroy(&destroyed);
    Packet p = tagged(1, 1);
    // Three ways to be unknown: the zero that Destroy leaves behind, an identifier that was valid
    // once, and a large one that was not handed out.
    for (uint64_t id : {uint64_t{0}, stale, uint64_t{0xFFFFFFFFFFFFull}}) {
        EXPECT_EQ(aPacketFifo_Put(id, p.get()), aErrParam) << id;
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u) << id;
        EXPECT_EQ(aPacketFifo_Get(id), nullptr) << id;
        // A short time-out keeps the test quick even if the wait were to run its full length.
        EXPECT_EQ(aPacketFifo_Await(id, 10), nullptr) << id;
        EXPECT_EQ(aPacketFifo_GetFirst(id, acceptAll, nullptr), nullptr) << id;
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, acceptAll, nullptr, 10), nullptr) << id;
        EXPECT_EQ(aPacketFifo_DrainPackets(id, acceptAll, nullptr), 0u) << id;
    }
}

TEST(aPacketFifo, StoresCopiesInOrder) {
    Fifo fifo;
    EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
    for (uint16_t n = 0; n < 5; ++n) {
        Packet p = tagged(1, n);
        ASSERT_EQ(aPacketFifo_Put(fifo.id, p.get()), aErrNone);
        p->data[2] = 0xEE;  // the caller's own packet; the stored copy is unaffected
    }
    // The struct is copied out before the temporary packet dies at the end of this statement, so
    // `invalid` can be altered freely.
    aPacket invalid = *tagged(1, 9);
    // A cleared `check` marks the packet as not valid, which Put has to notice before it stores
    // anything; the length of 5 below shows that neither refused put left a trace.
    invalid.check = 0;
    EXPECT_EQ(aPacketFifo_Put(fifo.id, &invalid), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo.id, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 5u);
    for (uint16_t n = 0; n < 5; ++n) {
        // Odd numbers go through Get and even ones through Await, so both must take from the same
        // front of the queue to yield 0 to 4 in order. The caller owns what it receives, hence the
        // wrapper.
        Packet got(n % 2 ? aPacketFifo_Get(fifo.id) : aPacketFifo_Await(fifo.id, 1000));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(numberOf(got.get()), n);
        EXPECT_EQ(got->address, 4);
        EXPECT_EQ(got->dataSize, 3);
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

TEST(aPacketFifo, AwaitOnAnEmptyFifoTimesOut) {
    Fifo fifo;
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // have different types and the list's element type could not be deduced.
    for (auto await :
         {+[](uint64_t id) { return aPacketFifo_Await(id, 50); },
          +[](uint64_t id) { return aPacketFifo_AwaitFirst(id, acceptAll, nullptr, 50); }}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(await(fifo.id), nullptr);
        // Checks just the lower bound: a busy machine may wake the thread late, but the wait must
        // not end early.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    }
}

TEST(aPacketFifo, FloodPastTheLimitDropsTheOldestAndKeepsTheOrder) {
    Fifo fifo;
    for (uint16_t n = 0; n < aPACKETFIFO_LIMIT; ++n)
        ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(1, n).get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
    EXPECT_EQ(aPacketFifo_Put(fifo.id, tagged(1, 1000).get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
    EXPECT_EQ(aPacketFifo_Put(fifo.id, tagged(1, 1001).get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
    for (uint16_t n = 2; n <= 1001; ++n) {
        Packet got(aPacketFifo_Get(fifo.id));
        ASSERT_NE(got, nullptr) << n;
        ASSERT_EQ(numberOf(got.get()), n);
    }
    EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
}

TEST(aPacketFifo, AReplyArrivingInAFloodReachesItsWaiter) {
    // Packets nobody takes fill the FIFO, the awaited one arrives and more
    // follow it before its waiter looks: the waiter still gets it.
    Fifo fifo;
    for (uint16_t n = 0; n < aPACKETFIFO_LIMIT; ++n)
        ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(1, n).get()), aErrNone);
    ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(2, 0).get()), aErrNone);
    for (uint16_t n = 0; n < aPACKETFIFO_LIMIT / 2; ++n)
        ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(1, n).get()), aErrNone);
    uint8_t two = 2;
    Packet reply(aPacketFifo_AwaitFirst(fifo.id, kindIs, &two, 5000));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data[0], 2);
}

TEST(aPacketFifo, FiltersTakeTheOldestMatchAndDrainKeepsTheRest) {
    Fifo fifo;
    // By kind, the packet numbers are 0, 2 and 5 for kind 1, 1 and 4 for kind 2, and 3 for kind 3.
    // The two takes of kind 2 below give 1 then 4, the drain of kind 1 removes three, and 3 is
    // left.
    const uint8_t kinds[] = {1, 2, 1, 3, 2, 1};
    for (uint16_t n = 0; n < 6; ++n) aPacketFifo_Put(fifo.id, tagged(kinds[n], n).get());
    EXPECT_EQ(aPacketFifo_GetFirst(fifo.id, acceptNone, nullptr), nullptr);
    // A null filter matches nothing, even with packets queued; it does not mean "accept
    // everything".
    EXPECT_EQ(aPacketFifo_GetFirst(fifo.id, nullptr, nullptr), nullptr);
    uint8_t two = 2;
    Packet first(aPacketFifo_GetFirst(fifo.id, kindIs, &two));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(numberOf(first.get()), 1);
    Packet next(aPacketFifo_AwaitFirst(fifo.id, kindIs, &two, 1000));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(numberOf(next.get()), 4);

    uint8_t one = 1;
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, kindIs, &one), 3u);
    Packet left(aPacketFifo_Get(fifo.id));
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(numberOf(left.get()), 3);
    EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);

    for (uint16_t n = 0; n < 7; ++n) aPacketFifo_Put(fifo.id, tagged(1, n).get());
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, acceptAll, nullptr), 7u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
    EXPECT_EQ(aPacketFifo_Put(fifo.id, tagged(1, 0).get()), aErrNone);  // still open
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1u);
}

TEST(aPacketFifo, ProducersAndSelectiveWaiters) {
    Fifo fifo;
    constexpr int kKinds = 4;
    constexpr uint16_t kEach =
        240;  // 960 in all: never past the flood limit, however slow the waiters
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the outer vector does not move. Each waiter appends to
    // its own element, which needs no lock, and the main thread reads them after the joins.
    std::vector<std::vector<uint16_t>> received(kKinds);
    std::atomic<int> misses{0};
    for (int k = 0; k < kKinds; ++k) {
        // `k` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, k] {
            uint8_t kind = static_cast<uint8_t>(k + 1);
            for (uint16_t n = 0; n < kEach; ++n) {
                Packet p(aPacketFifo_AwaitFirst(fifo.id, kindIs, &kind, 5000));
                if (!p || p->data[0] != kind) {
                    ++misses;
                    // Stops at the first miss. Going on could cost 240 waits of 5 seconds each.
                    return;
                }
                received[k].push_back(numberOf(p.get()));
            }
        });
    }
    for (int k = 0; k < kKinds; ++k) {
        threads.emplace_back([&, k] {
            for (uint16_t n = 0; n < kEach; ++n) {
                if (aPacketFifo_Put(fifo.id, tagged(static_cast<uint8_t>(k + 1), n).get()) !=
                    aErrNone)
                    ++misses;
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(misses, 0);
    for (int k = 0; k < kKinds; ++k) {
        ASSERT_EQ(received[k].size(), kEach) << k;
        // One producer and one waiter per kind, so each waiter must see 0 to 239 in order, however
        // the kinds were interleaved in the queue.
        for (uint16_t n = 0; n < kEach; ++n) ASSERT_EQ(received[k][n], n) << k;
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// The waits last 60 seconds while the futures get 5, so a waiter that is ready in time was
// released by the destroy and not by its own time-out.
TEST(aPacketFifo, DestroyReleasesWaitersAtOnce) {
    struct Case {
        const char* label;
        aPacket* (*await)(uint64_t);
        bool withRejectedPacket;
    } cases[] = {
        {"Await", [](uint64_t id) { return aPacketFifo_Await(id, 60000); }, false},
        {"AwaitFirst",
         [](uint64_t id) { return aPacketFifo_AwaitFirst(id, acceptNone, nullptr, 60000); }, true},
    };
    for (const Case& c : cases) {
        uint64_t id = aPacketFifo_Create();
        // With a packet queued that the filter refuses, AwaitFirst has to sleep on a queue that is
        // not empty, and the destroy must release it from there too.
        if (c.withRejectedPacket) aPacketFifo_Put(id, tagged(9, 9).get());
        std::atomic<bool> waiting{false};
        std::vector<std::future<aPacket*>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::async(std::launch::async, [&] {
                waiting = true;
                return c.await(id);
            }));
        while (!waiting) std::this_thread::yield();
        // Give them time to block in the wait itself, not just in the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone) << c.label;
        for (auto& w : waiters) {
            ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.label;
            EXPECT_EQ(w.get(), nullptr) << c.label;
        }
    }
}

namespace {
struct CallLog {
    std::map<uint16_t, int> calls;  // touched only by the filter, under the FIFO lock
};
// Counts each offer, refused ones included, and accepts just the marker kind 0x7F.
bool countAndWaitForMarker(const aPacket* p, void* ref) {
    static_cast<CallLog*>(ref)->calls[numberOf(p)]++;
    return p->data[0] == 0x7F;
}
}  // namespace

TEST(aPacketFifo, AwaitFirstOffersEachPacketOnceWhilePacketsKeepArriving) {
    Fifo fifo;
    for (uint16_t n = 0; n < 50; ++n)
        aPacketFifo_Put(fifo.id, tagged(1, n).get());  // already queued
    // Declared before the future: the destructor of a future from std::async waits for its thread,
    // so `log` outlives the filter's last call even when an ASSERT returns early.
    CallLog log;
    std::promise<void> started;
    std::future<aPacket*> waiter = std::async(std::launch::async, [&] {
        started.set_value();
        return aPacketFifo_AwaitFirst(fifo.id, countAndWaitForMarker, &log, 10000);
    });
    started.get_future().wait();
    for (uint16_t n = 50; n < 600; ++n) {
        aPacketFifo_Put(fifo.id, tagged(1, n).get());  // each put wakes the waiter
        if (n % 50 == 0) {
            // Removes nothing, but walks the whole queue while the waiter is partway through it.
            // The waiter must neither lose its place nor be offered old packets again.
            aPacketFifo_DrainPackets(fifo.id, acceptNone, nullptr);
            std::this_thread::yield();
        }
    }
    aPacketFifo_Put(fifo.id, tagged(0x7F, 600).get());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Packet marker(waiter.get());
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(numberOf(marker.get()), 600);
    // Numbers 0 to 599 plus the marker make 601 packets, below the flood limit of 1000, so none
    // vanish. Taking the marker leaves 600.
    EXPECT_EQ(log.calls.size(), 601u);
    for (const auto& [number, count] : log.calls) ASSERT_EQ(count, 1) << "packet " << number;
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 600u);
}

// A thread waiting for work is told to end: the condition turns false,
// then a wake. A wake alone (condition still true) keeps it waiting, and a
// packet is still handed out whatever the condition.
TEST(aPacketFifo, AwaitWhileEndsOnAWakeOnceItsConditionFails) {
    Fifo fifo;
    std::atomic<bool> keep{true};
    auto condition = [](void* ref) { return static_cast<std::atomic<bool>*>(ref)->load(); };
    auto waiter = std::async(std::launch::async, [&] {
        return aPacketFifo_AwaitWhile(fifo.id, 60000, condition, &keep);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(aPacketFifo_Wake(fifo.id), aErrNone);
    // Still pending after 50 ms means the wake made the waiter check its condition and go back to
    // waiting.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "woken while its condition still held";
    // The condition must turn false before the wake. In the other order the waiter could check it
    // while still true and sleep on with no further wake coming.
    keep = false;
    ASSERT_EQ(aPacketFifo_Wake(fifo.id), aErrNone);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);

    ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(1, 5).get()), aErrNone);
    // `keep` is still false and the time-out is 0, yet the queued packet is returned: a packet
    // takes precedence over both.
    Packet p(aPacketFifo_AwaitWhile(fifo.id, 0, condition, &keep));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(numberOf(p.get()), 5);
    EXPECT_EQ(aPacketFifo_Wake(0), aErrNotFound);
}

// Waiting for a packet without taking it: what ends the wait decides the
// result, and a packet that ended it is still there for whoever takes it.
TEST(aPacketFifo, AwaitReadyReportsWhatEndedTheWaitAndTakesNothing) {
    auto condition = [](void* ref) { return static_cast<std::atomic<bool>*>(ref)->load(); };
    enum class End { Put, TimeOut, Told, Destroyed };
    struct Case {
        const char* name;
        End end;
        aErr want;
    } cases[] = {{"a packet arrives", End::Put, aErrNone},
                 {"time runs out", End::TimeOut, aErrTimeout},
                 {"told to stop", End::Told, aErrTimeout},
                 {"destroyed", End::Destroyed, aErrNotFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo fifo;
        std::atomic<bool> keep{true};
        // Just the time-out row may run out of time. The others get 60 seconds against the 5
        // allowed below, so their result must come from the event itself.
        const uint32_t timeoutMs = c.end == End::TimeOut ? 30 : 60000;
        const uint64_t id = fifo.id;  // the destroy below zeroes fifo.id
        auto waiter = std::async(std::launch::async, [&, id] {
            return aPacketFifo_AwaitReady(id, timeoutMs, condition, &keep);
        });
        // Whether the waiter is asleep yet or not, the outcome is the same.
        if (c.end == End::Put) {
            ASSERT_EQ(aPacketFifo_Put(fifo.id, tagged(1, 9).get()), aErrNone);
        } else if (c.end == End::Told) {
            // Condition first, then the wake, so that a waiter roused by it finds the condition
            // already false. The result is the same aErrTimeout as for a real time-out.
            keep = false;
            ASSERT_EQ(aPacketFifo_Wake(fifo.id), aErrNone);
        } else if (c.end == End::Destroyed) {
            ASSERT_EQ(aPacketFifo_Destroy(&fifo.id), aErrNone);
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), c.want);
        if (c.end == End::Put) {
            EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1u) << "the packet was taken";
            // The packet is still queued, so a second look succeeds at once, with no time to wait
            // and no condition given.
            EXPECT_EQ(aPacketFifo_AwaitReady(fifo.id, 0, nullptr, nullptr), aErrNone);
        }
    }
    EXPECT_EQ(aPacketFifo_AwaitReady(0, 0, nullptr, nullptr), aErrNotFound);
}
