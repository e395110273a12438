#ifndef TESSAROID_ALINK_H
#define TESSAROID_ALINK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The link engine: live connections to modules, kept in a process-wide
 * registry under identifiers 1, 2, 3 ... (never reused; 0 means none) with
 * use counts, so that every user that reaches the same module shares one
 * connection. A running link has a reading and a writing thread between its
 * byte stream and two packet FIFOs; the reading thread keeps the link in
 * step with the module and answers the module's heartbeats. A caller that
 * waits for a packet may take over the reading for as long as it waits. */

#define aLINK_CHECK 0xCEED

/* Link-control addresses: odd, so never a module's own. */
#define aLINK_SYNC_ADDRESS 0xAD  /* empty packet: answered from the module address */
#define aLINK_ROUTE_ADDRESS 0xAF /* one byte: routing to this link on (1) or off (0) */

#define aLINK_POOL_BLOCK 4096 /* largest pooled write */

typedef enum {
    kLinkStopped = 0,
    kLinkStarting = 1,
    kLinkRunning = 2,
    kLinkStopping = 3,
    kLinkSyncing = 4,
    kLinkInvalid = 5,
    kLinkIOError = 6,
    kLinkPacketError = 8
} aLinkStatus;

typedef struct aLinkRecord aLinkRecord; /* a link's state, aLinkManagerInternal.h */

/* Creation: the new or shared identifier, 0 on failure. */

/* Why the last creation on this thread (aLink_CreateUSB, aLink_CreateTCPIP,
 * aLink_CreateSerial) gave no link: the stream's error, such as aErrBusy
 * when another program holds the module's USB interface or aErrPermission
 * without access rights; aErrConnection when a packet server attached to
 * the module's link refused sharing it; aErrNone after a creation that
 * gave a link. */
aErr aLink_CreationError(void);

/* USB link to the module with that serial number, synchronised once
 * started. A link that already exists for the serial number is shared,
 * unless a packet server is attached to it (0: the module must be reached
 * as a client). */
uint32_t aLink_CreateUSB(uint32_t serialNumber);

/* TCP link to address (IPv4, network byte order) and port. A link that
 * already exists for the serial number is shared, unless a packet server is
 * attached to it (0: the module must be reached as a client). */
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port);

/* Serial-port link with packet framing. Baud rates 2400, 4800, 9600, 19200,
 * 38400, 57600, 115200 and 230400; any other fails. A link that already
 * exists for the serial number is always shared. */
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);

/* Wraps a caller-made stream in a new, started link, which owns the stream
 * from then on. On failure (0) the stream stays the caller's. Such a link
 * cannot be reset (its stream cannot be made again). */
uint32_t aLink_Create(aStream* stream);

/* Link to a packet server (aServer_ZeroMQ.h) at address (IPv4, network
 * byte order) and port, through the network client stream. With a
 * non-zero reference: one more use of that existing link instead (0 when
 * it does not exist). Started without synchronisation: the server's own
 * link is in step with the module. */
uint32_t aLink_CreateClient(uint32_t address, uint32_t port, uint32_t reference);

/* What a packet server (aServer_ZeroMQ.h, which shares links) needs of
 * the engine. */

/* Attaches a server to a direct link: destroyed together with the link,
 * and the link is no longer shared directly except over a serial port. A
 * null server detaches it (not destroyed). aErrParam for a missing link. */
aErr aLink_AttachServer(uint32_t link, void* server, void (*destroy)(void** server));

/* The client link takes over one use of link: it is destroyed together
 * with the client link's last use. aErrParam for a missing client link. */
aErr aLink_HandOverUse(uint32_t client, uint32_t link);

/* The link's kind (USB, TCPIP, SERIAL, ZORVEX, ...) and serial number.
 * aErrParam for a missing link or output. */
aErr aLink_GetKind(uint32_t link, uint32_t* kind, uint32_t* serialNumber);

/* How many connections the link's stream has lost (aStream_GetLosses),
 * counted across resets. A TCP stream makes a lost connection again inside
 * its reads, so the link stays up and its exchanges see nothing: this count
 * is how a caller tells that the module went away meanwhile. aErrMode for a
 * stream that does not count them, aErrConnection without a stream,
 * aErrParam for a missing link or output. */
aErr aLink_GetLosses(uint32_t link, uint32_t* count);

/* Life cycle. */

/* Prepares a registered entry's record around the stream (which it then
 * owns): FIFOs, assembling packet, status kLinkStopped (kLinkInvalid
 * without a stream). Returns the identifier, 0 for a missing entry. */
uint32_t aLink_Init(uint32_t link, aStream* stream);

/* Starts both pipe threads, waits up to 2 s for them, then switches the
 * module's routing to this link on. Success when already running;
 * aErrParam for a missing link, aErrConnection without a stream,
 * aErrResource when a thread cannot start, aErrIndexRange when the threads
 * do not come up in time. */
aErr aLink_Start(uint32_t link);

/* Stops the pipe threads. Packets still queued, the routing-off packet
 * last, are written first. Success for a link already stopped; two callers
 * never both stop it. */
