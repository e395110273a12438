#ifndef TESSAROID_ASTREAM_H
#define TESSAROID_ASTREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A byte stream: four operations over a transport record, plus a push-back
 * buffer for bytes a reader gives back.
 *
 * Result of every get: aErrNone with a byte; aErrNotReady when no byte is
 * available now (retry later); aErrEOF when the source has ended; anything
 * else is a failure.
 *
 * A stream is not locked: one thread may read (get) while another writes
 * (put, write); the push-back buffer belongs to the reading side. */

#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512
#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_RETRY_DELAY_MS 60
/* How long a socket stream waits for a connection to be accepted: when it
 * is made, and when a lost one is made again inside get or write (on a
 * link's own threads, where a stop waits for it). */
#define aSOCKET_CONNECT_TIMEOUT_MS 3000
#define aSOCKET_RECONNECT_TIMEOUT_MS 1000

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* transport);
typedef aErr (*aStreamPutProc)(uint8_t byte, void* transport);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* transport);
/* Closes and frees the transport record. */
typedef aErr (*aStreamDeleteProc)(void* transport);
/* Waits up to timeoutMs for a byte to get: aErrNone when one may be there
 * (or the source ended or failed, which the next get reports), aErrNotReady
 * when the time ran out. */
typedef aErr (*aStreamAwaitProc)(uint32_t timeoutMs, void* transport);
/* Ends the current or next wait of aStreamAwaitProc early; callable from
 * any thread. */
typedef void (*aStreamWakeProc)(void* transport);

typedef struct aStream aStream; /* opaque */

/* New stream over the transport, which it owns from now on (released by
 * delete at aStream_Destroy). Any operation may be null. Null when out of
 * memory. */
aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc deleteProc, void* transport);

bool aStream_IsValid(const aStream* stream);
#define aVALIDSTREAM(s) aStream_IsValid(s)

/* The stream's transport record (null for an invalid stream). */
void* aStream_GetTransport(const aStream* stream);

/* Reads exactly length bytes, or none: on aErrNotReady every byte taken is
 * given back, so nothing is lost between partial reads. On aErrEOF the
 * bytes before the end are delivered. aErrMode without a get operation. */
aErr aStream_Read(aStream* stream, void* buffer, size_t length);

/* With a write operation and length > 1: one write call; otherwise put
 * byte by byte, stopping at the first failure. aErrMode with neither. */
aErr aStream_Write(aStream* stream, const void* data, size_t length);

/* Reads up to the separator (not stored) or until bufferSize bytes are
 * stored; *length is the number stored. aErrEOF after at least one byte
 * ends the record with success. aErrNotReady gives every byte taken back. */
aErr aStream_ReadRecord(aStream* stream, void* buffer, size_t* length, size_t bufferSize,
                        const void* separator, size_t separatorLength);
/* Writes the data, then the separator (which must not be empty). */
aErr aStream_WriteRecord(aStream* stream, const void* data, size_t dataLength,
                         const void* separator, size_t separatorLength);

/* Record ended by a NUL byte, at most bufferSize - 1 characters, always
 * NUL-terminated. */
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize);
/* Writes the text and its NUL. */
aErr aStream_WriteCString(aStream* stream, const char* text);
/* Record ended by the separator text, NUL-terminated result. */
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize,
                               const char* separator);
/* Writes the text without its NUL, then the separator with its NUL. */
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separator);

/* Copies bytes from one stream to the other until from reports aErrEOF
 * (success). Any other get failure, or a put failure, ends the copy with
 * that code. aErrMode when from cannot get or to cannot put. */
aErr aStream_Flush(aStream* from, aStream* to);

/* Deletes the transport (its result is returned) and frees the stream.
 * Always nulls the caller's pointer; aErrParam for an invalid stream. */
aErr aStream_Destroy(aStream** stream);

/* Lets aStream_Await sleep on the transport instead of polling it. */
aErr aStream_SetAwait(aStream* stream, aStreamAwaitProc await);

/* Waits until a byte can be read or timeoutMs has passed (see
 * aStreamAwaitProc); given-back bytes count as readable. aErrMode when the
 * transport cannot wait, so the caller has to poll. */
aErr aStream_Await(aStream* stream, uint32_t timeoutMs);

/* Lets another thread end a wait in aStream_Await (aStream_Wake), so that
 * a reader can sleep long and still stop at once. */
aErr aStream_SetWake(aStream* stream, aStreamWakeProc wake);
/* Whether the stream can both wait and be woken. */
bool aStream_CanWake(const aStream* stream);
/* aErrMode when the transport cannot be woken. */
aErr aStream_Wake(aStream* stream);

/* How many connections the transport has lost since it was made (the peer
 * closed or reset it), whether or not it made them again: a stream that
 * reconnects on its own hides the loss from every read, so a caller that
 * must know the peer went away (a device restarting behind a relay that
 * takes the new connection at once) compares two counts. */
typedef uint32_t (*aStreamLossesProc)(void* transport);
aErr aStream_SetLosses(aStream* stream, aStreamLossesProc losses);
/* aErrMode when the transport does not count its losses. */
aErr aStream_GetLosses(const aStream* stream, uint32_t* count);

/* Gives one byte back: it is read after any bytes given back before it. */
aErr aStreamBufferChar(aStream* stream, uint8_t byte);

/* File streams (aErrResource when the file cannot be opened). */
aErr aStream_CreateFileInput(const char* path, aStream** stream);
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

/* TCP stream to an IPv4 address (network byte order) and port, handed out
 * only once connected within aSOCKET_CONNECT_TIMEOUT_MS (aErrResource
 * otherwise). Reads never block. A lost connection (reset, or closed by the
 * peer) is re-established inside get and write, within
 * aSOCKET_RECONNECT_TIMEOUT_MS; when that fails they report the failure
 * (aErrConnection for a refused or timed-out connect) and the stream stays
 * down. Each loss is counted once (aStream_GetLosses), reconnected
 * or not. aStream_Await sleeps on the socket until bytes arrive or
 * aStream_Wake ends the wait. Destroying
 * the stream closes the connection after the bytes already written have
 * been delivered. */
aErr aStream_CreateSocket(uint32_t address, uint32_t port, aStream** stream);

/* The line rates of the serial port, by baud code: 0-7 stand for 2400,
 * 4800, 9600, 19200, 38400, 57600, 115200 and 230400 baud. */
#define aSTREAM_BAUD_CODES 8
/* The rate of a baud code; 0 for a code outside the table. */
uint32_t aStream_BaudRate(uint32_t baudCode);
/* The code of a rate in the table: aErrNone; aErrParam for a null code or
 * any other rate. */
aErr aStream_BaudCode(uint32_t baudRate, uint32_t* baudCode);

/* How long a serial write waits for a port that takes nothing. */
#define aSERIAL_WRITE_STALL_MS 2000

/* Serial port at the rate of the baud code (any other code: speed 0).
 * dataBits 0 = 8, 1 = 7; stopBits 0 = one, 1 = two; non-zero parity
 * enables parity. Reads never block; aStream_Await sleeps on the port until
 * a byte arrives or aStream_Wake ends the wait. A write returns once every byte has left the port,
 * or aErrTimeout when it took nothing for aSERIAL_WRITE_STALL_MS (destroying the stream then drops
 * what is left). aErrParam for bad arguments, aErrResource when out of memory, aErrNotFound for a
 * missing device, aErrPermission without access rights, aErrIO when the device cannot be opened or
 * configured. */
aErr aStream_CreateSerial(const char* path, uint32_t baudCode, uint32_t parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
