#ifndef TESSAROID_UNIX_STREAMUSB_H
#define TESSAROID_UNIX_STREAMUSB_H

/* The USB byte stream is declared in aStreamUSB.h; this header only names
 * the transport record's tag for code that inspects a stream's transport. */

#include "aStreamUSB.h"
#include "tsusb_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aUSBSTREAM_CHECK 0xDEAD

/* The device record under a USB stream; null when the stream is not one. */
tsusb_device* aStreamUSB_GetDevice(aStream* stream);

#ifdef __cplusplus
}
#endif

#endif
