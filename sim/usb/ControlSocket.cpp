#include "ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tsim {

namespace {

bool sAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        *error = "control socket path must have 1 to " +
                 std::to_string(sizeof address->sun_path - 1) + " characters: " + path;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string sErrno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool sWriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ControlSocket::ControlSocket(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

ControlSocket::~ControlSocket() {
    stop();
}

bool ControlSocket::start(std::string* error) {
    sockaddr_un address;
    if (!sAddress(path_, &address, error)) return false;
    // A socket left by a simulator that died is taken over; anything else
    // at the path, or a socket someone still answers on, is not.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address),
                                                    sizeof address) == 0;
        if (probe >= 0) close(probe);
        if (!answered) unlink(path_.c_str());
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        *error = sErrno("control socket");
        return false;
    }
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 8) != 0) {
        *error = sErrno("control socket " + path_);
        close(listen_);
        listen_ = -1;
        path_.clear();  // not ours to remove
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        *error = sErrno("control socket pipe");
        stop();
        return false;
    }
    thread_ = std::thread([this] { sRun(); });
    return true;
}

void ControlSocket::stop() {
    if (thread_.joinable()) {
        const char stopByte = 0;
        while (write(wake_[1], &stopByte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int* fd : {&listen_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

void ControlSocket::sRun() {
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        sServe(client);
        close(client);
    }
}

void ControlSocket::sServe(int client) {
    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!sWriteAll(client, handler_(line) + "\n")) return;
        }
        if (pending.size() > kMaxLine) {
            sWriteAll(client, "error line longer than " + std::to_string(kMaxLine) + " bytes\n");
            return;
        }
    }
}

bool ControlSocket::send(const std::string& path, const std::string& line, std::string* reply,
                         int timeoutMs) {
    sockaddr_un address;
    if (!sAddress(path, &address, reply)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reply = sErrno("control socket");
        return false;
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *reply = sErrno("control socket " + path);
    } else if (!sWriteAll(fd, line + "\n")) {
        *reply = sErrno("control socket " + path);
    } else {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string got;
        char buffer[512];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p = {fd, POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                *reply = "no reply from control socket " + path;
                break;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *reply = "control socket " + path + " closed without a reply";
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
            const size_t end = got.find('\n');
            if (end != std::string::npos) {
                *reply = got.substr(0, end);
                ok = true;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

}  // namespace tsim
