/* Discovery by link type and the two finders built on it. The searches
 * themselves live in the platform layer (USB, TCP/IP; discoverPlatform.h)
 * and the broker library (brokers, aBroker.h). */

#include "discover.h"

#include <string.h>

#include "aBroker.h"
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
            return aBroker_EnumerateModules(callback, reference, networkInterface);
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
