// A module played by the test at the far end of a socket pair: the link
// engine gets a stream over one end (aLink_Create), the test reads and
// writes raw bytes at the other. A wakeable peer's stream can be slept on
// and woken, as the socket, serial and USB streams can.
#ifndef TESSAROID_TESTS_LINK_PEER_H
#define TESSAROID_TESTS_LINK_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "aLink.h"
#include "aStreamWake.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t address = 0;
    Bytes data;
    bool operator==(const Packet& o) const { return address == o.address && data == o.data; }
};

// What the link's side of the pair saw, and a gate that holds the link's
// writes while the test closes it.
struct WriteStats {
    std::atomic<int> writes{0};
    std::atomic<size_t> largest{0};

    void close() {
        std::lock_guard<std::mutex> g(m);
        open = false;
    }
    void reopen() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // True once a write is held at the closed gate.
    bool awaitHeld(int timeoutMs = 2000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return held > 0; });
    }
    void pass() {
        std::unique_lock<std::mutex> g(m);
        if (open) return;
        ++held;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
        --held;
    }

    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int held = 0;
};

class Peer {
   public:
    explicit Peer(bool wakeable = false) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        fd_ = fds[0];
        auto* t = new Transport{fds[1], &stats, wakeable ? aStreamWake_Create() : -1};
        stream_ = aStream_Create(sGet, nullptr, sWrite, sDelete, t);
        if (!stream_) {
            sDelete(t);
            return;
        }
        if (t->wake >= 0) {
            aStream_SetAwait(stream_, sAwait);
            aStream_SetWake(stream_, sWake);
        }
    }
    ~Peer() {
        if (stream_) aStream_Destroy(&stream_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The stream for the link; after a successful aLink_Create the link owns it.
    aStream* takeStream() {
        aStream* s = stream_;
        stream_ = nullptr;
        return s;
    }
    void giveBack(aStream* s) { stream_ = s; }
    bool ok() const { return fd_ >= 0 && stream_; }

    void send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void sendPacket(uint8_t address, const Bytes& data) {
        Bytes wire{address, static_cast<uint8_t>(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        send(wire);
    }

    // The next packet the link wrote, or nothing within the time.
    std::optional<Packet> next(int timeoutMs = 2000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (buffer_.size() >= 2 && buffer_.size() >= 2u + buffer_[1]) {
                Packet p{buffer_[0], Bytes(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1])};
                buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
                return p;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left < 0) left = 0;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                if (left == 0) return std::nullopt;
                continue;
            }
            uint8_t chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }
    // Packets until one that match accepts (included); empty when it never comes.
    template <typename Match>
    std::vector<Packet> until(Match match, int timeoutMs = 2000) {
        std::vector<Packet> seen;
        while (auto p = next(timeoutMs)) {
            seen.push_back(*p);
            if (match(*p)) return seen;
        }
        return {};
    }

    WriteStats stats;

   private:
    struct Transport {
        int fd;
        WriteStats* stats;
        int wake;
    };
    static aErr sAwait(uint32_t timeoutMs, void* transport) {
        auto* t = static_cast<Transport*>(transport);
        return aStreamWake_Poll(t->fd, t->wake, timeoutMs, nullptr);
    }
    static void sWake(void* transport) {
        aStreamWake_Signal(static_cast<Transport*>(transport)->wake);
    }
    static aErr sGet(uint8_t* byte, void* transport) {
        const int fd = static_cast<Transport*>(transport)->fd;
        const ssize_t n = recv(fd, byte, 1, MSG_DONTWAIT);
        if (n == 1) return aErrNone;
        if (n == 0) return aErrEOF;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? aErrNotReady : aErrIO;
    }
    static aErr sWrite(const uint8_t* data, size_t length, void* transport) {
        auto* t = static_cast<Transport*>(transport);
        t->stats->pass();
        t->stats->writes.fetch_add(1);
        size_t largest = t->stats->largest.load();
        while (length > largest && !t->stats->largest.compare_exchange_weak(largest, length)) {
        }
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::send(t->fd, data + done, length - done, MSG_NOSIGNAL);
            if (n <= 0) return aErrIO;
            done += static_cast<size_t>(n);
        }
        return aErrNone;
    }
    static aErr sDelete(void* transport) {
        auto* t = static_cast<Transport*>(transport);
        ::close(t->fd);
        aStreamWake_Destroy(&t->wake);
        delete t;
        return aErrNone;
    }

    int fd_ = -1;
    aStream* stream_ = nullptr;
    Bytes buffer_;
};

}  // namespace linktest

#endif
