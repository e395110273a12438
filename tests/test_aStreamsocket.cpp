// The TCP socket stream against a real peer on the loopback interface.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "silent_endpoint.h"
#include "stream_wake_checks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(5);

// The far end: a listener on 127.0.0.1 and the connection it accepted.
class Peer {
   public:
    Peer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets another listener take the port while a closed connection
        // of this one still lingers on it.
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        closeConnection(false);
        closeListener();
    }
    uint16_t port() const { return port_; }

    // Waits (bounded) for the next connection; false when none came.
    bool accept(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        closeConnection(false);
        conn_ = fd;
        ++accepted_;
        return true;
    }
    int accepted() const { return accepted_; }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `count` bytes came or the patience ran out.
    std::string receive(size_t count) {
        std::string got;
        const auto deadline = Clock::now() + kPatience;
        char buffer[65536];
        while (got.size() < count && Clock::now() < deadline) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t n = recv(conn_, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Reads until the bytes received end with `suffix` (bounded).
    std::string receiveUntil(const std::string& suffix) {
        std::string got;
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline &&
               (got.size() < suffix.size() ||
                got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0)) {
            const std::string piece = receive(1);
            if (piece.empty()) break;
            got += piece;
        }
        return got;
    }

    // For the given time: accepts every new connection (the latest becomes
    // current) and reads whatever the current one carries.
    std::string pump(std::chrono::milliseconds duration) {
        std::string got;
        const auto end = Clock::now() + duration;
        char buffer[65536];
        while (Clock::now() < end) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {conn_, POLLIN, 0}};
            if (poll(p, conn_ >= 0 ? 2 : 1, 5) <= 0) continue;
            if (p[0].revents & POLLIN)
                accept(std::chrono::milliseconds(0));
            else if (conn_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    closeConnection(false);
            }
        }
        return got;
    }

    // Closes the accepted connection: orderly (FIN) or by reset (RST).
    void closeConnection(bool reset) {
        if (conn_ < 0) return;
        if (reset) {
            linger l{1, 0};
            setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(conn_);
        conn_ = -1;
    }
    void closeListener() {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

   private:
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    int accepted_ = 0;
};

aStream* connectTo(const Peer& peer) {
    aStream* stream = nullptr;
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), peer.port(), &stream) != aErrNone)
        return nullptr;
    return stream;
}

// Reads exactly n bytes, retrying while the stream is not ready (bounded).
aErr readAll(aStream* stream, std::string& out, size_t n) {
    std::vector<uint8_t> buffer(n);
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        const aErr err = aStream_Read(stream, buffer.data(), n);
        if (err == aErrNone) {
            out.assign(buffer.begin(), buffer.end());
            return err;
        }
        if (err != aErrNotReady || Clock::now() > deadline) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Calls get until it reports something other than "not ready" (bounded).
aErr getUntilFailure(aStream* stream) {
    const auto deadline = Clock::now() + kPatience;
    aErr err;
    uint8_t byte;
    do {
        err = aStream_Read(stream, &byte, 1);
        if (err != aErrNotReady) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < deadline);
    return err;
}

// Keeps reading (finding nothing) until the peer sees a new connection.
bool readUntilReconnected(aStream* stream, Peer& peer) {
    for (int i = 0; i < 250; ++i) {
        uint8_t byte;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err != aErrNotReady) {
            ADD_FAILURE() << "get reported " << aError_GetErrorText(err);
            return false;
        }
        if (peer.accept(std::chrono::milliseconds(20))) return true;
    }
    return false;
}

}  // namespace

TEST(aStreamSocket, NoPeerNoStream) {
    Peer peer;
    ASSERT_NE(peer.port(), 0);
    peer.closeListener();
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), peer.port(), &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), 70000, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), peer.port(), nullptr), aErrParam);
}

