#ifndef TESSAROID_ASTREAM_ZEROMQCLIENT_H
#define TESSAROID_ASTREAM_ZEROMQCLIENT_H

/* The byte stream under a client link: bytes written go to a packet
 * server (aServer_ZeroMQ.h) as one frame per write, and the frames the
 * server sends are read back byte by byte, in order. A server of the same
 * process is reached through its door instead (aStream_DoorClient.h), and
 * one of another process of this machine through its local door
 * (aStream_LocalClient.h), under the same contract.
 *
 * The stream has no thread of its own: the link's reading and writing
 * threads (or a caller writing for an idle link) reach the server socket
 * directly, one at a time; the stream is safe for one reader and any
 * number of writers.
 *
 * get: aErrNone with a byte; aErrNotReady when no byte is there now (it
 * does not wait); aErrIO when a frame cannot be received.
 * await (aStream_Await): sleeps on the socket until a frame arrives or
 * the time is up; an idle stream costs no processor time.
 * put: not supported (aErrUnimplemented): each write is one packet.
 * write: sends the buffer as one frame; a frame the server has not taken
 * within 100 ms is lost (the caller's reply time-out tells).
 * delete: closes the socket; aErrIO for an invalid stream. */

#include <stdint.h>

#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stream to the server at address (IPv4, network byte order) and TCP port.
 * The connection is made in the background: a server that is not there
 * yet shows as reads that find nothing. aErrParam for a null output or a port
 * above 65535; aErrMemory when a socket cannot be made; aErrConnection
 * when a connect fails; aErrResource when the stream or its thread cannot
 * be made. On failure *stream stays null and nothing is left behind. */
aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream);

/* The same always over TCP, also to a server of this process or one with a
 * local door (aServerLocalDoor.h). */
aErr aStream_CreateNetworkClient(uint32_t address, uint32_t port, aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
