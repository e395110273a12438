/*
 * Lets one thread end another's poll through an eventfd counter. Signal adds 1, and Poll watches
 * the counter beside the caller's descriptor and has Take reset it to 0. A signal sent before the
 * wait therefore still ends it, and three sent before it end only one wait.
 */
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "aStreamWake.h"

int aStreamWake_Create(void) {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void aStreamWake_Destroy(int* wake) {
    if (!wake || *wake < 0) return;
    close(*wake);
    *wake = -1;
}

void aStreamWake_Signal(int wake) {
    if (wake < 0) return;
    const uint64_t one = 1;
    /* Fails only when the counter is full, and then a wake-up is pending
     * anyway. */
    while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void aStreamWake_Take(int wake) {
    if (wake < 0) return;
    uint64_t count = 0;
    while (read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

aErr aStreamWake_Poll(int fd, int wake, uint32_t timeoutMs, bool* woken) {
    if (woken) *woken = false;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A negative timeout makes poll wait for ever, and without the cap 0xFFFFFFFF would turn into
    // -1.
    const int timeout = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
    const int n = poll(p, wake >= 0 ? 2 : 1, timeout);
    if (n == 0) return aErrNotReady;
    if (n < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    if (wake >= 0 && (p[1].revents & POLLIN)) {
        aStreamWake_Take(wake);
        if (woken) *woken = true;
    }
    return aErrNone;
}