TEST(aStreamSocket, NoByteLostAcrossPartialReads) {
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());

    uint8_t four[4];
    EXPECT_EQ(aStream_Read(stream, four, 4), aErrNotReady);  // nothing sent yet: no blocking
    peer.send("AB");
    // However often it is tried, a 4-byte read cannot complete on 2 bytes.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(aStream_Read(stream, four, 4), aErrNotReady);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.send("CD");
    std::string got;
    ASSERT_EQ(readAll(stream, got, 4), aErrNone);
    EXPECT_EQ(got, "ABCD");

    // A larger transfer in odd-sized pieces on both sides.
    std::mt19937 random(5);
    std::string sent;
    for (int i = 0; i < 40000; ++i) sent.push_back(static_cast<char>(random()));
    std::thread sender([&] {
        for (size_t at = 0; at < sent.size();) {
            const size_t n = std::min<size_t>(1 + random() % 3000, sent.size() - at);
            peer.send(sent.substr(at, n));
            at += n;
        }
    });
    std::string received;
    std::mt19937 sizes(9);
    while (received.size() < sent.size()) {
        const size_t n = std::min<size_t>(1 + sizes() % 700, sent.size() - received.size());
        std::string piece;
        const aErr err = readAll(stream, piece, n);
        ASSERT_EQ(err, aErrNone) << "after " << received.size() << " bytes";
        received += piece;
    }
    sender.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(aStreamSocket, WritesArriveWhole) {
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());
    std::string block;
    for (int i = 0; i < 200000; ++i) block.push_back(static_cast<char>(i % 251));
    std::string received;
    std::thread reader([&] { received = peer.receive(block.size() + 1); });
    EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    EXPECT_EQ(aStream_Write(stream, "!", 1), aErrNone);
    reader.join();
    EXPECT_EQ(received, block + "!");
    aStream_Destroy(&stream);
}

TEST(aStreamSocket, LostConnectionIsReestablishedOrReported) {
    struct Case {
        const char* label;
        bool reset;
    } cases[] = {{"peer closed", false}, {"peer reset", true}};
    for (const Case& c : cases) {
        Peer peer;
        aStream* stream = connectTo(peer);
        ASSERT_NE(stream, nullptr) << c.label;
        ASSERT_TRUE(peer.accept()) << c.label;

        uint32_t losses = 99;
        ASSERT_EQ(aStream_GetLosses(stream, &losses), aErrNone) << c.label;
        EXPECT_EQ(losses, 0u) << c.label;

        // The peer drops the connection but still listens: reading notices
        // and connects again. Reads never say so; the count does.
        peer.closeConnection(c.reset);
        ASSERT_TRUE(readUntilReconnected(stream, peer)) << c.label;
        EXPECT_EQ(peer.accepted(), 2) << c.label;
        ASSERT_EQ(aStream_GetLosses(stream, &losses), aErrNone) << c.label;
        EXPECT_EQ(losses, 1u) << c.label;
        peer.send("hi");
        std::string got;
        EXPECT_EQ(readAll(stream, got, 2), aErrNone) << c.label;
        EXPECT_EQ(got, "hi") << c.label;

        // Now the peer is gone altogether: the loss is reported, and stays so.
        peer.closeListener();
        peer.closeConnection(c.reset);
        EXPECT_EQ(getUntilFailure(stream), aErrConnection) << c.label;
        uint8_t byte;
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection) << c.label;
        EXPECT_EQ(aStream_Write(stream, "xy", 2), aErrConnection) << c.label;
        ASSERT_EQ(aStream_GetLosses(stream, &losses), aErrNone) << c.label;
        EXPECT_EQ(losses, 2u) << c.label << ": a loss not made good counts too, once";
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone) << c.label;
    }
}

TEST(aStreamSocket, WriterReconnectsAfterTheConnectionWasLost) {
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());
    peer.closeConnection(true);
    // The first write after a reset may still leave before the loss shows;
    // a few writes later the stream has connected again.
    bool reconnected = false;
    for (int i = 0; i < 50 && !reconnected; ++i) {
        EXPECT_EQ(aStream_Write(stream, "..", 2), aErrNone);
        reconnected = peer.accept(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reconnected);
    ASSERT_EQ(aStream_Write(stream, "after", 5), aErrNone);
    const std::string got = peer.receiveUntil("after");
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.substr(got.size() - 5), "after");
    aStream_Destroy(&stream);
}

