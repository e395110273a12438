/* Local message sockets: sequenced-packet Unix sockets in the abstract
 * namespace, which belongs to the network namespace and leaves no file
 * behind a program that ends. */

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "aDebugging.h"
#include "aLocalSocket.h"
#include "aTime.h"

namespace {

/* The abstract address: a zero byte, then the name (no terminator). */
bool sAddress(const char* name, sockaddr_un* address, socklen_t* length) {
    if (!name) return false;
    const size_t size = strlen(name);
    // The extra one is the leading zero byte: with Linux's 108-byte sun_path, a name may have 107
    // characters.
    if (size == 0 || size + 1 > sizeof address->sun_path) return false;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // Every byte within the length is part of an abstract name, so the length ends with the last
    // character: "abc" gives 2 + 1 + 3 = 6. Passing the whole structure would name a different
    // socket.
    memcpy(address->sun_path + 1, name, size);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return true;
}

int sSocket() {
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int sTimeout(uint32_t ms) {
    // A negative timeout makes poll wait without end, so values beyond int are cut to its maximum.
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

int aLocalSocket_Listen(const char* name) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!sAddress(name, &address, &length)) return -1;
    int s = sSocket();
    if (s < 0) return -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 64) != 0) {
        aDebugging_Printf(aDEBUG_SERVER, "local socket %s: %s\n", name, strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int aLocalSocket_Accept(int listener) {
    if (listener < 0) return -1;
    int s = -1;
    do {
        // Accepted sockets do not inherit these flags from the listener on Linux. With no
        // connection pending, this returns -1 at once.
        s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (s < 0 && errno == EINTR);
    return s;
}

int aLocalSocket_Connect(const char* name) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!sAddress(name, &address, &length)) return -1;
    int s = sSocket();
    if (s < 0) return -1;
    /* A connect to a listener whose queue is full would wait: taken as
     * nobody there, the caller goes another way. */
    if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(s);
        return -1;
    }
    ucred peer;
    socklen_t size = sizeof peer;
    // An abstract name has no file permissions, so any user may have bound it. The kernel reports
    // the listener's user here.
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
        aDebugging_Printf(aDEBUG_CLIENT, "local socket %s: not this user's\n", name);
        close(s);
        return -1;
    }
    return s;
}

aErr aLocalSocket_Send(int socket, const uint8_t* data, size_t size, uint32_t timeoutMs) {
    if (socket < 0 || (!data && size)) return aErrParam;
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        // A sequenced-packet send takes the whole message or nothing, so no remainder has to be
        // tracked.
        if (send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return aErrNone;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return aErrIO;
        // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. A
        // zero timeout still gets one attempt.
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= timeoutMs) return aErrNotReady;
        pollfd p = {socket, POLLOUT, 0};
        if (poll(&p, 1, sTimeout(timeoutMs - spent)) < 0 && errno != EINTR) return aErrIO;
    }
}

aErr aLocalSocket_Receive(int socket, uint8_t* buffer, size_t capacity, size_t* size) {
    if (socket < 0 || !size || (!buffer && capacity)) return aErrParam;
    for (;;) {
        // MSG_TRUNC returns the message's real length even when it exceeds the buffer: 300 bytes
        // into 256 gives *size 300, with the last 44 lost. Callers must compare *size with
        // capacity.
        const ssize_t n = recv(socket, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0) {
            *size = static_cast<size_t>(n);
            return aErrNone;
        }
        /* An empty message cannot be told from the peer's end: none is
         * ever sent. */
        if (n == 0) return aErrIO;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? aErrNotReady : aErrIO;
    }
}

aErr aLocalSocket_Poll(const int* sockets, bool* ready, size_t count, uint32_t timeoutMs) {
    if ((!sockets || !ready) && count) return aErrParam;
    std::vector<pollfd> p(count);
    for (size_t i = 0; i < count; ++i) p[i] = {sockets[i], POLLIN, 0};
    const int n = poll(p.data(), p.size(), sTimeout(timeoutMs));
    // A hang-up or error also counts as ready, so that the next receive reports it. On timeout or
    // failure all entries become false.
    for (size_t i = 0; i < count; ++i) ready[i] = n > 0 && p[i].revents != 0;
    if (n == 0) return aErrNotReady;
    // An interrupted wait is not resumed; the caller sees it as a timeout.
    if (n < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    return aErrNone;
}

void aLocalSocket_Close(int* socket) {
    // The -1 left by an earlier close makes a second call harmless.
    if (!socket || *socket < 0) return;
    close(*socket);
    *socket = -1;
}
