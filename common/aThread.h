#ifndef TESSAROID_ATHREAD_H
#define TESSAROID_ATHREAD_H

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aThread aThread; /* opaque */

typedef void* (*aThreadProc)(void* argument);

/* Starts a thread running procedure(argument); null when it cannot. */
aThread* aThread_Create(aThreadProc procedure, void* argument);

/* Waits for the thread's procedure to return, frees the record and nulls
 * the caller's pointer. The procedure is never interrupted: tell it to
 * finish first. aErrParam for a null or invalid record. */
aErr aThread_Destroy(aThread** thread);

/* Gives the processor away for a few microseconds. */
aErr aThread_Yield(void);

#ifdef __cplusplus
}
#endif

#endif
