// Link streaming: keys and sample decoding, the callback queue, and streams
// of a simulated module (values, wildcards, status, callbacks, threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LinkImpl.h"
#include "object_model_sim.h"
#include "tests_support.h"

namespace {

using testing_support::waitUntil;

// A stream packet from module 2: command, option, specifier, type,
// [subindex], 8-byte timestamp, value bytes, trailer.
aPacket* streamPacket(uint8_t type, std::vector<uint8_t> value, uint8_t trailer = 0,
                      int subindex = -1, uint8_t option = 12) {
    // Without a subindex the data is 4 header bytes, 8 timestamp bytes, the value and 1 trailer
    // byte: 14 bytes for a one-byte value, 15 for a short, 17 for an int. A subindex adds one
    // more.
    std::vector<uint8_t> d = {3, option, 0x40, type};
    // A negative subindex leaves the byte out altogether; 0 would still be sent as a real
    // subindex.
    if (subindex >= 0) d.push_back(static_cast<uint8_t>(subindex));
    // Most significant byte first, this reads 0x0000000180000002. The low half has its top bit
    // set, so a decoder that sign-extends it would spoil the high half and fail the stamp check.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x02}) d.push_back(b);
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(trailer);
    // The caller owns the packet and must release it with aPacket_Destroy.
    return aPacket_CreateWithData(2, static_cast<uint8_t>(d.size()), d.data());
}

TEST(StreamKeys, ElementsAndTheFifteenWildcardMasks) {
    // The subindex is the last argument but lands in the highest byte, bits 32 to 39. Below it
    // come module, command, option and index, down to bits 0 to 7.
    const uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
    EXPECT_EQ(key, 0x9A12345678ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::kStreamModule), 0x12);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::kStreamCommand), 0x34);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::kStreamOption), 0x56);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::kStreamIndex), 0x78);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::kStreamSubindex), 0x9A);

    // Entry n follows the bits of n + 1: bit 0 selects the index byte, bit 1 the option, bit 2 the
    // command and bit 3 the subindex. For n = 4, 5 is binary 101, so command and index are wild:
    // 0xFF00FF. Four parts give 15 combinations that are not empty.
    const uint64_t masks[15] = {0xFF,         0xFF00,       0xFFFF,       0xFF0000,
                                0xFF00FF,     0xFFFF00,     0xFFFFFF,     0xFF00000000,
                                0xFF000000FF, 0xFF0000FF00, 0xFF0000FFFF, 0xFF00FF0000,
                                0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};
    std::set<uint64_t> distinct;
    for (int n = 0; n < 15; ++n) {
        EXPECT_EQ(Link::_getGenericStreamKeyMask(n), masks[n]) << n;
        EXPECT_EQ(Link::_getGenericStreamKeyMask(n) & 0xFF000000ull, 0u)
            << "the module is never a wildcard";
        distinct.insert(Link::_getGenericStreamKeyMask(n));
    }
    EXPECT_EQ(distinct.size(), 15u);
    // Numbers outside 0 to 14 give an empty mask, which makes no part of a key a wildcard.
    EXPECT_EQ(Link::_getGenericStreamKeyMask(15), 0u);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(-1), 0u);
}

