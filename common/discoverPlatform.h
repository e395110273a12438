#ifndef TESSAROID_DISCOVERPLATFORM_H
#define TESSAROID_DISCOVERPLATFORM_H

/* The platform half of discovery (discover.h): the walk of the USB bus
 * through the shared libusb context and the TCP/IP discovery of Ethernet
 * modules over BSD sockets. Both report to the caller's callback and return
 * how many modules it marked found. */

#include <stdint.h>

#include "discover.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every family member on the bus (vendor 0x24FF, product ID below 0x8000)
 * whose serial-number string is exactly eight hexadecimal digits, in bus
 * order: type USB, serial_num and usb_id the serial number, model the low
 * byte of the product ID. A device that cannot be opened or whose serial
 * number cannot be read is left out (aDiscovery_EnumerateUSBModulesWithFailures
 * tells of it). Stops as soon as the callback asks to, before opening the
 * next device. */
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference);

/* Sends the TCP/IP discovery request through the interface (0 or 127.0.0.1:
 * through every IPv4 interface of the machine) and reports each reply of at
 * least 8 bytes: type TCPIP, the module's address, TCP port, serial number
 * and model, ip_address the replying host. Ends 2 s after the last reply
 * and at the latest DISCOVERY_TCPIP_SEARCH_LIMIT_MS after the start. */
uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                         uint32_t networkInterface);

#ifdef __cplusplus
}
#endif

#endif
