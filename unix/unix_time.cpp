#include <errno.h>
#include <time.h>

#include "aTime.h"

uint32_t aTime_GetMSTicks(void) {
    /* Monotonic on purpose: time-outs are measured by subtracting two
     * counts, and a step of the wall clock (time synchronisation) would
     * otherwise expire them all at once or stretch them for days. */
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

aErr aTime_MSSleep(uint32_t milliseconds) {
    if (milliseconds == 0) return aErrNone;
    /* One sleep to an absolute deadline: a signal that interrupts it
     * neither shortens nor lengthens the total. */
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        struct timespec rest = {static_cast<time_t>(milliseconds / 1000),
                                static_cast<long>(milliseconds % 1000) * 1000000L};
        while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
        return aErrNone;
    }
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
    }
    return aErrNone;
}
