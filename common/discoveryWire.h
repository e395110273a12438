#ifndef TESSAROID_DISCOVERYWIRE_H
#define TESSAROID_DISCOVERYWIRE_H

/* Wire formats of the network discovery exchanges, shared by the searching
 * side (discover.h) and the answering side (the packet server broker, and
 * the simulated Ethernet module).
 *
 * Discovery record: a linkSpec laid out as 32 little-endian 32-bit words in
 * field order, exactly 128 bytes. A broker advertises its shared module
 * with one (aDiscovery_MakeBrokerRecord + aDiscovery_EncodeRecord):
 *   - answer beacon: the record as the payload of a beacon on UDP
 *     DISCOVERY_BEACON_PORT (CZMQ zbeacon; set the beacon's interface
 *     through zBeaconInterface.h). Searchers publish the 20-byte text
 *     DISCOVERY_BEACON_FILTER; every payload that is not 128 bytes long is
 *     ignored by them.
 *   - multicast reply: a broker holding port offset k (0 to
 *     DISCOVERY_PORT_OFFSETS - 1) receives requests on group
 *     DISCOVERY_MULTICAST_GROUP, port DISCOVERY_MULTICAST_REQUEST_PORT + k
 *     (aMulticast receiver on the loop-back interface; holding that
 *     receiver is what claims the offset) and answers each request
 *     (aDiscovery_IsMulticastRequest) with the record sent to port
 *     DISCOVERY_MULTICAST_REPLY_PORT + k.
 *
 * TCP/IP discovery of Ethernet modules: a 16-byte request (byte 0 = 1, the
 * rest 0) to group 232.2.2.2 UDP 9888; the module answers the sender on UDP
 * 9889 with up to 16 bytes: [1] module address, [2..3] TCP port (LE),
 * [4..7] serial number (LE), [12] model code. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aDefs.h"
#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISCOVERY_RECORD_SIZE 128

/* Beacons. */
#define DISCOVERY_BEACON_PORT 8585
#define DISCOVERY_BEACON_FILTER "Tessaroid2-Discovery"
#define DISCOVERY_BEACON_FILTER_SIZE 20 /* sent without terminator */

/* Local multicast discovery, on the loop-back interface. */
#define DISCOVERY_MULTICAST_GROUP_TEXT "224.0.0.7"
#define DISCOVERY_MULTICAST_REQUEST_PORT 9850
#define DISCOVERY_MULTICAST_REPLY_PORT 9950
#define DISCOVERY_PORT_OFFSETS 50
#define DISCOVERY_MULTICAST_REQUEST 0xABCDDCBAu /* sent little-endian: BA DC CD AB */
#define DISCOVERY_MULTICAST_REQUEST_SIZE 4

/* TCP/IP discovery of Ethernet modules. */
#define DISCOVERY_TCPIP_GROUP_TEXT "232.2.2.2"
#define DISCOVERY_TCPIP_REQUEST_PORT 9888
#define DISCOVERY_TCPIP_REPLY_PORT 9889
#define DISCOVERY_TCPIP_REQUEST_SIZE 16
#define DISCOVERY_TCPIP_REPLY_SIZE 16
#define DISCOVERY_TCPIP_REPLY_MIN 8        /* shorter replies lack the serial number */
#define DISCOVERY_TCPIP_MODEL_UNKNOWN 0xFF /* model of a reply too short to hold it */

/* Addresses in network byte order, as in linkSpec.t.ip.ip_address. */
uint32_t aDiscovery_MulticastGroup(void); /* 224.0.0.7 */
uint32_t aDiscovery_TCPIPGroup(void);     /* 232.2.2.2 */

/* The 128 bytes of a record. aErrParam for a null argument. */
aErr aDiscovery_EncodeRecord(const linkSpec* spec, uint8_t record[DISCOVERY_RECORD_SIZE]);
/* A received record: aErrSize unless exactly 128 bytes, aErrParam for a
 * null argument. */
aErr aDiscovery_DecodeRecord(const uint8_t* data, size_t length, linkSpec* spec);

/* What a broker advertises for its shared module: type ZORVEX_USB,
 * ZORVEX_TCPIP or ZORVEX_SERIAL after the kind of its own link (USB, TCPIP,
 * SERIAL), router and router serial 0, the broker's address (127.0.0.1 for
 * a broker of this machine only) and client port, the rest zero.
 * aErrParam for a null spec or an own link of another kind. */
aErr aDiscovery_MakeBrokerRecord(linkType ownLink, uint32_t serialNumber, uint8_t module,
                                 uint8_t model, uint32_t brokerAddress, uint16_t brokerPort,
                                 linkSpec* spec);

/* Same broker record: equal type, serial_num, ip_address and port. */
bool aDiscovery_SameRecord(const linkSpec* a, const linkSpec* b);

/* The 4-byte multicast request, and whether a datagram is one. */
void aDiscovery_EncodeMulticastRequest(uint8_t request[DISCOVERY_MULTICAST_REQUEST_SIZE]);
bool aDiscovery_IsMulticastRequest(const uint8_t* data, size_t length);

/* The 16-byte TCP/IP discovery request, and whether a datagram is one. */
void aDiscovery_EncodeTCPIPRequest(uint8_t request[DISCOVERY_TCPIP_REQUEST_SIZE]);
bool aDiscovery_IsTCPIPRequest(const uint8_t* data, size_t length);

/* A module's TCP/IP discovery reply (16 bytes). */
void aDiscovery_EncodeTCPIPReply(uint8_t module, uint16_t port, uint32_t serialNumber,
                                 uint8_t model, uint8_t reply[DISCOVERY_TCPIP_REPLY_SIZE]);
/* The linkSpec of a received reply from sender (network byte order):
 * type TCPIP, module and router from byte 1, router_serial_num = serial,
 * model from byte 12 (DISCOVERY_TCPIP_MODEL_UNKNOWN when the reply stops
 * before it). aErrSize for a reply shorter than DISCOVERY_TCPIP_REPLY_MIN
 * or longer than 16 bytes; aErrParam for null arguments. */
aErr aDiscovery_DecodeTCPIPReply(const uint8_t* data, size_t length, uint32_t sender,
                                 linkSpec* spec);

#ifdef __cplusplus
}
#endif

#endif