aErr aLink_Stop(aLinkRecord* link);

/* Resynchronises with the module (a batch of requests goes out at once,
 * however recently the last one went): waits up to 2 s for it to answer
 * (aErrNotReady if it does not, or the link is not running), then empties
 * both FIFOs. */
aErr aLink_Sync(uint32_t link);

/* Stops the link, makes its stream again (up to 20 attempts, 100 ms apart)
 * and starts it. A reset link loses its user filter, packet log and pooled
 * setting. Returns the start's result; a link whose stream cannot be made
 * stays registered and may be reset again later. */
aErr aLink_Reset(uint32_t link);

/* Drops one use; the last one tears the link down. Always zeroes *link.
 * aErrParam when the identifier names no link. */
aErr aLink_Destroy(uint32_t* link);

/* kLinkInvalid for an identifier that names no link. */
aLinkStatus aLink_GetStatus(uint32_t link);
/* Waits up to the time-out for the link's status to be other than from,
 * woken by the change itself: the status then (from when it stayed).
 * kLinkInvalid at once for an identifier that names no link. */
aLinkStatus aLink_AwaitStatusChange(uint32_t link, aLinkStatus from, uint32_t timeoutMs);

/* Packets. Returned packets belong to the caller (aPacket_Destroy). */

/* Queues a copy for sending. On a running link that is not pooled, with
 * nothing queued and the writing thread idle, the caller writes the packet
 * itself instead (the
 * order of packets is kept either way; a failed write drops the packet, as
 * on the writing thread). aErrParam for a missing link or packet. */
aErr aLink_PutPacket(uint32_t link, const aPacket* packet);
/* The same for a series of packets, which a pooled link sends together in
 * as few writes as it can (written by the caller when the link is idle). The caller keeps the
 * packets. aErrParam for a missing link, an empty series or an invalid packet (nothing is sent). */
aErr aLink_PutPackets(uint32_t link, const aPacket* const* packets, size_t count);
/* Waits until fewer than maxQueued packets wait to be sent, so that a long
 * series can be queued without passing the FIFO's flood limit; woken by the
 * writes themselves. aErrTimeout
 * when no room comes within the time-out, aErrConnection when the link is
 * not running, aErrParam for a missing link. */
aErr aLink_AwaitOutgoingRoom(uint32_t link, size_t maxQueued, uint32_t timeoutMs);
/* Oldest received packet, at once / within the time-out; null if none.
 * The waiting forms first write what is still queued for sending when
 * nobody else is writing (a request put singly on a pooled link waits
 * there), then read the stream themselves when it can be slept on and no
 * other caller does (everything read is handled as the reading thread
 * would), so that neither the request nor its reply waits for a thread. */
aPacket* aLink_GetPacket(uint32_t link);
aPacket* aLink_AwaitPacket(uint32_t link, uint32_t timeoutMs);
/* Oldest received packet the filter accepts. The waiting form returns
 * null at once while the link is not running and in step. */
aPacket* aLink_GetFirst(uint32_t link, aPacketFilter filter, void* reference);
aPacket* aLink_AwaitFirst(uint32_t link, aPacketFilter filter, void* reference, uint32_t timeoutMs);
/* Discards the received packets the filter accepts; returns how many. */
size_t aLink_DrainPackets(uint32_t link, aPacketFilter filter, void* reference);

/* Installs (or, with a null filter, removes) a procedure that sees every
 * received packet first, on the thread that reads the stream (the reading
 * thread, or a caller waiting for a packet that reads for itself; never two
 * at once); returning true takes the packet (it is neither queued nor, for
 * a heartbeat, answered). It must not block or call back into the link's
 * reading side. */
aErr aLink_InstallUserPacketFilter(uint32_t link, aPacketFilter filter, void* reference);

/* Pooled mode: queued packets leave in blocks of up to aLINK_POOL_BLOCK
 * bytes, one stream write each. A client link refuses it with aErrMode: a
 * packet server takes exactly one packet per frame. */
aErr aLink_EnablePooledPackets(uint32_t link, bool on);

/* Queues the routing packet. aErrNotFound for a missing link. */
aErr aLink_ForceRoute(uint32_t link, bool on);

/* Packet log of the link (records of direction 1 sent, 2 received, others
 * written by users). */

/* aErrParam above aPACKETLOG_MAX_SIZE, aErrBusy once the log exists;
 * a negative size counts as 0 (the default size). */
aErr aLink_PacketDebug_SetLogSize(uint32_t link, int32_t size);
aErr aLink_PacketDebug_Enable(uint32_t link);
/* aErrNotReady without a log. */
aErr aLink_PacketDebug_Disable(uint32_t link);
/* *length carries in the capacity of buffer; see aPacketLog_Get. */
aErr aLink_PacketDebug_Read(uint32_t link, uint8_t* direction, uint8_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t link, uint8_t direction, uint8_t length,
                             const uint8_t* bytes);

#ifdef __cplusplus
}
#endif

#endif
