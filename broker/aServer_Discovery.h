#ifndef TESSAROID_ASERVER_DISCOVERY_H
#define TESSAROID_ASERVER_DISCOVERY_H

/* How a packet server answers discovery (wire formats in discoveryWire.h):
 *   local only: by multicast on the loop-back interface, at the first free
 *     port offset of DISCOVERY_PORT_OFFSETS (none free: the server runs but
 *     answers no request);
 *   otherwise: by answer beacons on the chosen interface, for two seconds
 *     after each search beacon heard.
 * Nothing is answered while the advertised model is 0. One thread per
 * server; C++ only. */

#include <stdint.h>

#include <atomic>

struct aServerAdvert {
    uint32_t kind = 0; /* the shared link's type: USB, TCPIP or SERIAL */
    uint32_t serialNumber = 0;
    const std::atomic<uint8_t>* moduleAddress = nullptr; /* read at every answer */
    const std::atomic<uint8_t>* model = nullptr;         /* 0: not configured yet */
    uint16_t port = 0;                                   /* the server's client endpoint */
    bool localOnly = true;
    uint32_t interfaceAddress = 0; /* network byte order */
};

struct aServerDiscovery;

/* The interface a server binds: unchanged for a local-only server; for
 * another, 0 or 127.0.0.1 become the machine's first IPv4 interface (none:
 * unchanged). False when the choice cannot be made. */
bool aServerDiscovery_ChooseInterface(bool localOnly, uint32_t* interfaceAddress);

/* Starts answering; null when the thread or the beacon cannot be made. */
aServerDiscovery* aServerDiscovery_Start(const aServerAdvert* advert);

/* Whether the server holds a multicast port offset (which one in
 * *offset); false for a beacon, or when every offset was taken at the
 * start. */
bool aServerDiscovery_MulticastOffset(const aServerDiscovery* discovery, int* offset);

void aServerDiscovery_Stop(aServerDiscovery** discovery);

#endif
