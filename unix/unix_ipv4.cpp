/* IPv4 address texts over the BSD socket calls. */

#include <arpa/inet.h>
#include <string.h>

#include "aIPv4.h"

// Converts IPv4 addresses between dotted text and a 32-bit value in network byte order, as in_addr
// stores it.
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

bool aIPv4_FromText(const char* text, uint32_t* address) {
    if (!text || !address) return false;
    in_addr a;
    // Malformed text makes inet_pton return 0, and *address keeps its old value.
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *address = a.s_addr;
    return true;
}