TEST(StreamSamples, DecodingByTypeAndLength) {
    const struct {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> value;
        uint8_t trailer;
        // As in streamPacket, -1 means the packet carries no subindex byte.
        int subindex;
        aErr result;
        uint32_t expected;
    } cases[] = {
        {"byte", 1, {0xAB}, 0, -1, aErrNone, 0xAB},
        {"short", 2, {0x12, 0x34}, 0, -1, aErrNone, 0x1234},
        {"int", 3, {0xDE, 0xAD, 0xBE, 0xEF}, 0, -1, aErrNone, 0xDEADBEEF},
        {"byte with subindex", 5, {0x07}, 0, 9, aErrNone, 7},
        {"short with subindex", 6, {0xBE, 0xEF}, 0, 9, aErrNone, 0xBEEF},
        {"int with subindex", 7, {1, 2, 3, 4}, 0, 9, aErrNone, 0x01020304},
        {"short one byte short (14 data bytes)", 2, {0x12}, 0, -1, aErrPacket, 0},
        {"int with an extra byte", 3, {1, 2, 3, 4, 5}, 0, -1, aErrPacket, 0},
        {"continued: a multi-packet value", 3, {1, 2, 3, 4}, 0x80, -1, aErrSize, 0},
        {"later chunk of a multi-packet value", 1, {1}, 0x02, -1, aErrSize, 0},
        {"unknown sample type", 9, {1}, 0, -1, aErrPacket, 0},
    };
    for (const auto& c : cases) {
        aPacket* p = streamPacket(c.type, c.value, c.trailer, c.subindex);
        uint64_t stamp = 0;
        uint32_t value = 0;
        // Starts at a value no case uses, so the check below proves that a sample without a
        // subindex writes 0 instead of leaving the output alone.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, &subindex), c.result) << c.what;
        // Both functions must agree: a packet counts as a sample exactly when it can be decoded.
        EXPECT_EQ(Link::isStreamSample(p), c.result == aErrNone) << c.what;
        // Outputs are checked on success only; after an error nothing is required of their
        // contents.
        if (c.result == aErrNone) {
            EXPECT_EQ(value, c.expected) << c.what;
            EXPECT_EQ(stamp, 0x0000000180000002ull) << c.what;
            EXPECT_EQ(subindex, c.subindex >= 0 ? c.subindex : 0) << c.what;
            EXPECT_EQ(Link::getStreamSample(p, nullptr, nullptr, nullptr), aErrNone)
                << "outputs may be null";
        }
        aPacket_Destroy(&p);
    }
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x0000000180000002ull, &high, &low);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 0x80000002u);

    // An ordinary reply (no stream bit) is no stream packet at all.
    const uint8_t reply[] = {3, 12, 0x00, 0, 0x4C, 0x4B, 0x40};
    // The third byte is 0x00 here, where streamPacket puts 0x40.
    aPacket* p = aPacket_CreateWithData(2, sizeof reply, reply);
    EXPECT_FALSE(Link::isStreamPacket(p));
    EXPECT_EQ(Link::getStreamPacketType(p), Link::kStreamNone);
    EXPECT_EQ(Link::getStreamSample(p, nullptr, nullptr, nullptr), aErrPacket);
    aPacket_Destroy(&p);
}

TEST(StreamQueue, HoldsOneLessThanItsCapacity) {
    LocklessQueue_SPSC<int> queue(kLinkStreamQueueCapacity);
    // Pushes 0 to 497. push takes an rvalue, so a temporary copy is handed over and the loop
    // counter stays untouched.
    for (int i = 0; i < 498; ++i) ASSERT_TRUE(queue.push(int(i)));
    EXPECT_TRUE(queue.push(498)) << "498 pending: the next is queued";
    int rejected = 499;
    EXPECT_FALSE(queue.push(std::move(rejected))) << "499 pending: the next is dropped";
    int out = -1;
    ASSERT_TRUE(queue.pop(&out));
    EXPECT_EQ(out, 0);
    // The pop took the oldest item, 0, leaving 498 pending, so one more fits.
    EXPECT_TRUE(queue.push(499)) << "room again after one pop";
}

