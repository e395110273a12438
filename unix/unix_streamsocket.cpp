/* TCP socket stream for direct network links. */

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "aStream.h"
#include "aStreamWake.h"
#include "aTime.h"

#define aSOCKET_CHECK 0xDEAD

namespace {

/* The descriptor number stays the same for the stream's whole life: a
 * reconnect puts the new socket in its place with dup2, so the reading and
 * the writing thread never use a number that has been closed and handed
 * out again elsewhere. Reconnects are serialised by resetLock, and the
 * generation tells a thread whether the other one has already replaced the
 * connection it saw fail. */
struct SocketStream {
    uint32_t port;
    struct sockaddr_in address;
    int fd;
    int wake;                    /* ends a wait in sSocketAwait (aStream_Wake) */
    std::atomic<uint32_t> flags; /* bit 0: connected */
    uint16_t check;
    std::mutex resetLock;
    std::atomic<uint32_t> generation;
    /* Connections found lost, each once (aStream_GetLosses). */
    std::atomic<uint32_t> losses;
    /* Reading side only: bytes received in one call and not yet handed
     * out, so that a packet costs one receive, not one per byte. */
    uint8_t received[512];
    size_t receivedAt;
    size_t receivedCount;
};

constexpr uint32_t kConnected = 0x1;

bool sValid(const SocketStream* s) {
    return s && s->check == aSOCKET_CHECK;
}

bool sConnected(const SocketStream* s) {
    return (s->flags.load() & kConnected) != 0;
}

aErr sConnectError(int error) {
    switch (error) {
        case EAGAIN:
        case ECONNRESET:
        case ETIMEDOUT:
        case ECONNREFUSED:
            return aErrConnection;
        default:
            return aErrIO;
    }
}

/* No linger option: a close lets the kernel deliver what is still queued
 * (the routing-off packet of a stop) before the connection ends, where an
 * abortive close would reset it and drop those bytes on both sides. */
aErr sOptions(int fd) {
    const int on = 1;
    const struct timeval noTimeout = {0, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0)
        return aErrIO;
    return aErrNone;
}

aErr sNonBlocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return aErrIO;
    return aErrNone;
}

/* Connects the non-blocking socket within timeoutMs. A host that drops
 * the handshake would otherwise hold the caller for the kernel's whole
 * retry schedule (minutes), and with it a stop, a destroy or the creation
 * lock. */
aErr sConnectWithin(int fd, const struct sockaddr_in* address, uint32_t timeoutMs) {
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0)
        return aErrNone;
    if (errno != EINPROGRESS && errno != EINTR) return sConnectError(errno);
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= timeoutMs) return aErrConnection;
        struct pollfd p = {fd, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(timeoutMs - spent));
        if (ready < 0 && errno != EINTR) return aErrIO;
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return aErrIO;
    if (error != 0) return sConnectError(error);
    return aErrNone;
}

/* Connects a fresh socket in the stream's descriptor slot; the caller holds
 * resetLock (or is the creator). */
aErr sConnectLocked(SocketStream* s, uint32_t timeoutMs) {
    const int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return aErrIO;
    if (s->fd < 0) {
        s->fd = fresh;
    } else {
        /* Replaces (and so closes) the old connection. */
        s->flags.fetch_and(~kConnected);
        const int rc = dup2(fresh, s->fd);
        close(fresh);
        if (rc < 0) return aErrIO;
        aTime_MSSleep(10);
    }
    aErr err = sNonBlocking(s->fd);
    if (err == aErrNone) err = sConnectWithin(s->fd, &s->address, timeoutMs);
    if (err == aErrNone) err = sOptions(s->fd);
    if (err != aErrNone) return err;
    s->flags.fetch_or(kConnected);
    return aErrNone;
}

/* Re-establishes the connection that failed while generation `seen` was
 * current, unless another thread has done so meanwhile. */
aErr sReconnect(SocketStream* s, uint32_t seen) {
    std::lock_guard<std::mutex> guard(s->resetLock);
    if (s->generation.load() != seen) return sConnected(s) ? aErrNone : aErrConnection;
    s->losses.fetch_add(1);
    s->flags.fetch_and(~kConnected);
    const aErr err = sConnectLocked(s, aSOCKET_RECONNECT_TIMEOUT_MS);
    /* Counted once done: a failure seen on the socket while it was being
     * replaced belongs to this reconnect and must not start another. */
    s->generation.fetch_add(1);
    return err;
}

