#ifndef TESSAROID_DISCOVERNETWORK_H
#define TESSAROID_DISCOVERNETWORK_H

#include <stdint.h>

#include "discover.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Network discovery of modules shared by brokers: the multicast search on
 * the loop-back interface in local mode (interface 0 or 127.0.0.1, or no
 * IPv4 interface on the machine), which reports only brokers of this
 * machine; otherwise the beacon search on that interface. */
uint8_t aDiscovery_Enumerate_ZorvexModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);

#ifdef __cplusplus
}
#endif

#endif
