#ifndef TESSAROID_AMUTEX_H
#define TESSAROID_AMUTEX_H

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aMUTEX_MAX_NAME 255

typedef struct aMutex aMutex; /* opaque */

/* New unlocked mutex; name may be null (empty name) and must be shorter
 * than 256 characters. Null on failure. */
aMutex* aMutex_Create(const char* name);

/* The mutex's name; "" for an invalid record. */
const char* aMutex_Identifier(const aMutex* mutex);

/* Frees the mutex and nulls the pointer. A mutex that is still locked is
 * left alone (record and pointer unchanged) with aErrBusy. */
aErr aMutex_Destroy(aMutex** mutex);

/* aErrDuplicate where the platform reports a self-deadlock. */
aErr aMutex_Lock(aMutex* mutex);
/* aErrBusy when held (by anyone, the caller included). */
aErr aMutex_TryLock(aMutex* mutex);
/* aErrPermission where the platform reports that the caller does not hold it. */
aErr aMutex_Unlock(aMutex* mutex);

#ifdef __cplusplus
}
#endif

#endif
