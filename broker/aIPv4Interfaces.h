#ifndef TESSAROID_AIPV4INTERFACES_H
#define TESSAROID_AIPV4INTERFACES_H

/* The machine's IPv4 interfaces (network byte order, as aIPv4.h), for the
 * beacons of brokers and of the searches for them. */

#include <stdint.h>

#include "aIPv4.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The capacity callers give aIPv4_ListInterfaces. */
#define aIPV4_INTERFACE_CAPACITY 50

/* Addresses of the machine's interfaces that are up, not loop-back or
 * point-to-point, and have a netmask and a broadcast address, in the order
 * the system lists them; at most capacity of them. Returns how many; 0 for
 * a null list. */
uint32_t aIPv4_ListInterfaces(uint32_t* list, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
