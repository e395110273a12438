#ifndef TESSAROID_ASTREAM_DOORCLIENT_H
#define TESSAROID_ASTREAM_DOORCLIENT_H

/* The client stream to a packet server of the same process, through the
 * server's door (aServerDoor.h): a write hands its frame to the server on
 * the writer's own thread; the server's frames wait in the stream's inbox
 * and are read back byte by byte, as from aStream_CreateClient, whose
 * contract this stream keeps. C++ only. */

#include <memory>

#include "aServerDoor.h"
#include "aStream.h"

/* aErrMemory when the record or its wake-up cannot be made, aErrResource
 * when the stream cannot; *stream stays null then. */
aErr aStream_CreateDoorClient(const std::shared_ptr<aserver::Door>& door, aStream** stream);

#endif
