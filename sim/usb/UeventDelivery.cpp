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

// Defined in the program that hosts the bus, so that umockdev's own calls
// come here first. Anything but a refused send of this bus's uevents goes
// on unchanged.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static auto next =
        reinterpret_cast<ssize_t (*)(int, const struct msghdr*, int)>(dlsym(RTLD_NEXT, "sendmsg"));
    const ssize_t sent = next(fd, message, flags);
    if (sent >= 0 || errno != ECONNREFUSED || tSending == 0 || !message) return sent;
    size_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) length += message->msg_iov[i].iov_len;
    return static_cast<ssize_t>(length);
}
