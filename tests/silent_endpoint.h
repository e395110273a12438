// A TCP endpoint on loopback that never completes a handshake: a listener
// whose accept queue is full (it never accepts), so the kernel drops every
// further SYN, as a host that has gone away would. Nothing leaves the
// machine.
#ifndef TESSAROID_TESTS_SILENT_ENDPOINT_H
#define TESSAROID_TESTS_SILENT_ENDPOINT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace silent {

class Endpoint {
   public:
    // On the given port (0: any free one).
    explicit Endpoint(uint16_t port = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = address(port);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Fill the queue: connect until one handshake stays unanswered.
        for (int i = 0; i < 16 && !silent_; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            fillers_.push_back(fd);
            sockaddr_in to = address(port_);
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) continue;
            pollfd p{fd, POLLOUT, 0};
            silent_ = poll(&p, 1, 300) == 0;
        }
    }
    ~Endpoint() {
        for (int fd : fillers_) close(fd);
        if (listener_ >= 0) close(listener_);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // True once a connect to it is known to go unanswered.
    bool ok() const { return silent_; }
    uint16_t port() const { return port_; }

   private:
    static sockaddr_in address(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    bool silent_ = false;
    std::vector<int> fillers_;
};

}  // namespace silent

#endif
