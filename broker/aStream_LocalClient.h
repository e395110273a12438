#ifndef TESSAROID_ASTREAM_LOCALCLIENT_H
#define TESSAROID_ASTREAM_LOCALCLIENT_H

/* The client stream to a packet server of another process of this
 * machine, through the server's local door (aServerLocalDoor.h): a write
 * sends its frame as one message, and the server's frames are read back
 * byte by byte, as from aStream_CreateClient, whose contract this stream
 * keeps. A server that has gone shows as reads that find nothing, as over
 * TCP. C++ only. */

#include <stdint.h>

#include "aStream.h"

/* Stream to the local door of the server at address (network byte order)
 * and port. aErrNotFound when no server of this user has a door there (the
 * client goes over TCP then); aErrMemory when the record or its wake-up
 * cannot be made; aErrResource when the stream cannot. *stream stays null
 * on failure. */
aErr aStream_CreateLocalClient(uint32_t address, uint32_t port, aStream** stream);

#endif
