// The simulated module's link control, entities, queries, stores, factory
// data, router and streams, driven through a plain TCP socket.
#include <gtest/gtest.h>

#include <atomic>

#include "SimFaults.h"
#include "aError.h"
#include "sim_module_fixture.h"
#include "tests_support.h"

using namespace simtest;
using tsim::kRouteAddress;
using tsim::kSyncAddress;

namespace {

// Drives a simulated module over TCP with raw packets and compares the replies byte by byte; the
// last two tests check the fault parser and the fault plan without a module. A test fills in
// config first, then calls start(), and then talks through host. ask() sends one request and hands
// back its reply, while send() followed by next(), until() or fence() is used where replies are
// absent, several or mixed with other packets. Some results are read from the module itself,
// through device->status() or withModule().
Bytes sBytes(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The chunks of a byte-array set: [3, 0x80|option, 0x20, up to 24 bytes, trailer].
std::vector<Bytes> sSetChunks(uint8_t command, uint8_t option, const Bytes& value) {
    // The do loop gives an empty value one chunk too: the header and a trailer of 0. For 30 bytes
    // the first chunk has 24 of them and trailer 0x80, the second has 6 and trailer 0x01.
    std::vector<Bytes> out;
    size_t offset = 0;
    uint8_t seq = 0;
    do {
        size_t n = std::min<size_t>(24, value.size() - offset);
        Bytes c = {command, static_cast<uint8_t>(0x80 | option), 0x20};
        c.insert(c.end(), value.begin() + offset, value.begin() + offset + n);
        offset += n;
        // By now offset has moved past this chunk, so 0x80 (more to come) is set on all but the
        // last; the low bits count the chunks from 0.
        c.push_back(static_cast<uint8_t>(seq++ | (offset < value.size() ? 0x80 : 0)));
        out.push_back(c);
    } while (offset < value.size());
    return out;
}

}  // namespace

class SimLink : public SimFixture {};

class SimLinkAddress : public SimFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SimLinkAddress, SyncIsAnsweredFromTheModuleAddressWhateverTheRouting) {
    const uint8_t address = GetParam();
    config.module.address = address;
    start();
    // Routing off comes second and must not silence sync, unlike the ordinary replies in the next
    // test. Two syncs are sent so that each is seen to get its own reply.
    for (uint8_t routing : {1, 0}) {
        SCOPED_TRACE(routing);
        host->send(kRouteAddress, {routing});
        host->send(kSyncAddress, {});
        host->send(kSyncAddress, {});
        for (int i = 0; i < 2; ++i) {
            auto p = host->next();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, address);
            EXPECT_TRUE(p->data.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, SimLinkAddress, ::testing::Values(2, 4, 0x7E));

TEST_F(SimLink, RoutingOffWithholdsRepliesUntilSwitchedOnAgain) {
    start();
    host->send(kRouteAddress, {0});
    // The request reads option 8 of command 3: 0x40 marks a get, and the low bits of 0x20 are the
    // index, here 0. The reply repeats the option without the get bit, then the index, then the
    // value 13.
    host->send(2, {3, 0x48, 0x20});
    EXPECT_TRUE(host->fence(2).empty()) << "a reply left while routing was off";
    host->send(kRouteAddress, {1});
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 0x08, 0x00, 13}));
}

// One host at a time: a second one is turned away while the first stays,
// but a host that closes and connects again at once (as a link does between
// two sessions) is served, even when the end of its old connection sits
// behind bytes the device has not read yet, or arrives after the new one.
TEST_F(SimLink, OneHostAtATimeAndAHostThatReconnectsAtOnceIsServed) {
    start();
    TcpHost second(server->tcpPort());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.waitClosed(2000)) << "a second host was let in beside the first";
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 0x08, 0x00, 13}));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        host->sendRaw(Bytes(12000, 0));  // skipped by the device, a byte at a time
        // The old socket is closed before connect() opens the new one, so its end can still wait
        // behind the unread bytes when the newcomer arrives.
        host.reset();
        connect();
        ASSERT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 0x08, 0x00, 13}));
    }
    // The old connection's end may even reach the device after the new
    // connection: the newcomer is kept a moment before it is turned away.
    std::atomic<bool> waiting{false};
    device->setTrace([&](const std::string& line) {
        if (line.find("beside the first") != std::string::npos) waiting = true;
    });
    // Connects while the old host is still open. The old connection is closed only by the move
    // assignment below, once the trace has shown the newcomer waiting; closing it earlier would
    // test the plain reconnect again.
    auto next = std::make_unique<TcpHost>(server->tcpPort());
    ASSERT_TRUE(next->ok());
    ASSERT_TRUE(testing_support::waitUntil([&] { return waiting.load(); }, 5000))
        << "the device did not keep the newcomer waiting";
    host = std::move(next);
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 0x08, 0x00, 13}));
    device->setTrace(nullptr);
}

