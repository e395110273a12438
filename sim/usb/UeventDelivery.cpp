#include "UeventDelivery.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace {

thread_local int tSending = 0;

}  // namespace

namespace tsim {

UeventDelivery::UeventDelivery() {
    ++tSending;
}

UeventDelivery::~UeventDelivery() {
    --tSending;
}

}  // namespace tsim

namespace {

// A listener that left: its socket file gone or nobody bound to it, or
// it closed after the connect.
bool sListenerLeft(int error) {
    return error == ENOENT || error == ECONNREFUSED || error == ENOTCONN || error == EDESTADDRREQ;
}

}  // namespace

// Defined in the program that hosts the bus, so that umockdev's own calls
// come here first. Anything but a failed connect or send of this bus's
// uevents to a listener that left goes on unchanged.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    static auto next = reinterpret_cast<int (*)(int, const struct sockaddr*, socklen_t)>(
        dlsym(RTLD_NEXT, "connect"));
    const int connected = next(fd, address, length);
    if (connected == 0 || tSending == 0 || !sListenerLeft(errno)) return connected;
    return 0;  // the send that follows fails and counts as delivered
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static auto next =
        reinterpret_cast<ssize_t (*)(int, const struct msghdr*, int)>(dlsym(RTLD_NEXT, "sendmsg"));
    const ssize_t sent = next(fd, message, flags);
    if (sent >= 0 || tSending == 0 || !message || !sListenerLeft(errno)) return sent;
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
    return static_cast<ssize_t>(total);
}