TEST(aStreamSocket, ReaderAndWriterReconnectOnceBetweenThem) {
    // Both threads hammer the stream while the peer resets the connection,
    // so both see the loss; between them they must connect again once.
    for (int round = 0; round < 5; ++round) {
        Peer peer;
        aStream* stream = connectTo(peer);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(peer.accept());

        std::atomic<bool> stop{false};
        std::atomic<int> writeFailures{0};
        std::mutex readLock;
        std::string readBack;
        std::thread reader([&] {
            uint8_t byte;
            while (!stop) {
                if (aStream_Read(stream, &byte, 1) == aErrNone) {
                    std::lock_guard<std::mutex> guard(readLock);
                    readBack.push_back(static_cast<char>(byte));
                }
            }
        });
        std::thread writer([&] {
            while (!stop)
                if (aStream_Write(stream, "w", 1) != aErrNone) ++writeFailures;
        });

        peer.pump(std::chrono::milliseconds(20));
        peer.closeConnection(true);
        peer.pump(std::chrono::milliseconds(250));
        EXPECT_EQ(peer.accepted(), 2) << round;
        peer.send("pong");
        // The writer may be between retries of a full socket: give it a
        // deadline, not a fixed slice of time.
        std::string after;
        for (const auto end = Clock::now() + kPatience;
             after.find("www") == std::string::npos && Clock::now() < end;)
            after += peer.pump(std::chrono::milliseconds(20));
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> guard(readLock);
                if (readBack.size() >= 4) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = true;
        reader.join();
        writer.join();
        EXPECT_EQ(readBack, "pong") << round;
        EXPECT_NE(after.find("www"), std::string::npos) << round;
        EXPECT_EQ(writeFailures, 0) << round;
        uint32_t losses = 0;
        EXPECT_EQ(aStream_GetLosses(stream, &losses), aErrNone) << round;
        EXPECT_EQ(losses, 1u) << round << ": one loss, seen by both threads";
        aStream_Destroy(&stream);
    }
}

TEST(aStreamSocket, DestroyRightAfterAWriteDeliversEveryByte) {
    // More than the loopback buffers take at once, so bytes are still
    // queued in the kernel when the stream is destroyed.
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());
    std::string block;
    for (int i = 0; i < 300000; ++i) block.push_back(static_cast<char>(i % 253));
    block += "end";
    std::string received;
    std::thread reader([&] { received = peer.receive(block.size()); });
    ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    reader.join();
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block) << "the bytes queued at the close were lost or damaged";
}

// A host that drops the handshake must not hold the caller for the
// kernel's retry schedule (over two minutes): the connect gives up at its
// deadline, when the stream is made and when a lost connection is made
// again inside get.
TEST(aStreamSocket, ConnectToAnEndpointThatNeverAnswersGivesUp) {
    const auto bound = std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS + 5000);
    {
        silent::Endpoint endpoint;
        ASSERT_TRUE(endpoint.ok()) << "could not fill the accept queue";
        aStream* stream = nullptr;
        const auto start = Clock::now();
        EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), endpoint.port(), &stream),
                  aErrResource);
        EXPECT_LT(Clock::now() - start, bound);
        EXPECT_EQ(stream, nullptr);
    }
    {
        Peer peer;
        aStream* stream = connectTo(peer);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(peer.accept());
        // The module goes away (the stream is not read meanwhile); what
        // answers on its port now never completes a handshake.
        peer.closeConnection(false);
        peer.closeListener();
        silent::Endpoint endpoint(peer.port());
        ASSERT_TRUE(endpoint.ok()) << "could not fill the accept queue";
        const auto start = Clock::now();
        EXPECT_EQ(getUntilFailure(stream), aErrConnection);
        EXPECT_LT(Clock::now() - start, bound);
        EXPECT_EQ(aStream_Write(stream, "x", 1), aErrConnection);
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

// The wait sleeps on the socket until bytes come, but never while bytes
// already received are still waiting in the stream, and it wakes for a
// connection the peer closed so that get can report it.
TEST(aStreamSocket, WaitSleepsUntilBytesArriveAndNeverOverBytesHeld) {
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(aStream_Await(stream, 30), aErrNotReady);

    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer.send("abc");
    });
    EXPECT_EQ(aStream_Await(stream, 5000), aErrNone);
    sender.join();
    uint8_t byte = 0;
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'a');
    // "bc" may already sit in the stream, not on the socket.
    EXPECT_EQ(aStream_Await(stream, 0), aErrNone);
    std::string rest;
    ASSERT_EQ(readAll(stream, rest, 2), aErrNone);
    EXPECT_EQ(rest, "bc");
    EXPECT_EQ(aStream_Await(stream, 0), aErrNotReady);

    peer.closeListener();
    peer.closeConnection(false);
    EXPECT_EQ(aStream_Await(stream, 5000), aErrNone);
    EXPECT_EQ(getUntilFailure(stream), aErrConnection);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A link's reading thread sleeps on the socket for long and counts on a
// stop to wake it: the wake-up ends one wait, and bytes still wake it too.
TEST(aStreamSocket, WakeEndsOneWaitOnASilentConnection) {
    Peer peer;
    aStream* stream = connectTo(peer);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(peer.accept());
    wakechecks::ExpectWakeEndsOneWait(stream);
    peer.send("z");
    EXPECT_EQ(aStream_Await(stream, wakechecks::kUnwokenWaitMs), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'z');
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}
