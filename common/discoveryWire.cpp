/* Wire formats of the discovery exchanges. Byte order is written out byte
 * by byte so that the records read the same on any host. */

#include "discoveryWire.h"

#include <string.h>

#include "aByteOrder.h"
#include "aIPv4.h"

namespace {

// Turns broker records and the small discovery datagrams into bytes and back, and works out what a
// broker advertises. A sender fills a linkSpec first and then encodes it; on the receiving side
// the length of a datagram is checked before its bytes are read. The functions keep no state
// between calls and write only into buffers the caller owns.
constexpr size_t kWords = DISCOVERY_RECORD_SIZE / 4;

uint32_t sAddress(const char* text) {
    // Both callers pass a fixed group text, so the parse result is dropped; starting at 0 keeps
    // the variable initialised whatever the parser does.
    uint32_t address = 0;
    aIPv4_FromText(text, &address);
    return address;
}

}  // namespace

uint32_t aDiscovery_MulticastGroup(void) {
    return sAddress(DISCOVERY_MULTICAST_GROUP_TEXT);
}
uint32_t aDiscovery_TCPIPGroup(void) {
    return sAddress(DISCOVERY_TCPIP_GROUP_TEXT);
}

aErr aDiscovery_EncodeRecord(const linkSpec* spec, uint8_t record[DISCOVERY_RECORD_SIZE]) {
    if (!spec || !record) return aErrParam;
    /* The record is the linkSpec's words; the serial-port name, if any,
     * travels as the host keeps it, word by word. */
    uint32_t words[kWords];
    // Takes exactly 128 bytes from the struct, so linkSpec must be at least that large; a field
    // added or moved there changes the wire format.
    memcpy(words, spec, sizeof words);
    for (size_t i = 0; i < kWords; ++i) aByteOrder_PutLE32(record + 4 * i, words[i]);
    return aErrNone;
}

aErr aDiscovery_DecodeRecord(const uint8_t* data, size_t length, linkSpec* spec) {
    if (!data || !spec) return aErrParam;
    // The exact match also refuses the 20-byte filter text that searchers publish on the beacon
    // port; spec is left untouched.
    if (length != DISCOVERY_RECORD_SIZE) return aErrSize;
    uint32_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = aByteOrder_GetLE32(data + 4 * i);
    memcpy(spec, words, sizeof words);
    return aErrNone;
}

aErr aDiscovery_MakeBrokerRecord(linkType ownLink, uint32_t serialNumber, uint8_t module,
                                 uint8_t model, uint32_t brokerAddress, uint16_t brokerPort,
                                 linkSpec* spec) {
    if (!spec) return aErrParam;
    linkType advertised;
    // A broker's own record cannot be advertised again: the ZORVEX kinds fall to the default,
    // which returns before spec is touched.
    switch (ownLink) {
        case USB:
            advertised = ZORVEX_USB;
            break;
        case TCPIP:
            advertised = ZORVEX_TCPIP;
            break;
        case SERIAL:
            advertised = ZORVEX_SERIAL;
            break;
        default:
            return aErrParam;
    }
    memset(spec, 0, sizeof *spec);
    spec->type = advertised;
    spec->serial_num = serialNumber;
    spec->module = module;
    spec->model = model;
    spec->t.ip.ip_address = brokerAddress;
    spec->t.ip.port = brokerPort;
    return aErrNone;
}

bool aDiscovery_SameRecord(const linkSpec* a, const linkSpec* b) {
    if (!a || !b) return false;
    // Module and model are not compared, so two records that differ only there count as the same.
    return a->type == b->type && a->serial_num == b->serial_num &&
           a->t.ip.ip_address == b->t.ip.ip_address && a->t.ip.port == b->t.ip.port;
}

void aDiscovery_EncodeMulticastRequest(uint8_t request[DISCOVERY_MULTICAST_REQUEST_SIZE]) {
    if (request) aByteOrder_PutLE32(request, DISCOVERY_MULTICAST_REQUEST);
}

bool aDiscovery_IsMulticastRequest(const uint8_t* data, size_t length) {
    return data && length == DISCOVERY_MULTICAST_REQUEST_SIZE &&
           aByteOrder_GetLE32(data) == DISCOVERY_MULTICAST_REQUEST;
}

void aDiscovery_EncodeTCPIPRequest(uint8_t request[DISCOVERY_TCPIP_REQUEST_SIZE]) {
    if (!request) return;
    memset(request, 0, DISCOVERY_TCPIP_REQUEST_SIZE);
    request[0] = 1;
}

bool aDiscovery_IsTCPIPRequest(const uint8_t* data, size_t length) {
    // Only byte 0 is examined; the other 15 may hold anything.
    return data && length == DISCOVERY_TCPIP_REQUEST_SIZE && data[0] == 1;
}

void aDiscovery_EncodeTCPIPReply(uint8_t module, uint16_t port, uint32_t serialNumber,
                                 uint8_t model, uint8_t reply[DISCOVERY_TCPIP_REPLY_SIZE]) {
    if (!reply) return;
    memset(reply, 0, DISCOVERY_TCPIP_REPLY_SIZE);
    reply[1] = module;
    // Low byte first: port 10000 (0x2710) gives 0x10 here and 0x27 in the next byte.
    reply[2] = static_cast<uint8_t>(port);
    reply[3] = static_cast<uint8_t>(port >> 8);
    aByteOrder_PutLE32(reply + 4, serialNumber);
    reply[12] = model;
}

aErr aDiscovery_DecodeTCPIPReply(const uint8_t* data, size_t length, uint32_t sender,
                                 linkSpec* spec) {
    if (!data || !spec) return aErrParam;
    if (length < DISCOVERY_TCPIP_REPLY_MIN || length > DISCOVERY_TCPIP_REPLY_SIZE) return aErrSize;
    /* Bytes the reply did not carry read as zero, the model as unknown:
     * nothing of an earlier reply can show through. */
    uint8_t reply[DISCOVERY_TCPIP_REPLY_SIZE] = {};
    // Set before the copy, so a reply of 13 bytes or more overwrites it, while one of 8 to 12
    // bytes leaves it in place.
    reply[12] = DISCOVERY_TCPIP_MODEL_UNKNOWN;
    memcpy(reply, data, length);
    memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->serial_num = aByteOrder_GetLE32(reply + 4);
    spec->module = reply[1];
    spec->router = reply[1];
    spec->router_serial_num = spec->serial_num;
    spec->model = reply[12];
    spec->t.ip.ip_address = sender;
    // Bytes 0x10 and 0x27 give 0x10 + 0x2700 = 10000.
    spec->t.ip.port = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
    return aErrNone;
}
