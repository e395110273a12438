#ifndef TESSAROID_UNIX_STREAMWAKE_H
#define TESSAROID_UNIX_STREAMWAKE_H

/* The wake-up behind aStream_Wake for streams over a descriptor (socket,
 * serial port): an event counter that the stream's wait polls beside the
 * descriptor. A wake-up given while nobody waits ends the next wait, so a
 * stop that wakes the reader just before it goes to sleep is not lost. */

#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new wake-up descriptor; -1 when none can be made. */
int aStreamWake_Create(void);
/* Closes it and sets *wake to -1; nothing for -1. */
void aStreamWake_Destroy(int* wake);
/* Ends the current or next aStreamWake_Poll on it; any thread. */
void aStreamWake_Signal(int wake);

/* Waits up to timeoutMs for input (or a hang-up or error, which the next
 * read reports) on fd, or for a wake-up. aErrNone for either (a wake-up is
 * taken, so it ends one wait only), aErrNotReady when the time ran out or
 * a signal interrupted the wait, aErrIO when poll failed. */
aErr aStreamWake_Poll(int fd, int wake, uint32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
