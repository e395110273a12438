/*
 * Wraps a POSIX thread in a heap record that the creator holds from a successful start until
 * destroying it, which normally waits for the thread to end.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "aThread.h"

#define aTHREAD_CHECK 0x7A7Du

struct aThread {
    pthread_t handle;
    uint16_t check;
};

aThread* aThread_Create(aThreadProc procedure, void* argument) {
    if (!procedure) return NULL;
    aThread* thread = static_cast<aThread*>(calloc(1, sizeof(aThread)));
    if (!thread) return NULL;
    if (pthread_create(&thread->handle, NULL, procedure, argument) != 0) {
        free(thread);
        return NULL;
    }
    thread->check = aTHREAD_CHECK;
    return thread;
}

aErr aThread_Destroy(aThread** thread) {
    // A null or unmarked record is refused here, before the caller's pointer is cleared.
    if (!thread || !*thread || (*thread)->check != aTHREAD_CHECK) return aErrParam;
    aThread* t = *thread;
    *thread = NULL;
    aErr result = aErrNone;
    const int rc = pthread_join(t->handle, NULL);
    switch (rc) {
        case 0:
            break;
        case EDEADLK:
            /* A thread destroying its own record: it cannot wait for
             * itself, so let it end on its own. */
            pthread_detach(t->handle);
            result = aErrDuplicate;
            break;
        case EINVAL:
        case ESRCH:
            result = aErrParam;
            break;
        default:
            result = aErrUnknown;
            break;
    }
    // Reached whatever the join returned, so the record is gone even when an error is reported.
    t->check = 0;
    free(t);
    return result;
}

aErr aThread_Yield(void) {
    // 5000 ns is 5 microseconds; a signal may end the pause sooner, still with aErrNone.
    const struct timespec pause = {0, 5000};
    nanosleep(&pause, NULL);
    return aErrNone;
}
