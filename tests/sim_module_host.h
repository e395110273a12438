// A bare host for the simulated module's tests: a plain TCP socket or a
// plain pseudo-terminal, with just enough packet handling to hold an
// exchange. It deliberately shares nothing with the product's link engine.
#ifndef TESSAROID_TESTS_SIM_MODULE_HOST_H
#define TESSAROID_TESTS_SIM_MODULE_HOST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "SimTypes.h"

namespace simtest {

using tsim::SimPacket;
using Bytes = std::vector<uint8_t>;

class Host {
   public:
    virtual ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(uint8_t address, const Bytes& data) {
        SimPacket p;
        p.address = address;
        p.data = data;
        writeAll(encode(p.wire()));
    }
    void sendRaw(const Bytes& bytes) { writeAll(bytes); }

    // The next packet, or nothing when none comes within the time or the
    // link closes. Heartbeats are answered and skipped unless asked for.
    std::optional<SimPacket> next(int timeoutMs = 2000, bool keepHeartbeats = false) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::optional<SimPacket> p = parse();
            if (p) {
                if (!keepHeartbeats && p->data.size() == 2 && p->data[0] == 0) {
                    if (answerHeartbeats)
                        send(p->address, {0, static_cast<uint8_t>(p->data[1] + 2)});
                    continue;
                }
                return p;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || closed_) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
                continue;
            }
            feed(buf, static_cast<size_t>(n));
        }
    }

    // Sends a request and returns the next packet.
    std::optional<SimPacket> request(uint8_t address, const Bytes& data, int timeoutMs = 2000) {
        send(address, data);
        return next(timeoutMs);
    }

    // The first packet `match` accepts; the ones before it are dropped.
    std::optional<SimPacket> until(const std::function<bool(const SimPacket&)>& match,
                                   int timeoutMs = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = next(timeoutMs);
            if (!p) return std::nullopt;
            if (match(*p)) return p;
        }
        return std::nullopt;
    }

    // Everything the device sends before it answers a sync request sent
    // now: replies are in order, so this shows what a request produced.
    std::vector<SimPacket> fence(uint8_t own, int timeoutMs = 2000) {
        send(tsim::kSyncAddress, {});
        std::vector<SimPacket> before;
        while (auto p = next(timeoutMs)) {
            if (p->address == own && p->data.empty()) return before;
            before.push_back(*p);
        }
        before.push_back(SimPacket{0xFF, {0xFF}});  // no fence answer: visible to asserts
        return before;
    }

    // True when the device closes the link within the time.
    bool waitClosed(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed_ && std::chrono::steady_clock::now() < deadline) next(50);
        return closed_;
    }
    bool closed() const { return closed_; }

    bool answerHeartbeats = true;

   protected:
    virtual Bytes encode(const Bytes& wire) = 0;
    virtual void feed(const uint8_t* bytes, size_t n) = 0;
    virtual std::optional<SimPacket> parse() = 0;

    void writeAll(const Bytes& bytes) {
        size_t done = 0;
        for (int spins = 0; done < bytes.size() && spins < 1000; ++spins) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        }
    }

    int fd_ = -1;
    bool closed_ = false;
};

// TCP: bare packets.
class TcpHost : public Host {
   public:
    // Connects, retrying while the port refuses (a restarting device) for
    // at most `timeoutMs`.
    explicit TcpHost(uint16_t port, int timeoutMs = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
                return;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
    }

   protected:
    Bytes encode(const Bytes& wire) override { return wire; }
    void feed(const uint8_t* bytes, size_t n) override {
        buffer_.insert(buffer_.end(), bytes, bytes + n);
    }
    std::optional<SimPacket> parse() override {
        if (buffer_.size() < 2 || buffer_.size() < 2u + buffer_[1]) return std::nullopt;
        SimPacket p;
        p.address = buffer_[0];
        p.data.assign(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1]);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
        return p;
    }

   private:
    Bytes buffer_;
};

// Serial pty: COBS + CRC-8 frames ended by 0x00.
class PtyHost : public Host {
   public:
    explicit PtyHost(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios tio{};
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    uint32_t badFrames = 0;

   protected:
    Bytes encode(const Bytes& wire) override { return tsim::serialFrame(wire); }
    void feed(const uint8_t* bytes, size_t n) override {
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] != 0) {
                frame_.push_back(bytes[i]);
                continue;
            }
            if (frame_.empty()) continue;
            Bytes raw = tsim::serialUnframe(frame_);
            frame_.clear();
            if (raw.empty()) {
                ++badFrames;
                continue;
            }
            SimPacket p;
            p.address = raw[0];
            p.data.assign(raw.begin() + 2, raw.end());
            ready_.push_back(p);
        }
    }
    std::optional<SimPacket> parse() override {
        if (ready_.empty()) return std::nullopt;
        SimPacket p = ready_.front();
        ready_.erase(ready_.begin());
        return p;
    }

   private:
    Bytes frame_;
    std::vector<SimPacket> ready_;
};

}  // namespace simtest

#endif
