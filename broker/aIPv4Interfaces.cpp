/* The interface list from CZMQ, which applies the rules the beacons of
 * other hosts use too. */

#include "aIPv4Interfaces.h"

#include <czmq.h>

#include "aCzmq.h"
#include "aDebugging.h"

uint32_t aIPv4_ListInterfaces(uint32_t* list, uint32_t capacity) {
    if (!list) return 0;
    aCzmq_Prepare();
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < capacity;
         name = ziflist_next(interfaces)) {
        aDebugging_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", name);
        if (!aIPv4_FromText(ziflist_address(interfaces), &list[count])) continue;
        ++count;
        aDebugging_Printf(aDEBUG_DISCOVERY, "Interface Found: %d\n", static_cast<int>(count));
    }
    ziflist_destroy(&interfaces);
    aDebugging_Printf(aDEBUG_DISCOVERY, "aIPv4_ListInterfaces count: %d\n",
                      static_cast<int>(count));
    return count;
}