TEST(StreamQueue, KeepsOrderAcrossTheSixteenBitWrap) {
    // More items than a 16-bit index can count: with indices that ran
    // free to 65536 instead of staying within the ring, items would be
    // lost or repeated here.
    LocklessQueue_SPSC<uint32_t> queue(kLinkStreamQueueCapacity);
    // Three times 65536 is 196608, so a 16-bit count of the items would wrap three times during
    // the run.
    constexpr uint32_t kItems = 200000;
    // One thread pushes and the test's own thread pops, which is all that a queue for a single
    // producer and a single consumer allows.
    std::thread producer([&] {
        for (uint32_t i = 0; i < kItems;) {
            // A fresh copy for each attempt; i advances only when the push succeeds, so a full
            // queue delays an item but never skips it.
            uint32_t item = i;
            if (queue.push(std::move(item)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    while (expected < kItems) {
        uint32_t item = 0;
        if (!queue.pop(&item)) {
            std::this_thread::yield();
            continue;
        }
        if (item != expected) inOrder = false;
        // Resynchronises on what arrived, so that a gap is recorded without stalling the loop. If
        // 7 is expected and 9 comes, inOrder turns false and 10 is expected next.
        expected = item + 1;
    }
    // After the join nothing more can be pushed, which makes the check for an empty queue final.
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(queue.empty());
}

class LinkStreams : public objtest::ObjectModelSim {
   protected:
    static uint8_t sRecord(const aPacket* packet, void* reference);

    struct Record {
        // Guards values and threads, which the callback fills while the test reads them.
        std::mutex m;
        std::vector<uint32_t> values;
        std::set<std::thread::id> threads;
        // Takes the lock itself, so it must not be called by a thread that already holds m:
        // std::mutex is not recursive.
        size_t size() {
            std::lock_guard<std::mutex> g(m);
            return values.size();
        }
    };

    // The simulated module's stream requests (command 93) it received.
    size_t streamRequests() {
        size_t n = 0;
        // 93 is 5D in hexadecimal. The comparison yields 0 or 1, so a packet counts once however
        // often the text occurs in it.
        for (const std::string& p : sim->received()) n += p.find("| 5D") != std::string::npos;
        return n;
    }
};

// Stream callback that appends each sample to the Record passed as reference. That Record must
// outlive the registration, since the callback writes to it from another thread.
uint8_t LinkStreams::sRecord(const aPacket* packet, void* reference) {
    Record* r = static_cast<Record*>(reference);
    uint32_t value = 0;
    Link::getStreamSample(packet, nullptr, &value, nullptr);
    std::lock_guard<std::mutex> g(r->m);
    r->values.push_back(value);
    r->threads.insert(std::this_thread::get_id());
    return 0;
}

TEST_F(LinkStreams, WildcardRegistrationGivesReadableExactValues) {
    // A long interval, so that reads made right after a fresh value run before the next sample and
    // find it stale.
    config.streamInterval = tsim::Millis(150);
    startModule();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 0, &value), aErrNotFound) << "never seen";

    // Every option of the system entity; no callback.
    ASSERT_EQ(link->enableStream(2, 3, 0xFF, 0, true), aErrNone);
    ASSERT_TRUE(waitUntil(
        [&] { return link->getStreamValue(2, 3, 12, 0, 0, &value) != aErrNotFound; }, 3000));
    // That first look consumed the new value; the next ones are stale until
    // the module sends another.
    value = 0;
    // A stale read still delivers the last value: the variable was reset to 0 and must come back
    // filled.
    EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 5000000u) << "input voltage of the simulated module";
    ASSERT_TRUE(
        waitUntil([&] { return link->getStreamValue(2, 3, 12, 0, 0, &value) == aErrNone; }, 3000));
    EXPECT_EQ(value, 5000000u);
    EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 0, &value), aErrStreamStale);
    // Although registered by wildcard, values are looked up by their exact key, so another
    // subindex does not match.
    EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 7, &value), aErrNotFound) << "another subindex";
    EXPECT_EQ(link->getStreamValue(2, 3, 99, 0, 0, &value), aErrNotFound)
        << "an option never streamed";

    uint8_t streaming = 0;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_EQ(link->enableStream(2, 3, 0xFF, 0, false), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty())
        << "disabling the wildcard removes the entries it made";
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(LinkStreams, RefusedOrInvalidRegistrationsLeaveNothing) {
    startModule();
    // Entity 77 does not exist on the module: the enable is refused.
    EXPECT_EQ(link->enableStream(2, 77, 1, 0, true), aErrInvalidEntity);
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    const size_t requests = streamRequests();
    // The refused enable did reach the module, as one request. This is the baseline for the
    // invalid addresses below, which must add none.
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(link->enableStream(3, 3, 12, 0, true), aErrParam);
    // 0xFF is a wildcard for the other parts of a key, but as a module it is just another odd
    // address.
    EXPECT_EQ(link->enableStream(0xFF, 3, 12, 0, true), aErrParam);
    EXPECT_EQ(streamRequests(), requests) << "nothing sent for an odd module address";
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // The link still answers ordinary requests (no filter left to take them).
    uint8_t streaming = 7;
    // Starting from 7 shows that the 0 was really written by the call.
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(LinkStreams, StatusListsConcreteStreamsBySubindex) {
    startModule();
    sim->device->withModule(2, [](tsim::SimModule& m) {
        // Sources with a subindex set the flag and give the number after it; the last field is the
        // counter's starting value.
        m.addStreamSource({40, 1, 0, 2, true, 5, 100});
        m.addStreamSource({40, 1, 0, 2, true, 6, 200});
        m.addStreamSource({40, 2, 0, 4, false, 0, 300});
    });
    ASSERT_EQ(link->enableStream(2, 40, 0xFF, 0, true), aErrNone);
    uint32_t v = 0;
    // Each look consumes the values it finds, but stale still differs from not found. A stream
    // that has arrived therefore keeps counting while the others are awaited.
    ASSERT_TRUE(waitUntil(
        [&] {
            return link->getStreamValue(2, 40, 1, 0, 5, &v) != aErrNotFound &&
                   link->getStreamValue(2, 40, 1, 0, 6, &v) != aErrNotFound &&
                   link->getStreamValue(2, 40, 2, 0, 0, &v) != aErrNotFound;
        },
        3000));
    Link::StreamStatusEntry entries[8];
    size_t count = 0;
    ASSERT_EQ(link->getStreamStatus(2, 40, 0xFF, 0xFF, 0xFF, entries, 8, &count), aErrNone);
    // Collected in a set because the order of the entries is not part of the check.
    std::set<uint64_t> keys;
    for (size_t i = 0; i < count; ++i) keys.insert(entries[i].key);
    EXPECT_EQ(keys, (std::set<uint64_t>{Link::createStreamKey(2, 40, 1, 0, 5),
                                        Link::createStreamKey(2, 40, 1, 0, 6),
                                        Link::createStreamKey(2, 40, 2, 0, 0)}))
        << "every subindex, and never the wildcard registration itself";

    ASSERT_EQ(link->getStreamStatus(2, 40, 1, 0, 6, entries, 8, &count), aErrNone);
    // Must hold before entries[0] is read, or the checks below could look at an entry left over
    // from the previous call.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(2, 40, 1, 0, 6));
    // The counter may have moved on since the first sample, so only a lower bound is certain.
    EXPECT_GE(entries[0].value, 200u) << "a counter starting at 200";

    // Three streams match but there is room for two: the call reports the shortage and still
    // counts the two entries that fit.
    EXPECT_EQ(link->getStreamStatus(2, 40, 0xFF, 0xFF, 0xFF, entries, 2, &count), aErrSize);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(link->getStreamStatus(2, 40, 0xFF, 0xFF, 0xFF, nullptr, 2, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(2, 40, 0xFF, 0xFF, 0xFF, entries, 0, &count), aErrParam);

    // Streams end with the connection.
    EXPECT_EQ(module->disconnect(), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(link->getStreamStatus(2, 40, 0xFF, 0xFF, 0xFF, entries, 8, &count), aErrConnection);
}

TEST_F(LinkStreams, CallbacksRunOnTheWorkerInArrivalOrder) {
    config.streamInterval = tsim::Millis(5);
    startModule();
    sim->device->withModule(2, [](tsim::SimModule& m) {
        m.addStreamSource({40, 1, 0, 4, false, 0, 1000});
    });
    Record record;
    ASSERT_EQ(link->registerStreamCallback(2, 40, 1, 0, true, sRecord, &record), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return record.size() >= 40; }, 10000));
    // Removal must not return while a callback could still run, because record is a local that the
    // callback writes to. The size taken next is compared again at the end.
    ASSERT_EQ(link->registerStreamCallback(2, 40, 1, 0, false, nullptr, nullptr), aErrNone);
    const size_t after = record.size();

    // Held for the rest of the test, so the code below uses values.size() and not record.size(),
    // which would lock again.
    std::lock_guard<std::mutex> g(record.m);
    EXPECT_EQ(record.threads.size(), 1u) << "one worker";
    EXPECT_EQ(record.threads.count(std::this_thread::get_id()), 0u) << "never the caller's thread";
    // Compares neighbours only, so a first recorded value other than 1000 is no failure, while a
    // lost, repeated or swapped sample is.
    for (size_t i = 1; i < record.values.size(); ++i)
        ASSERT_EQ(record.values[i], record.values[i - 1] + 1)
            << "the module's counter, in order, at " << i;
    EXPECT_EQ(record.values.size(), after) << "no callback after the removal returned";
}

// A callback that disables its own stream, and reads the table, on the
// worker: neither may wait for the worker or deadlock with the reading
// thread.
struct SelfDisabling {
    Link* link = nullptr;
    // Atomic because the worker writes these results while the test thread polls them.
    std::atomic<int> calls{0};
    // -1 means the disable has not returned yet; the test waits for it to change.
    std::atomic<int> disableResult{-1};
};

uint8_t sDisableSelf(const aPacket* packet, void* reference) {
    SelfDisabling* s = static_cast<SelfDisabling*>(reference);
    uint32_t value = 0;
    s->link->getStreamValue(2, 40, 1, 0, 0, &value);
    // The old count is compared, so the third call (0, 1, 2) does the disabling, and no other call
    // can do it again.
    if (s->calls++ == 2) s->disableResult = s->link->enableStream(2, 40, 1, 0, false);
    return 0;
}

TEST_F(LinkStreams, ACallbackMayDisableItsOwnStream) {
    config.streamInterval = tsim::Millis(5);
    startModule();
    sim->device->withModule(2, [](tsim::SimModule& m) {
        m.addStreamSource({40, 1, 0, 4, false, 0, 1});
    });
    SelfDisabling s;
    s.link = link;
    ASSERT_EQ(link->registerStreamCallback(2, 40, 1, 0, true, sDisableSelf, &s), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return s.disableResult != -1; }, 10000));
    EXPECT_EQ(s.disableResult, aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

    // Registering again from here works and callbacks resume.
    Record record;
    ASSERT_EQ(link->registerStreamCallback(2, 40, 1, 0, true, sRecord, &record), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return record.size() >= 3; }, 3000));
    // Three samples reached the new callback meanwhile, time enough for a leftover registration to
    // have raised the count above 3.
    EXPECT_EQ(s.calls, 3) << "the disabled callback ran no more";
}