TEST_F(SimLink, PacketsForAbsentModulesAndGarbageAreIgnored) {
    start();
    host->send(6, {3, 0x48, 0x20});  // nobody at 6
    host->sendRaw({0x00, 0x00});     // zero address: out of step
    host->send(2, {});               // nothing to do
    // None of the three may draw a reply, and the request after them shows that the device found
    // its place in the stream again.
    EXPECT_TRUE(host->fence(2).empty());
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 0x08, 0x00, 13}));
}

TEST_F(SimLink, HeartbeatsGoOutAtTheIntervalAndTheirAnswersAreJudged) {
    config.module.heartbeatInterval = 1;
    start();
    host->answerHeartbeats = false;
    // answer the first correctly, the second wrongly, leave the third alone
    uint8_t first = 0;
    for (int i = 0; i < 4; ++i) {
        auto p = host->next(3000, true);
        // the fences below leave their answers in between
        ASSERT_TRUE(p);
        ASSERT_EQ(p->address, 2);
        ASSERT_EQ(p->data.size(), 2u);
        ASSERT_EQ(p->data[0], 0);
        if (i == 0) first = p->data[1];
        EXPECT_EQ(p->data[1], static_cast<uint8_t>(first + i)) << "heartbeat values count up";
        // The right answer is the received value plus 2, so plus 1 counts as answered but wrong.
        // Both sums are cut to a byte and wrap after 255.
        if (i == 0) host->send(2, {0, static_cast<uint8_t>(p->data[1] + 2)});
        if (i == 1) host->send(2, {0, static_cast<uint8_t>(p->data[1] + 1)});
        if (i < 2) {
            // The fence makes sure the device has taken in the answer before the next heartbeat is
            // read.
            ASSERT_TRUE(host->fence(2).empty());
        }
    }
    tsim::HeartbeatStats st = device->heartbeats();
    // Lower bounds, because more heartbeats may go out before the statistics are read; the two
    // answers are counted exactly.
    EXPECT_GE(st.sent, 4u);
    EXPECT_EQ(st.answeredOk, 1u);
    EXPECT_EQ(st.answeredWrong, 1u);
    EXPECT_GE(st.unanswered, 1u);
    ASSERT_GE(st.recent.size(), 3u);
    EXPECT_TRUE(st.recent[0].answered && st.recent[0].correct);
    EXPECT_TRUE(st.recent[1].answered && !st.recent[1].correct);
    EXPECT_FALSE(st.recent[2].answered);
}

TEST_F(SimLink, HeartbeatIntervalIsSystemOption3) {
    start();
    // The interval starts at 0. Setting it to 1 with 0x83 (0x80 for a set, plus option 3) is
    // acknowledged with both upper bits, 0xC3, and heartbeats begin without a restart.
    EXPECT_EQ(ask({3, 0x43, 0x20}), (Bytes{3, 3, 0, 0}));
    EXPECT_EQ(ask({3, 0x83, 0x20, 1}), (Bytes{3, 0xC3, 0}));
    auto beat = host->next(3000, true);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->data.size(), 2u);
    EXPECT_EQ(beat->data[0], 0);
}

TEST_F(SimLink, NoHeartbeatFaultWithholdsBeatsFromTheChosenOneOn) {
    config.module.heartbeatInterval = 1;
    tsim::Fault f;
    std::string why;
    // The fault covers the second heartbeat and all later ones; the first gets through and is the
    // one awaited below.
    ASSERT_TRUE(tsim::parseFault("no-heartbeat@2+", &f, &why)) << why;
    config.faults.push_back(f);
    start();
    auto beat = host->next(3000, true);
    ASSERT_TRUE(beat);
    // wait, bounded, until the device has withheld two more
    for (int i = 0; i < 300 && device->heartbeats().suppressed < 2; ++i) host->next(10, true);
    tsim::HeartbeatStats st = device->heartbeats();
    EXPECT_EQ(st.sent, 1u);
    EXPECT_GE(st.suppressed, 2u);
    EXPECT_TRUE(host->fence(2).empty()) << "a withheld heartbeat reached the host";
}

class SimSystem : public SimFixture {};

TEST_F(SimSystem, GetsReturnTheModuleIdentity) {
    config.module.serial = 0x40F5849A;
    config.module.model = 13;
    config.module.build = 1234;
    config.module.protocolFeatures = 0x80000000;
    start();
    struct Case {
        uint8_t option;
        Bytes value;
    } cases[] = {
        {1, {2}},                        // module address
        {2, {2}},                        // router: itself
        {7, {0x2A, 0x00, 0x00, 0x04}},   // 2.10.4, legacy layout
        {8, {13}},                       // model
        {9, {0x40, 0xF5, 0x84, 0x9A}},   // serial number
        {43, {0x00, 0x00, 0x04, 0xD2}},  // build
        {45, {0x80, 0x00, 0x00, 0x00}},  // protocol features
        {12, {0x00, 0x4C, 0x4B, 0x40}},  // input voltage, microvolts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.option));
        Bytes want = {3, c.option, 0};
        want.insert(want.end(), c.value.begin(), c.value.end());
        EXPECT_EQ(ask({3, static_cast<uint8_t>(0x40 | c.option), 0x20}), want);
    }
}

