#ifndef TESSAROID_TESSAROID_C_H
#define TESSAROID_TESSAROID_C_H

/* The process-wide libusb context.
 *
 * One context serves the whole process. Records that keep using it between
 * calls (an open USB device) hold it; Tessaroid_libusb_exit retires the
 * current context so that the next request starts a fresh one, and a
 * retired context is released when its last holder lets go. So exit never
 * pulls the context from under a device that is still open. */

#include <libusb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current context, created if absent; null when libusb cannot start.
 * The pointer stays valid only until the next Tessaroid_libusb_exit unless
 * the caller holds it. */
libusb_context* Tessaroid_libusb_context(void);
/* Same as Tessaroid_libusb_context. */
libusb_context* Tessaroid_libusb_init(void);
/* Retires the current context: released now when nobody holds it, else
 * when its last holder releases it. The next request creates a new one. */
void Tessaroid_libusb_exit(void);

/* The current context (created if absent) with one hold taken on it; null
 * when libusb cannot start. Every hold is given back with
 * Tessaroid_libusb_release. */
libusb_context* Tessaroid_libusb_hold(void);
/* Gives back one hold of that context (current or retired). */
void Tessaroid_libusb_release(libusb_context* context);
/* Holds outstanding on all contexts, current and retired. */
unsigned Tessaroid_libusb_holders(void);

#ifdef __cplusplus
}
#endif

#endif
