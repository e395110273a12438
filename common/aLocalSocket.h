#ifndef TESSAROID_ALOCALSOCKET_H
#define TESSAROID_ALOCALSOCKET_H

/* Local message sockets: between processes of this machine that share a
 * network namespace (the reach of 127.0.0.1), by name, without a file.
 * Each send is one message and is received whole, in order. Descriptors
 * are plain ints, -1 for none, and never block the caller beyond the time
 * it gives.
 *
 * A name is taken by the first listener only, so a client checks whom it
 * reached: a connect succeeds only to a listener of the caller's own user,
 * and another user's program cannot pose as a server under its name. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A listener under the name; -1 when the name is taken or no socket can
 * be made. */
int aLocalSocket_Listen(const char* name);
/* The next connection waiting on the listener; -1 when none waits. */
int aLocalSocket_Accept(int listener);
/* A connection to the listener under the name; -1 when nobody listens
 * there or the listener runs as another user. */
int aLocalSocket_Connect(const char* name);

/* Sends one message, waiting up to timeoutMs for room. aErrNone once
 * sent; aErrNotReady when there was no room in time; aErrIO when the
 * peer has gone. */
aErr aLocalSocket_Send(int socket, const uint8_t* data, size_t size, uint32_t timeoutMs);
/* Takes the next message without waiting: aErrNone with its bytes in
 * buffer and its whole size in *size (beyond capacity: the rest is cut
 * off); aErrNotReady when none is there; aErrIO when the peer has gone. */
aErr aLocalSocket_Receive(int socket, uint8_t* buffer, size_t capacity, size_t* size);

/* Waits up to timeoutMs until one of the descriptors has input, a hang-up
 * or an error; ready[i] tells which. aErrNone for any; aErrNotReady when
 * the time ran out or a signal interrupted the wait; aErrIO when the wait
 * failed. Negative descriptors are left out. */
aErr aLocalSocket_Poll(const int* sockets, bool* ready, size_t count, uint32_t timeoutMs);

/* Closes the descriptor and sets *socket to -1; nothing for -1. */
void aLocalSocket_Close(int* socket);

#ifdef __cplusplus
}
#endif

#endif
