#ifndef TESSAROID_DISCOVER_H
#define TESSAROID_DISCOVER_H

/* Module discovery: which modules can be reached, and how.
 *
 * For one link type discovery walks the USB bus (USB), asks Ethernet
 * modules on the local network (TCPIP), or asks the packet server brokers
 * of other processes (ZORVEX to ZORVEX_SERIAL), and reports every module
 * found as a linkSpec to the caller's callback. Every other type (SERIAL,
 * INVALID, ...) is not discoverable: nothing is reported.
 *
 * Discovery keeps no state between calls and runs on the caller's thread.
 * TCP/IP searches of one process take turns (they share the reply port):
 * one started while another runs waits for it to end.
 * Every search is bounded in time: a USB walk by the bus, a TCP/IP search
 * by DISCOVERY_TCPIP_SEARCH_LIMIT_MS, a beacon search by about 2.2 s, a
 * multicast search by one bind attempt per free port offset plus one
 * second per broker.
 *
 * Network interfaces are IPv4 addresses as 32-bit values in network byte
 * order (0x0100007F is 127.0.0.1). 0 and 127.0.0.1 both mean this machine
 * only. The wire formats of the network exchanges are in discoveryWire.h. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aDefs.h"
#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per module found. spec lives only for the call: copy what
 * you keep. *found has been cleared; set it to count the module. Return
 * true to go on, false to end the search at once (no further device is
 * opened and no further reply awaited). */
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* reference);

/* Called for a family member on the USB bus that is there but could not be
 * identified: the low byte of its product ID and why (aErrPermission or
 * aErrBusy when it could not be opened, aErrIO when it or its serial-number
 * string could not be read). A device without a serial number of eight
 * hexadecimal digits, or one that left the bus meanwhile, is not told of. */
typedef void (*aDiscoveryUnreadableProc)(uint32_t model, aErr reason, void* reference);

/* The USB walk of aDiscovery_EnumerateModules(USB, ...), which also tells
 * `unreadable` (may be null) of each device present that it could not
 * identify, in bus order with the rest, so that a listing can show it.
 * Meant for a listing: every device is identified, several at once, before
 * the first call, so a callback that stops ends only the reports. */
uint8_t aDiscovery_EnumerateUSBModulesWithFailures(aDiscoveryModuleFoundProc callback,
                                                   aDiscoveryUnreadableProc unreadable,
                                                   void* reference);

/* Enumerates the modules of one link type; returns how many the callback
 * marked found (8-bit count). USB: the shared libusb context's bus; TCPIP:
 * the TCP/IP discovery request; ZORVEX..ZORVEX_SERIAL: the brokers' search
 * (aBroker_EnumerateModules; none without the broker library); any other
 * type returns 0 at once.
 * A null callback returns 0. */
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface);

/* The module with that serial number: a new linkSpec (release it with
 * aLinkSpec_Destroy) or null when no module of that type matched. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/* The first module found whose serial number is not 0: a new linkSpec
 * (release it with aLinkSpec_Destroy) or null. */
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* Callbacks behind the two above; reference is the linkSpec* to fill.
 * cbSNCallback takes the report whose serial_num equals the reference's and
 * stops; cbFirstCallback takes the first report with a serial_num other
 * than 0 and stops. Both go on otherwise. */
bool cbSNCallback(const linkSpec* spec, bool* found, void* reference);
bool cbFirstCallback(const linkSpec* spec, bool* found, void* reference);

/* Upper bound of a whole TCP/IP search. The search ends 2 s after the last
 * reply, and in any case by this limit, so that a host that keeps
 * replying cannot hold it for ever. */
#define DISCOVERY_TCPIP_QUIET_MS 2000u
#define DISCOVERY_TCPIP_SEARCH_LIMIT_MS 5000u

#ifdef __cplusplus
}
#endif

#endif
