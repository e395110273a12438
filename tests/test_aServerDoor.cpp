// The door between a packet server and the client links of its own
// process, with a stand-in server that answers every frame by handing it
// back (and, for a marker frame, a batch of two packets): frames are read
// back byte by byte without gaps; a wake-up or a frame ends a wait; the
// door lets nothing through once closed and nothing reaches a client that
// left; nobody's identity can be mistaken for a door client's.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "aServerDoor.h"
#include "aStream_DoorClient.h"
#include "stream_wake_checks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using aserver::Identity;

const Bytes kBatchMarker = {0x02, 1, 0xBA};
const Bytes kBatch = {0x02, 2, 0x17, 0x01, 0x02, 3, 0x5D, 0x00, 0x01};

// Stands in for a server: echoes each frame to its sender, counting them.
struct EchoServer {
    static void take(void* self, const Identity& client, const uint8_t* frame, size_t size) {
        EchoServer* s = static_cast<EchoServer*>(self);
        ++s->frames;
        s->last = client;
        const Bytes in(frame, frame + size);
        const Bytes& out = in == kBatchMarker ? kBatch : in;
        if (s->echo) s->door->route(client, out.data(), out.size());
    }
    std::shared_ptr<aserver::Door> door;
    std::atomic<int> frames{0};
    Identity last;
    bool echo = true;
};

// A door at a place no real server uses, with one client stream.
struct DoorFixture : ::testing::Test {
    static constexpr uint32_t kAddress = 0x0100007F;
    static constexpr uint32_t kPort = 70000;  // past any TCP port
    void SetUp() override {
        server.door = aserver::OpenDoor(kAddress, kPort, EchoServer::take, &server);
        ASSERT_TRUE(server.door);
        ASSERT_EQ(aStream_CreateDoorClient(server.door, &stream), aErrNone);
    }
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
        aserver::CloseDoor(server.door);
    }
    Bytes readAll() {
        Bytes out;
        uint8_t byte = 0;
        while (aStream_Read(stream, &byte, 1) == aErrNone) out.push_back(byte);
        return out;
    }
    EchoServer server;
    aStream* stream = nullptr;
};

TEST_F(DoorFixture, FramesAreReadBackByteByByteInOrderWithoutGaps) {
    const Bytes first = {0x02, 2, 0x17, 0x41};
    const Bytes second = {0x02, 1, 0x17};
    ASSERT_EQ(aStream_Write(stream, first.data(), first.size()), aErrNone);
    ASSERT_EQ(aStream_Write(stream, kBatchMarker.data(), kBatchMarker.size()), aErrNone);
    ASSERT_EQ(aStream_Write(stream, second.data(), second.size()), aErrNone);
    // An empty frame counts as nothing received.
    server.door->route(server.last, nullptr, 0);

    Bytes expected = first;
    expected.insert(expected.end(), kBatch.begin(), kBatch.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(readAll(), expected);
    EXPECT_EQ(server.frames, 3);
    EXPECT_TRUE(aserver::IsDoorIdentity(server.last));
    const uint8_t one = 0x02;
    EXPECT_EQ(aStream_Write(stream, &one, 1), aErrUnimplemented);
}

TEST_F(DoorFixture, AWakeUpOrAFrameEndsAWait) {
    server.echo = false;
    wakechecks::ExpectWakeEndsOneWait(stream);

    // A frame for a reader asleep in its wait.
    std::atomic<pid_t> sleeper{0};
    std::atomic<int> result{-1};
    std::thread reader([&] {
        sleeper = gettid();
        result = aStream_Await(stream, wakechecks::kUnwokenWaitMs);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((sleeper == 0 || wakechecks::ThreadState(sleeper) != 'S') &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const Bytes frame = {0x02, 1, 0x17};
    ASSERT_EQ(aStream_Write(stream, frame.data(), frame.size()), aErrNone);
    server.door->route(server.last, frame.data(), frame.size());
    reader.join();
    EXPECT_EQ(result, aErrNone);
    EXPECT_EQ(readAll(), frame);
}

TEST_F(DoorFixture, AClosedDoorLetsNothingThroughAndALeftClientGetsNothing) {
    // One door a place.
    EXPECT_FALSE(aserver::OpenDoor(kAddress, kPort, EchoServer::take, &server));
    EXPECT_EQ(aserver::FindDoor(kAddress, kPort), server.door);

    // A second client: its own identity, its own frames.
    aStream* other = nullptr;
    ASSERT_EQ(aStream_CreateDoorClient(server.door, &other), aErrNone);
    const Bytes mine = {0x02, 1, 0x01}, theirs = {0x02, 1, 0x02};
    aStream_Write(stream, mine.data(), mine.size());
    const Identity first = server.last;
    aStream_Write(other, theirs.data(), theirs.size());
    const Identity second = server.last;
    EXPECT_NE(first, second);
    EXPECT_EQ(readAll(), mine);
    aStream_Destroy(&other);
    // The server may still name a client that left (a waiter, a stream
    // subscriber): the frame reaches nobody.
    EXPECT_TRUE(server.door->route(second, theirs.data(), theirs.size()));

    aserver::CloseDoor(server.door);
    EXPECT_FALSE(aserver::FindDoor(kAddress, kPort));
    aStream_Write(stream, mine.data(), mine.size());
    EXPECT_EQ(server.frames, 2) << "a frame went through a closed door";
    EXPECT_EQ(aStream_Await(stream, 50), aErrNotReady);
    EXPECT_TRUE(readAll().empty());
}

TEST(DoorIdentity, OnlyADoorsOwnIdentitiesPassForItsClients) {
    const Identity zeromqMade("\0\x6B\x8B\x45\x67", 5);
    const Identity chosen = "client-1";
    const Identity marked("\0D", 2);
    EXPECT_FALSE(aserver::IsDoorIdentity(zeromqMade));
    EXPECT_FALSE(aserver::IsDoorIdentity(chosen));
    EXPECT_FALSE(aserver::IsDoorIdentity(marked));
    // Frames for an identity of another form are not the door's to route.
    aserver::Door door(EchoServer::take, nullptr);
    const uint8_t frame[2] = {0x02, 0};
    EXPECT_FALSE(door.route(zeromqMade, frame, sizeof frame));
}

}  // namespace
