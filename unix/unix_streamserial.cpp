/* Serial-port stream over the POSIX terminal interface. */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "aFile.h"
#include "aStream.h"
#include "aStreamWake.h"
#include "aTime.h"

#define aSERIAL_CHECK 0xBEEF

namespace {

struct SerialStream {
    uint32_t baudCode;
    char path[aFILE_MAX_PATH + 1];
    int fd;
    int wake;                /* ends a wait in sSerialAwait (aStream_Wake) */
    struct termios original; /* restored on delete */
    struct termios applied;
    bool stalled; /* the last write gave up on the port */
    uint16_t check;
};

bool sValid(const SerialStream* s) {
    return s && s->check == aSERIAL_CHECK && s->fd >= 0;
}

aErr sSerialGet(uint8_t* byte, void* transport) {
    SerialStream* s = static_cast<SerialStream*>(transport);
    if (!sValid(s) || !byte) return aErrParam;
    const ssize_t n = read(s->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? aErrNotReady : aErrIO;
    /* With VMIN = VTIME = 0 a hung-up line (adapter unplugged, far end of
     * a pseudo-terminal closed) also reads 0 bytes; only poll tells it from
     * an idle one, and a vanished device must not look merely quiet. */
    struct pollfd p = {s->fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return aErrIO;
    return aErrNotReady;
}

aErr sSerialAwait(uint32_t timeoutMs, void* transport) {
    SerialStream* s = static_cast<SerialStream*>(transport);
    if (!sValid(s)) return aErrParam;
    /* Input, or a hang-up the next get reports. */
    return aStreamWake_Poll(s->fd, s->wake, timeoutMs, nullptr);
}

void sSerialWake(void* transport) {
    SerialStream* s = static_cast<SerialStream*>(transport);
    if (sValid(s)) aStreamWake_Signal(s->wake);
}

/* Waits until the port takes bytes again, at most until the deadline. */
aErr sAwaitRoom(int fd, uint32_t deadline) {
    for (;;) {
        const int32_t left = static_cast<int32_t>(deadline - aTime_GetMSTicks());
        if (left <= 0) return aErrTimeout;
        struct pollfd p = {fd, POLLOUT, 0};
        const int n = poll(&p, 1, left);
        if (n > 0) return (p.revents & POLLOUT) ? aErrNone : aErrIO;
        if (n < 0 && errno != EINTR) return aErrIO;
    }
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* transport) {
    SerialStream* s = static_cast<SerialStream*>(transport);
    if (!sValid(s) || (!data && length)) return aErrParam;
    s->stalled = false;
    size_t done = 0;
    uint32_t stallEnd = aTime_GetMSTicks() + aSERIAL_WRITE_STALL_MS;
    while (done < length) {
        const ssize_t n = write(s->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stallEnd = aTime_GetMSTicks() + aSERIAL_WRITE_STALL_MS;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return aErrIO;
        } else {
            const aErr err = sAwaitRoom(s->fd, stallEnd);
            s->stalled = err == aErrTimeout;
            if (err != aErrNone) return err;
        }
    }
    while (tcdrain(s->fd) != 0) {
        if (errno != EINTR) return aErrIO;
    }
    return aErrNone;
}

aErr sSerialPut(uint8_t byte, void* transport) {
    return sSerialWrite(&byte, 1, transport);
}

aErr sSerialDelete(void* transport) {
    SerialStream* s = static_cast<SerialStream*>(transport);
    if (!s || s->check != aSERIAL_CHECK) return aErrParam;
    if (s->fd >= 0) {
        /* What a stalled port still holds is dropped: closing would wait
         * for it to leave. Otherwise every byte written has left already
         * (the last packet of a stop among them) and nothing is dropped. */
        if (s->stalled) tcflush(s->fd, TCIOFLUSH);
        tcsetattr(s->fd, TCSANOW, &s->original);
        close(s->fd);
        s->fd = -1;
    }
    aStreamWake_Destroy(&s->wake);
    s->check = 0;
    free(s);
    return aErrNone;
}

aErr sOpen(SerialStream* s, uint32_t parity, uint32_t dataBits, uint32_t stopBits) {
    s->fd = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        switch (errno) {
            case ENOENT:
                return aErrNotFound;
            case EACCES:
                return aErrPermission;
            default:
                return aErrIO;
        }
    }
    /* The descriptor stays non-blocking: reads return at once anyway
     * (VMIN = VTIME = 0), and a write waits in poll, so that a port that
     * takes nothing cannot hold the writer for ever. */
    if (tcgetattr(s->fd, &s->original) != 0) return aErrIO;
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag =
        CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits ? CS7 : CS8) | (stopBits ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    /* cfsetspeed takes the rate in baud as well as a B constant (glibc,
     * the BSDs); rate 0 is B0. */
    if (cfsetspeed(&t, aStream_BaudRate(s->baudCode)) != 0) return aErrIO;
    if (tcsetattr(s->fd, TCSANOW, &t) != 0) return aErrIO;
    s->applied = t;
    if (tcflush(s->fd, TCIOFLUSH) != 0) {
        tcsetattr(s->fd, TCSANOW, &s->original);
        return aErrIO;
    }
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSerial(const char* path, uint32_t baudCode, uint32_t parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream) {
    if (!path || !stream || dataBits > 1 || stopBits > 1) return aErrParam;
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return aErrParam;
    SerialStream* s = static_cast<SerialStream*>(calloc(1, sizeof(SerialStream)));
    if (!s) return aErrResource;
    s->baudCode = baudCode;
    strcpy(s->path, path);
    s->fd = -1;
    s->check = aSERIAL_CHECK;
    s->wake = aStreamWake_Create();
    aErr err = s->wake < 0 ? static_cast<aErr>(aErrResource) : sOpen(s, parity, dataBits, stopBits);
    if (err != aErrNone) {
        /* Settings are put back by sOpen itself where it changed them. */
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
        sSerialDelete(s);
        return err;
    }
    aStream* created = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s);
    if (!created) {
        sSerialDelete(s);
        return aErrResource;
    }
    aStream_SetAwait(created, sSerialAwait);
    aStream_SetWake(created, sSerialWake);
    *stream = created;
    return aErrNone;
}
