#ifndef TESSAROID_TSUSB_EVENTS_H
#define TESSAROID_TSUSB_EVENTS_H

/* One thread per libusb context runs the completions of every asynchronous
 * transfer on it. It sleeps inside libusb until a transfer completes or it
 * is told to stop, so an idle bus costs no wake-ups. */

#include <libusb.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes one use of the context's event thread, starting it for the first;
 * aErrResource when it cannot be started. */
aErr tsusb_events_start(libusb_context* context);
/* Gives one use back; the last one stops the thread and waits for it. */
void tsusb_events_stop(libusb_context* context);

#ifdef __cplusplus
}
#endif

#endif
