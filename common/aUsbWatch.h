#ifndef TESSAROID_AUSBWATCH_H
#define TESSAROID_AUSBWATCH_H

/* Tells a thread that waits for USB devices to come and go when to look at
 * the bus again. Where libusb has hot-plug events, a wait ends as soon as a
 * USB device arrives or leaves and otherwise not before its time-out (a
 * boot ROM's HID device is not told of on every system: hidapi's walk
 * finds those); where it has
 * none, or when asked to poll, every wait ends after at most
 * aUSBWATCH_POLL_MS, so that the caller walks the bus at that period. The
 * watch says only "look now": what arrived is the caller's walk to find
 * (a device cannot be opened from inside a hot-plug event).
 *
 * A watch holds the shared libusb context and one use of its event thread
 * (tsusb_events), which delivers the events; it adds no thread of its own.
 * One thread waits on a watch; any thread may destroy it once that wait has
 * returned. */

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The period of the bus walk where events are missing: a device is found
 * well within a second of appearing. */
#define aUSBWATCH_POLL_MS 250

typedef struct aUsbWatch aUsbWatch;

/* A new watch, on hot-plug events unless `poll` (or libusb has none); null
 * when libusb cannot be started. */
aUsbWatch* aUsbWatch_Create(bool poll);
/* Stops watching and sets *watch to null; aErrParam for a null or invalid
 * watch. */
aErr aUsbWatch_Destroy(aUsbWatch** watch);

/* Whether the watch runs on hot-plug events (else it polls). */
aErr aUsbWatch_HasEvents(const aUsbWatch* watch, bool* events);

/* Waits up to timeoutMs (polling: up to aUSBWATCH_POLL_MS at most) for a
 * reason to walk the bus. aErrNone: a device arrived or left since the last
 * wait (events), or the period is over (polling); aErrTimeout: nothing
 * happened in the time (events only); aErrParam for a null or invalid watch.
 * Events that came while nobody waited end the next wait at once. */
aErr aUsbWatch_Wait(aUsbWatch* watch, uint32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