TEST_F(SimSystem, SetsAreAcknowledgedAndReadBack) {
    start();
    // A set is answered with 0xC0 plus the option and no value, so the stored value is checked
    // with a get of its own.
    EXPECT_EQ(ask({3, 0x84, 0x20, 7}), (Bytes{3, 0xC4, 0}));
    EXPECT_EQ(ask({3, 0x44, 0x20}), (Bytes{3, 4, 0, 7}));
    EXPECT_EQ(ask({3, 0xA2, 0x20, 0x00, 0x01, 0x86, 0xA1}),
              (Bytes{3, 0xE2, 0}));  // 34: power limit max
    EXPECT_EQ(ask({3, 0x62, 0x20}), (Bytes{3, 34, 0, 0x00, 0x01, 0x86, 0xA1}));
    EXPECT_EQ(ask({3, 0x94, 0x20, 1}), (Bytes{3, 0xD4, 0}));  // 20: routeToMe
    // Option 20 can be set but not read, so the module's status is asked and not the protocol.
    EXPECT_TRUE(device->status(2).routeToMe);
    EXPECT_EQ(ask({3, 0x8A, 0x20}), (Bytes{3, 0xCA, 0}));  // 10: save (a call)
}

TEST_F(SimSystem, ErrorRepliesCarryTheCodeAfterTheErrorBit) {
    start();
    // An error reply has 0x80 added to the index byte, so index 1 gives 0x81, followed by the
    // code. A refused get repeats the plain option, a refused set has 0xC0 on it; a request with
    // both bits is answered like a get. Option 4 takes one byte and option 34 takes four, which is
    // what the length cases break.
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unknown option", {3, 0x45, 0x20}, {3, 5, 0x80, aErrInvalidOption}},
        {"unknown option set", {3, 0xBF, 0x20, 1}, {3, 0xFF, 0x80, aErrInvalidOption}},
        {"get of a set-only option", {3, 0x54, 0x20}, {3, 20, 0x80, aErrPermission}},
        {"set of a read-only option", {3, 0x88, 0x20, 1}, {3, 0xC8, 0x80, aErrPermission}},
        {"second system entity", {3, 0x48, 0x21}, {3, 8, 0x81, aErrIndexRange}},
        {"value too long", {3, 0x84, 0x20, 1, 2}, {3, 0xC4, 0x80, aErrSize}},
        {"value missing", {3, 0xA2, 0x20, 1}, {3, 0xE2, 0x80, aErrShortCommand}},
        {"get and set at once", {3, 0xC8, 0x20}, {3, 8, 0x80, aErrParam}},
        {"routeToMe beyond 1", {3, 0x94, 0x20, 2}, {3, 0xD4, 0x80, aErrRange}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.request), c.reply);
    }
}

TEST_F(SimSystem, NameTravelsInChunksBothWays) {
    start();
    const Bytes name = sBytes(30, 'A');
    auto chunks = sSetChunks(3, 32, name);
    ASSERT_EQ(chunks.size(), 2u);
    // The first chunk says more will follow and gets no reply, so it goes out with send(); ask()
    // is for the last chunk, which is acknowledged.
    host->send(2, chunks[0]);
    EXPECT_EQ(ask(chunks[1]), (Bytes{3, 0xE0, 0}));
    EXPECT_EQ(device->status(2).name, std::string(name.begin(), name.end()));

    host->send(2, {3, 0x60, 0x20});
    auto first = host->next();
    auto second = host->next();
    ASSERT_TRUE(first && second);
    // A full packet is 3 header bytes, 24 of the value and 1 trailer, 28 in all; the remaining 6
    // bytes make 10.
    ASSERT_EQ(first->data.size(), 28u);
    EXPECT_EQ(first->data.back(), 0x80);
    ASSERT_EQ(second->data.size(), 10u);
    EXPECT_EQ(second->data.back(), 0x01);
    Bytes got(first->data.begin() + 3, first->data.end() - 1);
    got.insert(got.end(), second->data.begin() + 3, second->data.end() - 1);
    EXPECT_EQ(got, name);

    // empty: one packet, trailer 0
    EXPECT_EQ(ask({3, 0xA0, 0x20, 0x00}), (Bytes{3, 0xE0, 0}));
    EXPECT_EQ(ask({3, 0x60, 0x20}), (Bytes{3, 32, 0, 0}));
}

