/*
 * Wraps a named pthread mutex in a heap record and turns pthread error numbers into aErr codes.
 * Calls on a record first check its tag, which is set once the pthread mutex is initialised and
 * cleared just before the record is freed. Destroy must not run alongside other calls on the same
 * mutex, since it frees the memory they read.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "aMutex.h"

#define aMUTEX_CHECK 0x3A7Cu

struct aMutex {
    pthread_mutex_t mutex;
    char name[aMUTEX_MAX_NAME + 1];
    uint16_t check;
};

namespace {

bool sValid(const aMutex* mutex) {
    return mutex && mutex->check == aMUTEX_CHECK;
}

}  // namespace

aMutex* aMutex_Create(const char* name) {
    // Looks one byte past the limit: a name of exactly aMUTEX_MAX_NAME characters passes, a longer
    // one is refused rather than cut. A null name counts as empty.
    const size_t length = name ? strnlen(name, aMUTEX_MAX_NAME + 1) : 0;
    if (length > aMUTEX_MAX_NAME) return NULL;
    aMutex* mutex = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
    if (!mutex) return NULL;
    if (pthread_mutex_init(&mutex->mutex, NULL) != 0) {
        free(mutex);
        return NULL;
    }
    // The array is zeroed by calloc and one byte larger than the longest name, so the copy stays
    // terminated.
    if (length) memcpy(mutex->name, name, length);
    mutex->check = aMUTEX_CHECK;
    return mutex;
}

// The returned name lives inside the record and is gone once the mutex is destroyed.
const char* aMutex_Identifier(const aMutex* mutex) {
    return sValid(mutex) ? mutex->name : "";
}

aErr aMutex_Destroy(aMutex** mutex) {
    if (!mutex || !sValid(*mutex)) return aErrParam;
    aMutex* m = *mutex;
    /* Destroying a locked mutex is undefined for POSIX and freeing it would
     * pull the lock from under its holder: refuse, keep the record. */
    const int probe = pthread_mutex_trylock(&m->mutex);
    if (probe == EBUSY) return aErrBusy;
    // The probe took the lock, so it must be released before the destroy.
    if (probe == 0) pthread_mutex_unlock(&m->mutex);
    const int rc = pthread_mutex_destroy(&m->mutex);
    aErr result = aErrNone;
    switch (rc) {
        case 0:
            break;
        case EAGAIN:
            result = aErrResource;
            break;
        case EBUSY:
            result = aErrBusy;
            break;
        case EINVAL:
            result = aErrParam;
            break;
        default:
            result = aErrUnknown;
            break;
    }
    m->check = 0;
    free(m);
    *mutex = NULL;
    return result;
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!sValid(mutex)) return aErrParam;
    switch (pthread_mutex_lock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EINVAL:
            return aErrParam;
        // The holder locked again, where the mutex type checks for it.
        case EDEADLK:
            return aErrDuplicate;
        default:
            return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!sValid(mutex)) return aErrParam;
    switch (pthread_mutex_trylock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EBUSY:
            return aErrBusy;
        case EINVAL:
            return aErrParam;
        default:
            return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!sValid(mutex)) return aErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EPERM:
            return aErrPermission;
        case EINVAL:
            return aErrParam;
        default:
            return aErrUnknown;
    }
}
