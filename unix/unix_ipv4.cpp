/* IPv4 address texts over the BSD socket calls; the interface list from
 * CZMQ, which applies the rules the beacons of other hosts use too. */

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aIPv4.h"

static_assert(aIPV4_TEXT_SIZE == INET_ADDRSTRLEN, "dotted text room");

uint32_t aIPv4_Loopback(void) {
    return htonl(INADDR_LOOPBACK);
}

uint32_t aIPv4_ToText(uint32_t address, char* buffer, size_t length) {
    if (!buffer || length < aIPV4_TEXT_SIZE) return 0;
    memset(buffer, 0, length);
    in_addr a;
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(length))) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<uint32_t>(strlen(buffer));
}

// inet_pton wants all four decimal parts, so "10.0.1" is refused; address is then left unwritten.
bool aIPv4_FromText(const char* text, uint32_t* address) {
    if (!text || !address) return false;
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

uint32_t aIPv4_ListInterfaces(uint32_t* list, uint32_t capacity) {
    if (!list) return 0;
    aCzmq_Prepare();
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < capacity;
         name = ziflist_next(interfaces)) {
        aDebugging_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", name);
        // count moves on only after an address has parsed, so a failed one leaves its slot to the
        // next interface and the list has no gaps.
        if (!aIPv4_FromText(ziflist_address(interfaces), &list[count])) continue;
        ++count;
        aDebugging_Printf(aDEBUG_DISCOVERY, "Interface Found: %d\n", static_cast<int>(count));
    }
    ziflist_destroy(&interfaces);
    aDebugging_Printf(aDEBUG_DISCOVERY, "aIPv4_ListInterfaces count: %d\n",
                      static_cast<int>(count));
    return count;
}