TEST_F(SimSystem, ByteArrayFaultsAreRefused) {
    start();
    // 33 bytes go in two chunks, 24 and 9, and are refused only once the last has arrived; 30
    // bytes are accepted in the test before.
    auto tooLong = sSetChunks(3, 32, sBytes(33, 'a'));
    host->send(2, tooLong[0]);
    EXPECT_EQ(ask(tooLong[1]), (Bytes{3, 0xE0, 0x80, aErrSize}));
    // a chunk out of sequence
    auto chunks = sSetChunks(3, 32, sBytes(30, 'a'));
    Bytes skipped = chunks[1];
    skipped.back() = 0x02;
    host->send(2, chunks[0]);
    EXPECT_EQ(ask(skipped), (Bytes{3, 0xE0, 0x80, aErrPacket}));
    // power configuration: whole 32-bit words only
    auto odd = sSetChunks(3, 31, sBytes(10, 1));
    EXPECT_EQ(ask(odd[0]), (Bytes{3, 0xDF, 0x80, aErrSize}));
    EXPECT_EQ(ask({3, 0x5F, 0x20}), (Bytes{3, 31, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST_F(SimSystem, StoreEntitySavesLoadsAndResetsSystemSettings) {
    start();
    const Bytes system = {0x00, 0x00, 0x03, 0x00};  // command 3, index 0
    // Sends a set to command 92. The steps below tell the options apart: 5 is stored with option
    // 0, changed to 9, brought back as 5 with option 2, and turned to 0 with option 1.
    auto store = [&](uint8_t option, const Bytes& value) {
        Bytes r = {92, static_cast<uint8_t>(0x80 | option), 0x20};
        r.insert(r.end(), value.begin(), value.end());
        return ask(r);
    };
    ask({3, 0x84, 0x20, 5});
    EXPECT_EQ(store(0, system), (Bytes{92, 0xC0, 0}));
    ask({3, 0x84, 0x20, 9});
    EXPECT_EQ(store(2, system), (Bytes{92, 0xC2, 0}));
    EXPECT_EQ(ask({3, 0x44, 0x20}), (Bytes{3, 4, 0, 5}));
    EXPECT_EQ(store(1, system), (Bytes{92, 0xC1, 0}));
    EXPECT_EQ(ask({3, 0x44, 0x20}), (Bytes{3, 4, 0, 0}));
    EXPECT_EQ(store(0, {0x00, 0x00, 0x08, 0x00}), (Bytes{92, 0xC0, 0x80, aErrInvalidEntity}));
    EXPECT_EQ(store(3, system), (Bytes{92, 0xC3, 0x80, aErrInvalidOption}));
}

TEST_F(SimSystem, QueriesAndEcho) {
    start();
    EXPECT_EQ(ask({73, 255}), (Bytes{73, 255, 0, 0, 0x04, 0xD2}));
    // In the requests starting 73, 1 the last byte asks about a get (0x40) or a set (0x80), and
    // the reply puts a result code in its place. A refusal here is an ordinary answer, without the
    // error bit.
    struct Case {
        Bytes request;
        Bytes reply;
    } cases[] = {
        {{73, 1, 3, 8, 0, 0x40}, {73, 1, 3, 8, 0, aErrNone}},
        {{73, 1, 3, 8, 0, 0x80}, {73, 1, 3, 8, 0, aErrPermission}},
        {{73, 1, 3, 5, 0, 0x40}, {73, 1, 3, 5, 0, aErrInvalidOption}},
        {{73, 1, 3, 8, 1, 0x40}, {73, 1, 3, 8, 1, aErrIndexRange}},
        {{73, 1, 99, 1, 0, 0x40}, {73, 1, 99, 1, 0, aErrInvalidEntity}},
        {{73, 1, 95, 10, 0, 0x80},
         {73, 1, 95, 10, 0, aErrInvalidOption}},  // only the loader has it
        {{73, 4, 3}, {73, 4, 3, 1}},
        {{73, 4, 8}, {73, 4, 8, 1}},
        {{73, 4, 50}, {73, 4, 50, 0}},
        {{73, 5, 3, 0}, {73, 5, 3, 0, 0}},
        {{73, 6, 8, 0}, {73, 6, 8, 0, 0}},
        {{23, 1, 2, 3, 0xFF}, {23, 1, 2, 3, 0xFF}},
        {{23}, {23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.request));
        EXPECT_EQ(ask(c.request), c.reply);
    }
}

class SimStores : public SimFixture {};

TEST_F(SimStores, SlotWriteReadAndLimits) {
    start();
    EXPECT_EQ(ask({4, 1, 0, 3}), (Bytes{4, 1, 0, 3, 0x10, 0x00}));  // capacity 4096
    EXPECT_EQ(ask({4, 2, 0, 3}), (Bytes{4, 2, 0, 3, 0, 0}));
    // Opening returns a handle in byte 4; writes, reads and the close name it in place of store
    // and slot.
    Bytes open = ask({4, 4, 0, 3});
    ASSERT_EQ(open.size(), 5u);
    const uint8_t h = open[4];
    const Bytes content = sBytes(60, 0xF0);
    // 60 bytes go out as 25, 25 and 10. The device answers each write with the sum of its bytes
    // modulo 256, which is worked out here as well.
    for (size_t at = 0; at < content.size(); at += 25) {
        Bytes piece(content.begin() + at,
                    content.begin() + std::min<size_t>(at + 25, content.size()));
        uint8_t sum = 0;
        for (uint8_t b : piece) sum = static_cast<uint8_t>(sum + b);
        Bytes req = {4, 7, h};
        req.insert(req.end(), piece.begin(), piece.end());
        EXPECT_EQ(ask(req), (Bytes{4, 7, h, sum}));
    }
    EXPECT_EQ(ask({4, 8, h}), (Bytes{4, 8, h, 0}));
    EXPECT_EQ(ask({4, 2, 0, 3}), (Bytes{4, 2, 0, 3, 0, 60}));

    Bytes read = ask({4, 3, 0, 3});
    ASSERT_EQ(read.size(), 5u);
    const uint8_t r = read[4];
    Bytes got;
    // Three reads have to bring back all 60 bytes, since the fourth must report the end of the
    // slot. That error reply has 0x80 added to the operation.
    for (int i = 0; i < 3; ++i) {
        Bytes rep = ask({4, 6, r});
        ASSERT_GT(rep.size(), 3u);
        got.insert(got.end(), rep.begin() + 3, rep.end());
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(ask({4, 6, r}), (Bytes{4, 0x86, r, aErrEOF}));
    EXPECT_EQ(ask({4, 7, r, 1}), (Bytes{4, 0x87, r, aErrMode}));
    EXPECT_EQ(ask({4, 8, r}), (Bytes{4, 8, r, 0}));
    EXPECT_EQ(device->status(2).present, true);
    device->withModule(2, [&](tsim::SimModule& m) { EXPECT_EQ(m.slot(0, 3), content); });

    EXPECT_EQ(ask({4, 1, 2, 0}), (Bytes{4, 0x81, 2, 0, aErrIndexRange}));
    EXPECT_EQ(ask({4, 2, 0, 12}), (Bytes{4, 0x82, 0, 12, aErrIndexRange}));
    EXPECT_EQ(ask({4, 6, 9}), (Bytes{4, 0x86, 9, aErrParam}));
    EXPECT_EQ(ask({4, 5, 0}), (Bytes{4, 0x85, 0, aErrInvalidOption}));
    // With four slots held open, the fifth open runs out of handles. Getting four also shows that
    // closing r gave its handle back.
    for (uint8_t s = 0; s < 4; ++s) ASSERT_EQ(ask({4, 3, 1, s}).size(), 5u);
    EXPECT_EQ(ask({4, 3, 1, 4}), (Bytes{4, 0x83, 1, 4, aErrResource}));
}

TEST_F(SimStores, FactoryDataReadWriteAndClose) {
    start();
    // index 0 holds the module's identity text
    Bytes first = ask({0x5E, 0x40});
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(std::string(first.begin() + 2, first.end()), "serial=40F5849A model=13");
    // The text is 24 characters, so it fits one reply, and the close has to state that same count
    // in its last two bytes.
    EXPECT_EQ(ask({0x5E, 0x20, 0, static_cast<uint8_t>(first.size() - 2)}), (Bytes{0x5E, 0}));

    // Packets carry at most 26 bytes of data. 60 ends with a short packet of 8, while 52 is
    // exactly two full ones, so reading it back ends with a reply that holds no data at all.
    for (size_t length : {60u, 52u}) {
        SCOPED_TRACE(length);
        const Bytes data = sBytes(length, 1);
        for (size_t at = 0; at < length; at += 26) {
            // 0x10 marks a write and 0x40 the first packet of a transfer: index 3 is sent as 0x53
            // first and as 0x13 afterwards.
            Bytes req = {0x5E, static_cast<uint8_t>(3 | 0x10 | (at == 0 ? 0x40 : 0))};
            req.insert(req.end(), data.begin() + at, data.begin() + std::min(at + 26, length));
            EXPECT_EQ(ask(req), (Bytes{0x5E, 3}));
        }
        EXPECT_EQ(ask({0x5E, 0x20, 0, static_cast<uint8_t>(length)}), (Bytes{0x5E, 3}));
        // read: 28-byte replies continue; a shorter one ends it
        Bytes got;
        Bytes reply = ask({0x5E, 0x43});
        for (int i = 0; i < 10; ++i) {
            ASSERT_GE(reply.size(), 2u);
            got.insert(got.end(), reply.begin() + 2, reply.end());
            if (reply.size() != 28) break;
            reply = ask({0x5E, 0x03});
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(ask({0x5E, 0x20, 0, static_cast<uint8_t>(length)}), (Bytes{0x5E, 3}));
    }
    // a close whose count does not match the data
    EXPECT_EQ(ask({0x5E, 0x55, 1, 2}), (Bytes{0x5E, 5}));
    EXPECT_EQ(ask({0x5E, 0x20, 0, 3}), (Bytes{0x5E, 0x85, aErrSize}));
    EXPECT_EQ(ask({0x5E, 0x20, 0, 2}), (Bytes{0x5E, 0x80, aErrMode}))
        << "nothing open after a failed close";
    device->withModule(2, [](tsim::SimModule& m) { EXPECT_TRUE(m.factoryData(5).empty()); });
}

class SimRouter : public SimFixture {
   protected:
    // The router sits at 6 with modules at 4 and 8 behind it. The module is started here, so tests
    // on this fixture do not call start() themselves and name an address in each ask().
    void SetUp() override {
        tsim::ModuleConfig a;
        a.address = 4;
        a.serial = 0x11111111;
        a.model = 17;
        tsim::ModuleConfig b;
        b.address = 8;
        b.serial = 0x22222222;
        config.behind = {a, b};
        config.module.address = 6;
        start();
    }
};

TEST_F(SimRouter, I2CWriteOfTwoZerosFindsExactlyTheModulesBehind) {
    std::vector<uint8_t> found;
    // The 126 even addresses from 2 to 252 are tried. Byte 4 of the reply is 0 where a module took
    // the write and 0x80 with the I/O error where none did; the router's own address 6 belongs to
    // the second group.
    for (int address = 2; address <= 252; address += 2) {
        Bytes r = ask({8, 0, static_cast<uint8_t>(address), 2, 3, 0, 0}, 6);
        ASSERT_EQ(r.size(), 5u);
        ASSERT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{8, 0, static_cast<uint8_t>(address), 0}));
        if (r[4] == 0) {
            found.push_back(static_cast<uint8_t>(address));
        } else {
            EXPECT_EQ(r[4], 0x80 | aErrIO);
        }
    }
    EXPECT_EQ(found, (std::vector<uint8_t>{4, 8}));
}

TEST_F(SimRouter, I2CReadPullUpAndLimits) {
    // The order matters: the three bytes written to module 4 are what the next line reads. Address
    // 5 is 4 with the read bit set, and asking for 2 bytes returns the first two.
    EXPECT_EQ(ask({8, 0, 4, 3, 0, 0xA, 0xB, 0xC}, 6), (Bytes{8, 0, 4, 0, 0}));
    EXPECT_EQ(ask({8, 0, 5, 2, 0}, 6), (Bytes{8, 0, 5, 2, 0, 0xA, 0xB}));
    EXPECT_EQ(ask({8, 0, 1, 1}, 6), (Bytes{8, 0, 1, 1, 0}));
    EXPECT_EQ(ask({8, 0, 4, 24, 0}, 6), (Bytes{8, 0, 4, 0, 0x80 | aErrSize}));
    EXPECT_EQ(ask({8, 1, 4, 1, 0, 0}, 6), (Bytes{8, 1, 4, 0, 0x80 | aErrIndexRange}));
}

TEST_F(SimRouter, ModulesBehindAnswerFromTheirOwnAddressOverTheRoutersLink) {
    EXPECT_EQ(ask({3, 0x49, 0x20}, 4), (Bytes{3, 9, 0, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(ask({3, 0x49, 0x20}, 8), (Bytes{3, 9, 0, 0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(ask({3, 0x48, 0x20}, 4), (Bytes{3, 8, 0, 17}));
    EXPECT_EQ(ask({3, 0x42, 0x20}, 4), (Bytes{3, 2, 0, 6})) << "router of a module behind";
    EXPECT_EQ(ask({3, 0x41, 0x20}, 6), (Bytes{3, 1, 0, 6}));
    EXPECT_EQ(ask({3, 0x94, 0x20, 1}, 6), (Bytes{3, 0xD4, 0}));
    EXPECT_TRUE(device->status(6).routeToMe);
    // the router answers link control, not the modules behind it
    host->send(kSyncAddress, {});
    auto sync = host->next();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->address, 6);
}

class SimStreams : public SimFixture {};

TEST_F(SimStreams, EnabledValuesArriveAsTimestampedSamplesOfTheirType) {
    start();
    device->withModule(2, [](tsim::SimModule& m) {
        // The fourth number is the value's size in bytes, the fifth and sixth say whether there is
        // a subindex and which, and the last is the starting value.
        m.addStreamSource({40, 1, 0, 2, false, 0, 100});  // 16-bit
        m.addStreamSource({40, 2, 0, 2, true, 5, 7});     // 16-bit with subindex
        m.addStreamSource({40, 3, 0, 1, true, 6, 1});
        m.addStreamSource({40, 4, 0, 4, true, 7, 9});
    });
    // every option of entity 40, and LED (3/4) of the system entity
    EXPECT_EQ(ask({93, 0x81, 0x20, 2, 40, 0xFF, 0xFF}), (Bytes{93, 0xC1, 0}));
    EXPECT_EQ(ask({93, 0x81, 0x20, 2, 3, 4, 0}), (Bytes{93, 0xC1, 0}));
    EXPECT_EQ(ask({93, 0x41, 0x20}), (Bytes{93, 1, 0, 1}));

    // The lengths add up from 3 header bytes, 1 type, 1 subindex if present, 8 timestamp, the
    // value and 1 trailer: 3+1+8+2+1 is 15 for {40, 1}, and 3+1+1+8+4+1 is 18 for {40, 4}.
    struct Want {
        uint8_t command, option, type, length;
    } wants[] = {{40, 1, 2, 15}, {40, 2, 6, 16}, {40, 3, 5, 15}, {40, 4, 7, 18}, {3, 4, 1, 14}};
    std::map<std::pair<uint8_t, uint8_t>, std::vector<tsim::SimPacket>> seen;
    // True once each wanted stream has been seen and {40, 1} twice, since two of its samples are
    // compared below.
    auto complete = [&] {
        for (const Want& w : wants)
            if (!seen.count({w.command, w.option})) return false;
        return seen[{40, 1}].size() >= 2;
    };
    for (int i = 0; i < 200 && !complete(); ++i) {
        auto p = host->next();
        ASSERT_TRUE(p);
        if (p->data.size() > 4 && (p->data[2] & 0x40)) seen[{p->data[0], p->data[1]}].push_back(*p);
    }
    for (const Want& w : wants) {
        SCOPED_TRACE(int(w.option));
        auto& list = seen[{w.command, w.option}];
        ASSERT_FALSE(list.empty());
        const Bytes& d = list.front().data;
        EXPECT_EQ(list.front().address, 2);
        EXPECT_EQ(d.size(), w.length);
        EXPECT_EQ(d[1], w.option) << "no get or set bit";
        EXPECT_EQ(d[2], 0x40) << "stream bit, index 0";
        EXPECT_EQ(d[3], w.type);
        EXPECT_EQ(d.back(), 0) << "trailer: sequence 0, no continuation";
    }
    const Bytes& sub = seen[std::make_pair(uint8_t(40), uint8_t(2))].front().data;
    EXPECT_EQ(sub[4], 5) << "subindex";
    // The subindex moves the value back by one byte, to 13 and 14; without it the value is at 12
    // and 13, as in the counter below.
    EXPECT_EQ(sub[13] << 8 | sub[14], 7);
    auto& counter = seen[{40, 1}];
    ASSERT_GE(counter.size(), 2u);
    auto stamp = [](const Bytes& d) {
        uint64_t t = 0;
        // The timestamp is 8 bytes, most significant first, at 4 to 11; this holds only for
        // samples without a subindex.
        for (int i = 4; i < 12; ++i) t = t << 8 | d[i];
        return t;
    };
    EXPECT_GT(stamp(counter[1].data), stamp(counter[0].data));
    EXPECT_EQ((counter[1].data[12] << 8 | counter[1].data[13]) -
                  (counter[0].data[12] << 8 | counter[0].data[13]),
              1);

    // disabling with wildcards covers both keys; nothing streams after the ack
    host->send(2, {93, 0x82, 0x20, 2, 0xFF, 0xFF, 0xFF});
    // Samples sent before the disable took effect may still be on the way, so the wait skips them;
    // after the acknowledgement the fence must bring nothing.
    auto ack =
        host->until([](const tsim::SimPacket& p) { return p.data.size() >= 2 && p.data[0] == 93; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, (Bytes{93, 0xC2, 0}));
    EXPECT_TRUE(host->fence(2).empty());
    EXPECT_EQ(ask({93, 0x41, 0x20}), (Bytes{93, 1, 0, 0}));
    EXPECT_FALSE(device->status(2).streaming);
}

TEST_F(SimStreams, EnableForAnotherModuleOrWithBadLengthIsRefused) {
    start();
    EXPECT_EQ(ask({93, 0x81, 0x20, 4, 3, 4, 0}), (Bytes{93, 0xC1, 0x80, aErrParam}));
    EXPECT_EQ(ask({93, 0x81, 0x20, 2, 3}), (Bytes{93, 0xC1, 0x80, aErrShortCommand}));
    EXPECT_EQ(ask({93, 0x83, 0x20, 2, 3, 4, 0}), (Bytes{93, 0xC3, 0x80, aErrInvalidOption}));
    // None of the three refused requests may have turned streaming on.
    EXPECT_EQ(ask({93, 0x41, 0x20}), (Bytes{93, 1, 0, 0}));
}

TEST(SimFaultSwitches, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        tsim::FaultKind kind;
        tsim::Step step;
        // The span of occurrences the fault applies to: @2-4 gives 2 and 4, @5+ gives 5 and
        // UINT32_MAX, and a plain drop=sum gives 1 and 1.
        uint32_t from, to;
        // A percent of -1 means the text has none. Without a number in the text, arg is -1 for
        // count and 100 for flood.
        int percent, arg;
    } cases[] = {
        {"drop=sum", true, tsim::FaultKind::Drop, tsim::Step::Sum, 1, 1, -1, 0},
        {"drop=data@3", true, tsim::FaultKind::Drop, tsim::Step::Data, 3, 3, -1, 0},
        {"drop=data@2-4", true, tsim::FaultKind::Drop, tsim::Step::Data, 2, 4, -1, 0},
        {"drop=data@5+", true, tsim::FaultKind::Drop, tsim::Step::Data, 5, UINT32_MAX, -1, 0},
        {"drop=system%25", true, tsim::FaultKind::Drop, tsim::Step::System, 1, 1, 25, 0},
        {"delay=prepare@1:250", true, tsim::FaultKind::Delay, tsim::Step::Prepare, 1, 1, -1, 250},
        {"close=write@2", true, tsim::FaultKind::Close, tsim::Step::Write, 2, 2, -1, 0},
        {"count@2", true, tsim::FaultKind::Count, tsim::Step::Data, 2, 2, -1, -1},
        {"count@2:+3", true, tsim::FaultKind::Count, tsim::Step::Data, 2, 2, -1, 3},
        {"sum", true, tsim::FaultKind::Sum, tsim::Step::Sum, 1, 1, -1, 0},
        {"status=write:9", true, tsim::FaultKind::Status, tsim::Step::Write, 1, 1, -1, 9},
        {"silent-load", true, tsim::FaultKind::Drop, tsim::Step::Load, 1, UINT32_MAX, -1, 0},
        {"ignore-sync", true, tsim::FaultKind::Drop, tsim::Step::Sync, 1, UINT32_MAX, -1, 0},
        {"no-heartbeat", true, tsim::FaultKind::NoHeartbeat, tsim::Step::Other, 1, UINT32_MAX, -1,
         0},
        {"corrupt%10", true, tsim::FaultKind::Corrupt, tsim::Step::Other, 1, 1, 10, 0},
        {"flood=data@*", true, tsim::FaultKind::Flood, tsim::Step::Data, 1, UINT32_MAX, -1, 100},
        {"flood=sum:2000", true, tsim::FaultKind::Flood, tsim::Step::Sum, 1, 1, -1, 2000},
        {"flood", false, {}, {}, 0, 0, 0, 0},
        {"flood=data:0", false, {}, {}, 0, 0, 0, 0},
        {"explode", false, {}, {}, 0, 0, 0, 0},
        {"drop", false, {}, {}, 0, 0, 0, 0},
        {"drop=nothing", false, {}, {}, 0, 0, 0, 0},
        {"drop=data@0", false, {}, {}, 0, 0, 0, 0},
        {"drop=data@4-2", false, {}, {}, 0, 0, 0, 0},
        {"drop=data%101", false, {}, {}, 0, 0, 0, 0},
        {"delay=data", false, {}, {}, 0, 0, 0, 0},
        {"status=data", false, {}, {}, 0, 0, 0, 0},
        {"status=sum:0", false, {}, {}, 0, 0, 0, 0},
        {"count:0", false, {}, {}, 0, 0, 0, 0},
        {"drop=sum:5", false, {}, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tsim::Fault f;
        std::string why;
        ASSERT_EQ(tsim::parseFault(c.text, &f, &why), c.ok) << why;
        if (!c.ok) {
            // A rejected text has to come with a reason; the remaining columns of such rows are
            // not compared.
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.step, c.step);
        if (c.percent < 0) {
            EXPECT_EQ(f.from, c.from);
            EXPECT_EQ(f.to, c.to);
        }
        EXPECT_EQ(f.percent, c.percent);
        EXPECT_EQ(f.arg, c.arg);
    }
}

TEST(SimFaultSwitches, RandomChoicesRepeatWithTheSeed) {
    // Each call builds its own plan, so the pattern depends only on the seed. It has one digit for
    // each of 64 data requests; at 30 percent about 19 of them are expected to be 1.
    auto run = [](uint32_t seed) {
        tsim::FaultPlan plan(seed);
        tsim::Fault f;
        std::string why;
        EXPECT_TRUE(tsim::parseFault("drop=data%30", &f, &why));
        plan.add(f);
        std::string pattern;
        for (int i = 0; i < 64; ++i) pattern += plan.onRequest(tsim::Step::Data).drop ? '1' : '0';
        return pattern;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
    // Both digits must occur, since a fault that fires always or not at all would also pass the
    // comparison of equal seeds.
    const std::string p = run(7);
    EXPECT_NE(p.find('1'), std::string::npos);
    EXPECT_NE(p.find('0'), std::string::npos);
}
