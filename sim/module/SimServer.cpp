#include "SimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cobs.h"
#include "crc8.h"
#include "discoveryWire.h"

namespace tsim {

namespace {

constexpr size_t kFrameBodyMax = 40;  // longest legal body is 32 bytes
// How long a host that connects beside another waits for the other's end.
constexpr Millis kNewcomerWait(300);

// Resetting the descriptor to -1 makes a second close do nothing, so the cleanup paths may
// overlap.
void sCloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool sNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads errno, so call it before any cleanup that could overwrite the value.
std::string sErrno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Something to read, or the end of the connection, right now.
bool sReadableNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// The CRC covers address, length and data, and is encoded along with them. COBS removes the zero
// bytes from the body, which leaves the final 0 free to mark the end of the frame.
std::vector<uint8_t> serialFrame(const std::vector<uint8_t>& wire) {
    std::vector<uint8_t> raw(wire);
    raw.push_back(crc8_create(raw.data(), raw.size()));
    std::vector<uint8_t> out(COBS_ENCODED_MAX(raw.size()) + 1);
    size_t n = cobs_encode(raw.data(), raw.size(), out.data());
    out.resize(n);
    out.push_back(0);
    return out;
}

// Takes a body without its closing zero and returns address, length and data without the CRC, or
// an empty vector when a check fails. A non-empty result has at least two bytes, which
// onPtyReadable relies on.
std::vector<uint8_t> serialUnframe(const std::vector<uint8_t>& body) {
    if (body.empty() || body.size() > kFrameBodyMax) return {};
    std::vector<uint8_t> raw(body.size());
    size_t n = cobs_decode(body.data(), body.size(), raw.data());
    // The decoded size must equal the length byte plus address, length and CRC: 5 data bytes need
    // n to be 8. Testing n first ensures that raw[1] was really decoded.
    if (n <= 2 || static_cast<size_t>(raw[1]) + 3 != n) return {};
    if (!crc8_check(raw.data(), n - 1, raw[n - 1])) return {};
    raw.resize(n - 1);
    return raw;
}

Server::Server(Device& device, const ServerConfig& config) : device_(device), config_(config) {
    tcp_.name = "tcp";
    pty_.name = "pty";
}

Server::~Server() {
    stop();
}

// The port and the terminal path are filled in by start(), so call this afterwards; with a
// configured port of 0 it then shows the port actually in use.
std::vector<std::string> Server::endpoints() const {
    std::vector<std::string> out;
    if (config_.tcp) out.push_back("tcp " + config_.tcpHost + ":" + std::to_string(tcpPort_));
    if (config_.pty) out.push_back("pty " + ptyPath_);
    if (config_.announce)
        out.push_back(std::string("announce ") + kDiscoveryGroup + ":" +
                      std::to_string(kDiscoveryRequestPort));
    return out;
}

bool Server::openListener(std::string* error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The first call uses the configured port, where 0 lets the system choose. Later calls, made
    // after a device restart, reuse the port found the first time, so the host can reconnect where
    // it was.
    const uint16_t known = tcpPort_;
    addr.sin_port = htons(known ? known : config_.tcpPort);
    if (inet_pton(AF_INET, config_.tcpHost.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + config_.tcpHost;
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = sErrno("socket");
        return false;
    }
    int one = 1;
    // Lets the port be bound again while connections from before a restart are still winding down.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0 || !sNonBlocking(listenFd_)) {
        *error = sErrno("tcp listen");
        sCloseFd(listenFd_);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    tcpPort_ = ntohs(addr.sin_port);
    return true;
}

// A failure returns at once and leaves what was already opened to stop(), which closes it even
// though no thread was started.
bool Server::start(std::string* error) {
    if (running_) return true;
    // Non-blocking at both ends: run() can drain the pipe until it is empty, and wake() cannot
    // hang on a full one.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = sErrno("pipe");
        return false;
    }
    if (config_.tcp && !openListener(error)) return false;
    if (config_.pty) {
        pty_.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pty_.fd < 0 || grantpt(pty_.fd) != 0 || unlockpt(pty_.fd) != 0 || !ptsname(pty_.fd)) {
            *error = sErrno("pseudo-terminal");
            return false;
        }
        ptyPath_ = ptsname(pty_.fd);
        // Holding the far side open keeps the master readable when the host
        // closes and reopens the port; raw mode so nothing is echoed back.
        ptySlave_ = ::open(ptyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (ptySlave_ < 0 || tcgetattr(ptySlave_, &tio) != 0) {
            *error = sErrno("pseudo-terminal");
            return false;
        }
        cfmakeraw(&tio);
        tcsetattr(ptySlave_, TCSANOW, &tio);
        // Without this, a write would block the server thread once the terminal's buffer is full
        // and nobody reads it.
        sNonBlocking(pty_.fd);
    }
    if (config_.announce) {
        udpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kDiscoveryRequestPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq group{};
        inet_pton(AF_INET, kDiscoveryGroup, &group.imr_multiaddr);
        if (inet_pton(AF_INET, config_.announceInterface.c_str(), &group.imr_interface) != 1) {
            *error = "not an IPv4 address: " + config_.announceInterface;
            return false;
        }
        if (udpFd_ < 0 || setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            setsockopt(udpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
            !sNonBlocking(udpFd_)) {
            *error = sErrno("discovery responder");
            return false;
        }
    }
    // Taken before the thread starts, so that restarts from before now do not drop the first
    // links. running_ must also be true by then, or run() would return at once.
    restartsSeen_ = device_.restarts();
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Server::wake() {
    if (wakePipe_[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wakePipe_[1], &c, 1);
        (void)ignored;
    }
}

void Server::stop() {
    if (running_.exchange(false)) {
        wake();
        thread_.join();
    }
    if (tcp_.session) device_.close(tcp_.session, "simulator stopped");
    if (pty_.session) device_.close(pty_.session, "simulator stopped");
    tcp_.session = pty_.session = 0;
    sCloseFd(tcp_.fd);
    sCloseFd(newcomerFd_);
    sCloseFd(listenFd_);
    sCloseFd(pty_.fd);
    sCloseFd(ptySlave_);
    sCloseFd(udpFd_);
    sCloseFd(wakePipe_[0]);
    sCloseFd(wakePipe_[1]);
}

// Ends the session and forgets unsent replies and half-received input. The TCP descriptor is
// closed, but the terminal stays open, so the host's next frame can start a new session on it.
// Calling it on a link already closed is harmless.
void Server::closeLink(Link& link, const char* reason) {
    if (link.session) device_.close(link.session, reason);
    link.session = 0;
    link.pending.clear();
    if (&link == &tcp_) {
        sCloseFd(tcp_.fd);
        tcpAssembly_.clear();
    } else {
        ptyFrame_.clear();
        ptyOverflow_ = false;
    }
}

void Server::apply(Link& link, Device::Result&& result, bool serial) {
    for (Device::Outgoing& out : result.out) {
        Pending p;
        p.bytes = serial ? serialFrame(out.wire) : std::move(out.wire);
        p.due = out.due;
        link.pending.push_back(std::move(p));
    }
    // Replies already due go out before a close; those due later are discarded with the link.
    flush(link, Clock::now(), serial);
    if (result.close) {
        // Stop listening before the host sees its link drop, so that it
        // cannot reconnect to a device that is restarting.
        checkRestart();
        closeLink(link, "dropped by the device");
    }
}

void Server::checkRestart() {
    const uint32_t restarts = device_.restarts();
    if (restarts == restartsSeen_) return;
    // The device restarted: every link drops; TCP refuses connections until
    // it is back.
    restartsSeen_ = restarts;
    sCloseFd(listenFd_);
    sCloseFd(newcomerFd_);
    closeLink(tcp_, "device restarting");
    closeLink(pty_, "device restarting");
}

void Server::flush(Link& link, Clock::time_point now, bool serial) {
    // Send what is due, oldest first; equal due times keep their order.
    std::stable_sort(link.pending.begin(), link.pending.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    // Counts the entries handled, including those with no descriptor to write to, so that they
    // leave the queue as well.
    size_t sent = 0;
    for (; sent < link.pending.size() && link.pending[sent].due <= now; ++sent) {
        std::vector<uint8_t>& bytes = link.pending[sent].bytes;
        if (serial && device_.corruptFrame() && bytes.size() > 1) {
            size_t at = device_.draw(static_cast<uint32_t>(bytes.size() - 1));
            bytes[at] ^= static_cast<uint8_t>(1 + device_.draw(255));
            device_.trace(link.name, "!! fault corrupt: frame damaged on the wire");
        }
        if (link.fd < 0) continue;
        if (serial) {
            // Nobody reading the pty: the bytes are lost, as on a real line.
            ssize_t ignored = write(link.fd, bytes.data(), bytes.size());
            (void)ignored;
        } else if (send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(bytes.size())) {
            link.pending.clear();
            closeLink(link, "write failed");
            // Returning here skips the erase below, whose count no longer fits the emptied queue.
            return;
        }
    }
    link.pending.erase(link.pending.begin(), link.pending.begin() + sent);
}

void Server::onTcpReadable() {
    uint8_t buf[4096];
    ssize_t n = recv(tcp_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeLink(tcp_, "host disconnected");
        return;
    }
    if (n < 0) return;
    tcpAssembly_.insert(tcpAssembly_.end(), buf, buf + n);
    // Packets: address, length, data. A zero address or an impossible length
    // means the host is out of step: skip a byte until a packet fits again.
    size_t at = 0;
    // apply() may close the link, which empties tcpAssembly_ while at keeps its value. Testing the
    // descriptor first stops the subtraction from wrapping around. With input 00 02 01 05, the 00
    // is skipped and the rest is a packet to address 2 with one data byte, 05.
    while (tcp_.fd >= 0 && tcpAssembly_.size() - at >= 2) {
        uint8_t address = tcpAssembly_[at], length = tcpAssembly_[at + 1];
        if (address == 0 || length > 28) {
            ++at;
            continue;
        }
        // An incomplete packet stays in the buffer until the next read brings the rest.
        if (tcpAssembly_.size() - at < 2u + length) break;
        SimPacket p;
        p.address = address;
        p.data.assign(tcpAssembly_.begin() + at + 2, tcpAssembly_.begin() + at + 2 + length);
        at += 2u + length;
        if (tcp_.session) apply(tcp_, device_.receive(tcp_.session, p), false);
    }
    if (tcp_.fd >= 0) tcpAssembly_.erase(tcpAssembly_.begin(), tcpAssembly_.begin() + at);
}

// Collects bytes up to a zero, then decodes them as one frame. The partial frame is kept in
// ptyFrame_, so a frame may be spread over several reads.
void Server::onPtyReadable() {
    uint8_t buf[512];
    ssize_t n = read(pty_.fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != 0) {
            if (ptyFrame_.size() < kFrameBodyMax)
                ptyFrame_.push_back(buf[i]);
            else
                ptyOverflow_ = true;
            continue;
        }
        // Repeated zeros between frames are ignored and not reported as damage.
        if (ptyFrame_.empty()) continue;
        std::vector<uint8_t> raw = ptyOverflow_ ? std::vector<uint8_t>() : serialUnframe(ptyFrame_);
        ptyFrame_.clear();
        ptyOverflow_ = false;
        if (raw.empty() || raw[0] == 0) {
            device_.trace("pty", "!! damaged frame dropped");
            continue;
        }
        // The serial link comes up with the host's first frame; while the
        // device restarts, frames fall on deaf ears.
        if (!pty_.session) pty_.session = device_.open("pty");
        if (!pty_.session) continue;
        SimPacket p;
        p.address = raw[0];
        p.data.assign(raw.begin() + 2, raw.end());
        apply(pty_, device_.receive(pty_.session, p), true);
    }
}

void Server::onDiscovery() {
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    char who[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
    if (n < 0 || !aDiscovery_IsTCPIPRequest(buf, static_cast<size_t>(n))) {
        if (n >= 0)
            device_.trace("udp",
                          std::string("** not a discovery request from ") + who + ": dropped");
        return;
    }
    if (Clock::now() < device_.offlineUntil()) {
        device_.trace(
            "udp", std::string("** discovery request from ") + who + " ignored while restarting");
        return;
    }
    ModuleStatus st = device_.status(device_.address());
    uint8_t model = 0;
    device_.withModule(device_.address(), [&](SimModule& m) { model = m.model(); });
    uint8_t reply[DISCOVERY_TCPIP_REPLY_SIZE];
    const uint16_t port = config_.announcedPort ? config_.announcedPort : tcpPort_.load();
    aDiscovery_EncodeTCPIPReply(device_.address(), port, st.serial, model, reply);
    from.sin_port = htons(kDiscoveryReplyPort);
    // A module answers from its own address: with an announce address
    // given, the reply leaves from it even where the host has several.
    msghdr msg{};
    iovec iov{reply, sizeof reply};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    in_addr source{};
    inet_pton(AF_INET, config_.announceInterface.c_str(), &source);
    if (source.s_addr != htonl(INADDR_ANY)) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    sendmsg(udpFd_, &msg, 0);
    device_.trace("udp", std::string("** discovery request from ") + who + ", replied " +
                             hexBytes(std::vector<uint8_t>(reply, reply + sizeof reply)));
}

void Server::onTcpConnection(int fd, Clock::time_point now) {
    // A host that reconnects closes its old connection first, but one read
    // may have left that end unread: take in what is still there.
    for (int reads = 0; tcp_.fd >= 0 && reads < 64 && sReadableNow(tcp_.fd); ++reads)
        onTcpReadable();
    if (tcp_.fd < 0) {
        admitTcp(fd);
        return;
    }
    // The old end may still be on its way (the host's close and its new
    // connect can reach this side in either order): the newcomer waits.
    if (newcomerFd_ >= 0) {
        device_.trace("tcp", "** a second host connected: closed at once");
        ::close(fd);
        return;
    }
    newcomerFd_ = fd;
    newcomerSince_ = now;
    device_.trace("tcp", "** a host connected beside the first: it waits for the first's end");
}

void Server::settleNewcomer(Clock::time_point now) {
    if (newcomerFd_ < 0) return;
    if (tcp_.fd >= 0 && sReadableNow(tcp_.fd)) onTcpReadable();
    if (tcp_.fd < 0) {
        const int fd = newcomerFd_;
        newcomerFd_ = -1;
        admitTcp(fd);
    } else if (now - newcomerSince_ >= kNewcomerWait) {
        device_.trace("tcp", "** a second host connected: closed");
        sCloseFd(newcomerFd_);
    }
}

void Server::admitTcp(int fd) {
    Device::SessionId id = device_.open("tcp");
    if (!id) {
        ::close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    tcp_.fd = fd;
    tcp_.session = id;
}

void Server::run() {
    Clock::time_point retryListen{};
    while (running_) {
        Clock::time_point now = Clock::now();
        checkRestart();
        const Clock::time_point offlineUntil = device_.offlineUntil();
        const bool offline = now < offlineUntil;
        if (!offline && config_.tcp && listenFd_ < 0 && now >= retryListen) {
            std::string error;
            if (!openListener(&error)) {
                device_.trace("tcp", "** cannot listen again yet: " + error);
                retryListen = now + Millis(50);
            }
        }

        settleNewcomer(now);
        for (Link* link : {&tcp_, &pty_}) {
            if (!link->session) continue;
            apply(*link, device_.tick(link->session, now), link == &pty_);
            flush(*link, now, link == &pty_);
        }

        Clock::time_point due = now + Millis(1000);
        if (offline) due = std::min(due, offlineUntil);
        if (config_.tcp && listenFd_ < 0 && !offline) due = std::min(due, retryListen);
        if (newcomerFd_ >= 0) due = std::min(due, newcomerSince_ + kNewcomerWait);
        for (Link* link : {&tcp_, &pty_}) {
            if (!link->session) continue;
            due = std::min(due, device_.nextDue(link->session));
            for (const Pending& p : link->pending) due = std::min(due, p.due);
        }
        int timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<Millis>(due - now).count() + 1, 0, 1000));

        pollfd fds[5];
        nfds_t count = 0;
        auto add = [&](int fd) {
            fds[count] = {fd, POLLIN, 0};
            return fd >= 0 ? static_cast<int>(count++) : -1;
        };
        const int iWake = add(wakePipe_[0]);
        const int iListen = add(listenFd_);
        const int iTcp = add(tcp_.fd);
        const int iPty = pty_.fd >= 0 ? add(pty_.fd) : -1;
        const int iUdp = add(udpFd_);
        if (poll(fds, count, timeout) <= 0) continue;

        auto ready = [&](int i) {
            return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR));
        };
        if (ready(iWake)) {
            char drain[16];
            while (read(wakePipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (ready(iTcp)) onTcpReadable();
        if (ready(iListen)) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) onTcpConnection(fd, Clock::now());
        }
        if (ready(iPty)) onPtyReadable();
        if (ready(iUdp)) onDiscovery();
    }
}

}  // namespace tsim
