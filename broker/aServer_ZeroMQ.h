#ifndef TESSAROID_ASERVER_ZEROMQ_H
#define TESSAROID_ASERVER_ZEROMQ_H

/* The packet server: shares one running direct link (USB, TCP/IP or
 * serial) with any number of clients, in this process and in others, over
 * ZeroMQ. Clients (aStream_ZeroMQClient.h) send one packet per frame; the
 * module sees one client request at a time and each client gets the
 * replies to its own requests. Stream values are batched to every client
 * that enabled streaming. A client link of the same process reaches the
 * server through its door (aServerDoor.h), others over TCP. Other processes find
 * the server by discovery once the shared module's model is set.
 *
 * Wire protocol to clients (ZeroMQ DEALER to the server's ROUTER, TCP):
 *   client -> server: one frame = one packet (address, length n, n data
 *     bytes). Frames of fewer than 2 or more than 30 bytes, or whose length
 *     byte exceeds 28 or the bytes the frame holds, are dropped.
 *   server -> client: one frame = one reply packet, or a stream batch of
 *     packets back to back (up to 4096 bytes).
 *   A packet of 7 data bytes starting 0x5D 0x81 (stream enable) subscribes
 *   its client to stream batches, once. A force-route packet (0xAF with
 *   one data byte) never reaches the module.
 *
 * Trust: every client that reaches the server has full control of the
 * module. A local-only server (the default) listens on 127.0.0.1; a server
 * opened to a network interface serves every host that can reach it. */

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aSERVER_CHECK 0x5E4B

/* How long the server waits for the module's reply to one request. */
#define aSERVER_REPLY_WAIT_MS 2000

typedef struct aServer aServer; /* opaque */

/* A server for the running link (not started). Null when the link is
 * unknown or not USB, TCPIP or SERIAL. interfaceAddress: IPv4, network
 * byte order; 0 means 127.0.0.1. localOnly: serve this machine only (bind
 * 127.0.0.1 whatever the interface, discovery by loop-back multicast);
 * otherwise bind the chosen interface and answer discovery beacons on it. */
aServer* aServer_Create(uint32_t link, uint32_t interfaceAddress, bool localOnly);

/* Binds the client endpoint (TCP, and the door for clients of this
 * process), starts the broker and discovery threads and takes the link's
 * stream values and replies (its user packet filter). aErrResource when anything
 * failed (nothing is left running), aErrParam for an invalid record,
 * aErrBusy when already started. */
aErr aServer_Start(aServer* server);

/* Stops everything, frees the record and nulls *server. The shared link
 * keeps running. aErrParam for an invalid record. */
aErr aServer_Destroy(aServer** server);

/* TCP port of the client endpoint (0 before the start). */
aErr aServer_GetPort(aServer* server, uint16_t* port);
/* The interface served (network byte order). */
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);

/* What discovery advertises; nothing is answered while the model is 0. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

/* Forgets every client waiting for a reply. */
aErr aServer_FlushFIFO(aServer* server);

/* Sharing a link (aServer_Share.cpp). */

/* Shares the running direct link through a new packet server and returns a
 * new client link to it, which from then on holds the direct link's use:
 * destroying the last use of the client link tears down the server and the
 * direct link. *interfaceAddress carries in the interface to serve on (0:
 * 127.0.0.1; a local-only server always serves 127.0.0.1) and carries out
 * the one used; *port receives the server's client port. The server learns
 * the module's address and model through the client link (up to 5
 * attempts) before this returns. 0 on any failure; the direct link is then
 * as before. */
uint32_t aLink_CreateServer(uint32_t link, uint32_t* port, uint32_t* interfaceAddress,
                            bool localOnly);

/* Asks the module its address (answer to a sync request, 1 s): aErrTimeout
 * without an answer, aErrIO for a wrong one. Meant for a link nobody else
 * is reading yet. */
aErr _aLink_GetModuleAddress(uint32_t link, uint8_t* address);
/* Asks the module at moduleAddress its model code (system option 8, 1 s). */
aErr _aLink_GetModel(uint32_t link, uint8_t moduleAddress, uint8_t* model);

/* Tells the server the module's address and model, asked through its
 * client link; after a failed query the server forgets its waiters. The
 * first error is returned. */
aErr _aLink_ConfigureServerDetails(uint32_t link, aServer* server);

#ifdef __cplusplus
}
#endif

#endif
