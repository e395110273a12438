#ifndef TESSAROID_ASTREAMWAKE_H
#define TESSAROID_ASTREAMWAKE_H

/* A wake-up for a thread that sleeps on a descriptor: a counter with a
 * descriptor of its own, polled beside the one slept on. It is behind
 * aStream_Wake for the socket and serial streams, and wakes the sleeper
 * of a shared ZeroMQ socket. A wake-up given while nobody waits ends the
 * next wait, so a stop given just before the sleeper goes to sleep is not
 * lost. */

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new wake-up descriptor; -1 when none can be made. */
int aStreamWake_Create(void);
/* Closes it and sets *wake to -1; nothing for -1. */
void aStreamWake_Destroy(int* wake);
/* Ends the current or next wait on it; any thread. */
void aStreamWake_Signal(int wake);
/* Takes every pending wake-up, for a sleeper that polls the descriptor
 * itself and saw it readable. */
void aStreamWake_Take(int wake);

/* Waits up to timeoutMs for input (or a hang-up or error, which the next
 * read reports) on fd, or for a wake-up. aErrNone for either (a wake-up is
 * taken, so it ends one wait only; *woken, when given, tells it), aErrNotReady
 * when the time ran out or a signal interrupted the wait, aErrIO when poll
 * failed. */
aErr aStreamWake_Poll(int fd, int wake, uint32_t timeoutMs, bool* woken);

#ifdef __cplusplus
}
#endif

#endif
