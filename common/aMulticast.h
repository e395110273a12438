#ifndef TESSAROID_AMULTICAST_H
#define TESSAROID_AMULTICAST_H

/* A UDP multicast endpoint: either it receives the datagrams sent to one
 * group and port on one interface, or it sends datagrams to that group and
 * port from one interface. The local discovery between a searching process
 * and the brokers of this machine runs on it.
 *
 * Receivers never share a port (address reuse is off): creating a receiver
 * on a port that another receiver of the machine holds fails. Discovery and
 * the brokers rely on this to tell which port offsets are taken. Senders
 * are not bound, so any number may exist. Loop-back is on, so datagrams sent
 * on this machine are received on it; the time-to-live is 1.
 *
 * An endpoint is used by one thread at a time. IPv4 only. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define aMULTICAST_RECEIVER 0
#define aMULTICAST_SENDER 1

#define aMULTICAST_ERROR -1      /* send or receive failed; receive timed out */
#define aMULTICAST_NULL -2       /* null or invalid endpoint */
#define aMULTICAST_WRONG_MODE -3 /* receive on a sender, send on a receiver */

#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

typedef struct aMulticast aMulticast; /* opaque */

/* Addresses are IPv4 in network byte order; an interface of 0 or 127.0.0.1
 * means the loop-back interface. Null on any failure (a receiver port held
 * by another receiver, a group that cannot be joined, a bad mode). */
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, int mode);

/* Sends the buffer as one datagram: the number of bytes sent, or one of the
 * negative codes above. */
int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length);

/* Waits up to aMULTICAST_RECEIVE_TIMEOUT_MS for one datagram of at most
 * size bytes: its length, or one of the negative codes above. */
int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size);

/* Closes the socket, frees the endpoint and nulls the pointer: 0, or
 * aMULTICAST_NULL when there is nothing to destroy. */
int aMulticast_Destroy(aMulticast** endpoint);

#ifdef __cplusplus
}
#endif

#endif
