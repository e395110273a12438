#ifndef TESSAROID_ASTREAM_ZEROMQCLIENT_H
#define TESSAROID_ASTREAM_ZEROMQCLIENT_H

/* The byte stream under a client link: bytes written go to a packet
 * server (aServer_ZeroMQ.h) as one frame per write, and the frames the
 * server sends are read back byte by byte, in order.
 *
 * A background thread of the stream alone talks to the server; the link's
 * reading and writing threads each use their own internal socket to reach
 * it, so the stream is safe for one reader and one writer at a time.
 *
 * get: aErrNone with a byte; aErrNotReady when nothing arrives within
 * aCLIENT_READ_WAIT_MS; aErrIO when a frame cannot be received.
 * put: not supported (aErrUnimplemented): each write is one packet.
 * write: sends the buffer as one frame; a frame that cannot be handed on
 * after its retries is lost (the caller's reply time-out tells).
 * delete: stops the thread; aErrIO for an invalid stream. */

#include <stdint.h>

#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aCLIENT_READ_WAIT_MS 1000

/* Stream to the server at address (IPv4, network byte order) and TCP port.
 * The connection is made in the background: a server that is not there
 * yet shows as reads that time out. aErrParam for a null output or a port
 * above 65535; aErrMemory when a socket cannot be made; aErrConnection
 * when a connect fails; aErrResource when the stream or its thread cannot
 * be made. On failure *stream stays null and nothing is left behind. */
aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
