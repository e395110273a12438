// The packet server's bookkeeping without sockets: which frames are taken,
// who waits for which request, subscriptions, and pooled writes with their
// life counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aServerBroker.h"
#include "aUEI.h"

using aserver::Broker;
using aserver::Verdict;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes sFrame(uint8_t address, const Bytes& data) {
    // Built byte by byte: GCC 12 at -O2 takes an insert into the two-byte head
    // for an out-of-bounds copy (-Warray-bounds).
    Bytes f;
    f.reserve(data.size() + 2);
    f.push_back(address);
    f.push_back(uint8_t(data.size()));
    for (uint8_t byte : data) f.push_back(byte);
    return f;
}

aserver::Outcome sTake(Broker& b, const std::string& client, const Bytes& frame) {
    return b.takeClientFrame(client, frame.data(), frame.size());
}

// Chunk `seq` of a byte-array set (system option 31) to module 2.
Bytes sChunk(uint8_t seq, bool more) {
    Bytes data = {3, 0x80 | 31, 0x20};
    data.resize(more ? 27 : 10, 0x41);
    data.push_back(uint8_t(seq | (more ? ueiBYTES_CONTINUE : 0)));
    return sFrame(2, data);
}

}  // namespace

TEST(ServerBroker, ClientFramesAreTakenOnlyWhole) {
    Bytes longest = sFrame(2, Bytes(28, 23));
    Bytes tooLong = longest;
    tooLong.push_back(0);
    struct Case {
        const char* name;
        Bytes frame;
        Verdict want;
    } cases[] = {
        {"empty packet", {2, 0}, Verdict::Forwarded},
        {"longest packet", longest, Verdict::Forwarded},
        {"bytes after the packet are ignored", {2, 1, 23, 0xEE}, Verdict::Forwarded},
        {"one byte", {2}, Verdict::Dropped},
        {"31 bytes", tooLong, Verdict::Dropped},
        {"length above 28", {2, 29, 23}, Verdict::Dropped},
        {"length past the frame", {2, 3, 23, 1}, Verdict::Dropped},
        {"force route", {0xAF, 1, 0}, Verdict::Blocked},
        {"other link control to 0xAF", {0xAF, 2, 0, 0}, Verdict::Forwarded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Broker b;
        auto out = sTake(b, "a", c.frame);
        EXPECT_EQ(out.verdict, c.want);
        EXPECT_EQ(out.forwards.size(), c.want == Verdict::Forwarded ? 1u : 0u);
        if (c.want == Verdict::Forwarded) {
            // What goes on is the frame's packet, nothing more.
            EXPECT_EQ(out.forwards[0].packet.address, c.frame[0]);
            EXPECT_EQ(out.forwards[0].packet.dataSize, c.frame[1]);
        }
        // 0xAF packets never have a waiter.
        EXPECT_EQ(b.waiting(), c.want == Verdict::Forwarded && c.frame[0] != 0xAF ? 1u : 0u);
    }
}

TEST(ServerBroker, RepliesFindTheirClientUntilServedOrFlushed) {
    Broker b;
    const uint32_t r1 = sTake(b, "a", {2, 1, 23}).forwards.at(0).request;
    const uint32_t r2 = sTake(b, "b", {2, 1, 23}).forwards.at(0).request;
    const uint32_t r3 = sTake(b, "a", {2, 1, 23}).forwards.at(0).request;
    ASSERT_NE(r1, 0u);
    EXPECT_NE(r1, r2);
    ASSERT_NE(b.waiterOf(r2), nullptr);
    EXPECT_EQ(*b.waiterOf(r2), "b");
    // Served in order: finishing r2 also forgets r1, which got no answer.
    b.finish(r2);
    EXPECT_EQ(b.waiterOf(r1), nullptr);
    EXPECT_EQ(b.waiterOf(r2), nullptr);
    ASSERT_NE(b.waiterOf(r3), nullptr);
    b.flush();
    EXPECT_EQ(b.waiterOf(r3), nullptr);
    EXPECT_EQ(b.waiting(), 0u);
}

TEST(ServerBroker, StreamEnableSubscribesOnceAndStillGoesToTheModule) {
    Broker b;
    const Bytes enable = sFrame(2, {0x5D, 0x81, 0x20, 2, 3, 4, 0});
    auto first = sTake(b, "a", enable);
    auto again = sTake(b, "a", enable);
    sTake(b, "b", enable);
    EXPECT_TRUE(first.subscribed);
    EXPECT_FALSE(again.subscribed);
    EXPECT_EQ(again.verdict, Verdict::Forwarded);
    EXPECT_EQ(b.subscribers(), (std::vector<std::string>{"a", "b"}));
    // Another stream request (disable, 0x82) subscribes nobody.
    Broker other;
    EXPECT_FALSE(sTake(other, "c", sFrame(2, {0x5D, 0x82, 0x20, 2, 3, 4, 0})).subscribed);
}

TEST(ServerBroker, APooledWriteGoesOnWholeWithOneWaiter) {
    Broker b;
    EXPECT_EQ(sTake(b, "a", sChunk(0, true)).verdict, Verdict::Pooled);
    // Another client is served meanwhile.
    EXPECT_EQ(sTake(b, "b", {2, 1, 23}).verdict, Verdict::Forwarded);
    EXPECT_EQ(sTake(b, "a", sChunk(1, true)).verdict, Verdict::Pooled);
    auto out = sTake(b, "a", sChunk(2, false));
    ASSERT_EQ(out.verdict, Verdict::Forwarded);
    ASSERT_EQ(out.forwards.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(aUEI_getBytesSequence(&out.forwards[i].packet), i);
    // Only the last chunk is answered by the module.
    EXPECT_EQ(out.forwards[0].request, 0u);
    EXPECT_EQ(out.forwards[1].request, 0u);
    ASSERT_NE(out.forwards[2].request, 0u);
    EXPECT_EQ(*b.waiterOf(out.forwards[2].request), "a");
    EXPECT_EQ(b.pools(), 0u);
}

TEST(ServerBroker, AChunkOutOfSequenceIsDroppedAndTheStalePoolEndsByItsLife) {
    Broker b;
    EXPECT_EQ(sTake(b, "a", sChunk(0, true)).verdict, Verdict::Pooled);
    auto wrong = sTake(b, "a", sChunk(2, false));
    EXPECT_EQ(wrong.verdict, Verdict::Pooled) << "taken and dropped";
    EXPECT_TRUE(wrong.forwards.empty());
    ASSERT_EQ(b.pools(), 1u);
    // 2000 later UEI packets (the wrong chunk was the first) leave the pool
    // alive...
    const Bytes get = sFrame(2, {3, 0x48, 0x20});
    for (int i = 1; i < aSERVER_POOL_LIFE; ++i) sTake(b, "b", get);
    EXPECT_EQ(b.pools(), 1u);
    // ... the 2001st ends it, and its chunks never went anywhere.
    sTake(b, "b", get);
    EXPECT_EQ(b.pools(), 0u);
    // A last chunk without its pool is then an ordinary packet.
    auto late = sTake(b, "a", sChunk(1, false));
    EXPECT_EQ(late.verdict, Verdict::Forwarded);
    EXPECT_EQ(late.forwards.size(), 1u);
}

TEST(ServerBroker, APoolThatCouldNeverBeDeliveredWholeIsDropped) {
    Broker b;
    uint8_t seq = 0;
    sTake(b, "a", sChunk(seq, true));
    for (int i = 1; i < 1000; ++i) sTake(b, "a", sChunk(uint8_t(++seq & 0x7F), true));
    EXPECT_EQ(b.pools(), 0u);
}
