/* Discovery by link type, the two finders built on it, and the interface
 * helpers. The searches themselves live in unix_discovery (USB, TCP/IP)
 * and discoverNetwork (brokers). */

#include "discover.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include "aCzmq.h"
#include "aDebugging.h"
#include "discoverPlatform.h"

namespace {

/* Enumerates with a callback that fills the specifier; the specifier when found,
 * else null (and it is destroyed). */
linkSpec* sFind(linkSpec* spec, aDiscoveryModuleFoundProc callback, uint32_t networkInterface) {
    if (!spec) return nullptr;
    if (aDiscovery_EnumerateModules(static_cast<linkType>(spec->type), callback, spec,
                                    networkInterface) == 0)
        aLinkSpec_Destroy(&spec);
    return spec;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface) {
    if (!callback) return 0;
    switch (type) {
        case USB:
            return aDiscovery_EnumerateUSBModules(callback, reference);
        case TCPIP:
            return aDiscovery_EnumerateTCPIPModules(callback, reference, networkInterface);
        case ZORVEX:
        case ZORVEX_USB:
        case ZORVEX_TCPIP:
        case ZORVEX_SERIAL:
            return aDiscovery_Enumerate_ZorvexModules(callback, reference, networkInterface);
        default:
            return 0;
    }
}

bool cbSNCallback(const linkSpec* spec, bool* found, void* reference) {
    linkSpec* wanted = static_cast<linkSpec*>(reference);
    if (!spec || !found || !wanted || spec->serial_num != wanted->serial_num) return true;
    memcpy(wanted, spec, sizeof *wanted);
    *found = true;
    return false;
}

bool cbFirstCallback(const linkSpec* spec, bool* found, void* reference) {
    linkSpec* first = static_cast<linkSpec*>(reference);
    if (!spec || !found || !first || spec->serial_num == 0) return true;
    memcpy(first, spec, sizeof *first);
    *found = true;
    return false;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec) spec->serial_num = serialNumber;
    return sFind(spec, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(aLinkSpec_Create(type), cbFirstCallback, networkInterface);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity) {
    if (!list) return 0;
    aCzmq_Prepare();
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < capacity;
         name = ziflist_next(interfaces)) {
        aDebugging_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", name);
        in_addr address;
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) != 1) continue;
        list[count++] = address.s_addr;
        aDebugging_Printf(aDEBUG_DISCOVERY, "Interface Found: %d\n", static_cast<int>(count));
    }
    ziflist_destroy(&interfaces);
    aDebugging_Printf(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n",
                      static_cast<int>(count));
    return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length) {
    if (!buffer || length < INET_ADDRSTRLEN) return 0;
    memset(buffer, 0, length);
    in_addr a;
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(length))) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<uint32_t>(strlen(buffer));
}
