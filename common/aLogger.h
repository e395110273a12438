#ifndef TESSAROID_ALOGGER_H
#define TESSAROID_ALOGGER_H

#include <stdint.h>

#include "aError.h"
#include "aFile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A background thread that calls a procedure over and over while enabled,
 * typically to drain a link's packet log into a file. The procedure gets
 * the logger's file and value; it is expected to pause by itself when it
 * has nothing to do. */

#define aLOGGER_CHECK 0xDEED

typedef aErr (*aLoggerProc)(aFile* file, uint32_t value);

typedef struct aLogger aLogger; /* opaque */

/* Opens path for appending, unbuffered. Null when the file cannot be
 * opened, the procedure is null or memory is short. */
aLogger* aLogger_Create(uint32_t value, aLoggerProc procedure, const char* path);

/* Starts the thread (success when already running). aErrResource when the
 * thread cannot be started. */
aErr aLogger_Enable(aLogger* logger);

/* Stops the thread and waits for it (success when not running). Called
 * from the procedure itself it does nothing. */
aErr aLogger_Disable(aLogger* logger);

/* Disables, closes the file, frees the record and nulls the pointer.
 * aErrBusy from the procedure itself. */
aErr aLogger_Destroy(aLogger** logger);

#ifdef __cplusplus
}
#endif

#endif