TEST_F(LinkStreams, RegistrationFromSeveralThreadsWhileStreamingFast) {
    config.streamInterval = tsim::Millis(1);
    startModule();
    sim->device->withModule(2, [](tsim::SimModule& m) {
        for (uint8_t option = 1; option <= 4; ++option)
            m.addStreamSource({40, option, 0, 4, false, 0, 0});
    });
    // The threads report through a flag, since an ASSERT inside a lambda would leave only that
    // lambda and not the test.
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    Record records[4];
    for (uint8_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own option and its own Record, so the threads contend for the
            // link's shared state and not for one stream. Thread 0 uses option 1.
            const uint8_t option = static_cast<uint8_t>(t + 1);
            for (int round = 0; round < 15; ++round) {
                if (link->registerStreamCallback(2, 40, option, 0, true, sRecord, &records[t]) !=
                    aErrNone)
                    failed = true;
                // The first registration stays until a sample came through,
                // so that callbacks surely run while the others churn, however
                // slow the machine is.
                if (round == 0 && !waitUntil([&] { return records[t].size() > 0; }, 5000))
                    failed = true;
                if (link->registerStreamCallback(2, 40, option, 0, false, nullptr, nullptr) !=
                    aErrNone)
                    failed = true;
            }
        });
    // Reads status and values during all the registering and removing. Results are ignored, as a
    // stream may or may not exist at that moment; the point is the concurrent access.
    std::thread reader([&] {
        Link::StreamStatusEntry entries[16];
        while (!done) {
            size_t count = 0;
            uint32_t value = 0;
            link->getStreamStatus(2, 0xFF, 0xFF, 0xFF, 0xFF, entries, 16, &count);
            link->getStreamValue(2, 40, 1, 0, 0, &value);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the registering threads have ended, so the reader overlaps their whole run.
    // It must be joined before the locals it refers to go away.
    done = true;
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(link->filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    uint8_t streaming = 7;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

}  // namespace