/* Not connected: maybe the other thread is reconnecting right now. */
bool sAwaitConnected(SocketStream* s) {
    if (sConnected(s)) return true;
    std::lock_guard<std::mutex> guard(s->resetLock);
    return sConnected(s);
}

bool sLostConnection(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

aErr sSocketGet(uint8_t* byte, void* transport) {
    SocketStream* s = static_cast<SocketStream*>(transport);
    if (!sValid(s) || !byte) return aErrParam;
    if (s->receivedAt < s->receivedCount) {
        *byte = s->received[s->receivedAt++];
        return aErrNone;
    }
    if (!sAwaitConnected(s)) return aErrConnection;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t seen = s->generation.load();
        const ssize_t n = recv(s->fd, s->received, sizeof s->received, MSG_DONTWAIT);
        if (n > 0) {
            s->receivedCount = static_cast<size_t>(n);
            s->receivedAt = 1;
            *byte = s->received[0];
            return aErrNone;
        }
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return aErrNotReady;
            if (!sLostConnection(error)) return aErrConnection;
        }
        /* Reset, or closed by the peer (0 bytes): the connection is gone.
         * A device that rebooted must not look alive. */
        const aErr err = sReconnect(s, seen);
        if (err != aErrNone) return err;
    }
    return aErrNotReady;
}

aErr sSocketWrite(const uint8_t* data, size_t length, void* transport) {
    SocketStream* s = static_cast<SocketStream*>(transport);
    if (!sValid(s) || (!data && length)) return aErrParam;
    if (!sAwaitConnected(s)) return aErrConnection;
    size_t done = 0;
    int retries = 0;
    while (done < length) {
        const uint32_t seen = s->generation.load();
        const ssize_t n = send(s->fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            retries = 1;
        } else if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                ++retries;
            } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
                const aErr err = sReconnect(s, seen);
                if (err != aErrNone) return err;
                ++retries;
            } else {
                return aErrIO;
            }
        }
        if (done < length) {
            if (retries >= aSOCKET_MAX_SEND_RETRY) return aErrBusy;
            aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
        }
    }
    return aErrNone;
}

/* Sleeps on the descriptor until bytes (or news of a lost connection)
 * arrive, or until a stop wakes it. A reconnect on the other thread may
 * swap the socket under the wait; the caller's deadline bounds that case. */
aErr sSocketAwait(uint32_t timeoutMs, void* transport) {
    SocketStream* s = static_cast<SocketStream*>(transport);
    if (!sValid(s)) return aErrParam;
    if (s->receivedAt < s->receivedCount || !sConnected(s)) return aErrNone;
    return aStreamWake_Poll(s->fd, s->wake, timeoutMs, nullptr);
}

uint32_t sSocketLosses(void* transport) {
    const SocketStream* s = static_cast<const SocketStream*>(transport);
    return sValid(s) ? s->losses.load() : 0;
}

void sSocketWake(void* transport) {
    SocketStream* s = static_cast<SocketStream*>(transport);
    if (sValid(s)) aStreamWake_Signal(s->wake);
}

aErr sSocketPut(uint8_t byte, void* transport) {
    return sSocketWrite(&byte, 1, transport);
}

aErr sSocketDelete(void* transport) {
    SocketStream* s = static_cast<SocketStream*>(transport);
    if (!sValid(s)) return aErrParam;
    if (s->fd >= 0) close(s->fd);
    aStreamWake_Destroy(&s->wake);
    s->check = 0;
    delete s;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream) return aErrParam;
    if (port > 0xFFFF) return aErrResource;
    SocketStream* s = new (std::nothrow) SocketStream();
    if (!s) return aErrResource;
    s->port = port;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(static_cast<uint16_t>(port));
    s->address.sin_addr.s_addr = address;
    s->fd = -1;
    s->wake = aStreamWake_Create();
    s->flags = 0;
    s->generation = 0;
    s->losses = 0;
    s->check = aSOCKET_CHECK;
    if (s->wake < 0 || sConnectLocked(s, aSOCKET_CONNECT_TIMEOUT_MS) != aErrNone) {
        sSocketDelete(s);
        return aErrResource;
    }
    aStream* created = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, s);
    if (!created) {
        sSocketDelete(s);
        return aErrResource;
    }
    aStream_SetAwait(created, sSocketAwait);
    aStream_SetWake(created, sSocketWake);
    aStream_SetLosses(created, sSocketLosses);
    *stream = created;
    return aErrNone;
}
