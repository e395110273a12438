#ifndef TESSAROID_ASTREAM_COBSENCODING_H
#define TESSAROID_ASTREAM_COBSENCODING_H

#include <stdint.h>

#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet framing for serial lines. Each packet written travels as one
 * frame: COBS(address, length, data, CRC-8) followed by 0x00. Reading
 * hands out the bytes of each good frame's packet; a corrupted frame is
 * reported once as aErrPacket and dropped whole.
 *
 * The write operation takes serialised packets (any split of bytes); put
 * passes one byte through unframed. */

#define aCOBS_STREAM_CHECK 0xC0B5

/* Framing stream over the given operations and transport record, which it
 * owns from now on. aErrParam for a null output, aErrMemory when the
 * record cannot be allocated, aErrResource when the stream cannot be made
 * (the transport then stays with the caller). */
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc deleteProc, void* transport, aStream** stream);

/* Opens the serial port as aStream_CreateSerial does (same arguments and
 * results) and frames it. */
aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudCode, uint32_t parity,
                                     uint32_t dataBits, uint32_t stopBits, aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
