#ifndef TESSAROID_ASTREAMUSB_H
#define TESSAROID_ASTREAMUSB_H

#include <stdint.h>

#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte stream to the module with that serial number on USB. The kernel
 * driver's device node is used when it exists, libusb otherwise.
 *
 * get: aErrNone with a byte; aErrNotReady when nothing has arrived (at once:
 * with libusb, aStream_Await sleeps until bytes arrive or aStream_Wake ends
 * the wait); aErrConnection when the device was closed or lost; aErrIO once the device has failed
 * (five I/O failures in a row), until the stream is made anew. write: aErrNone, aErrWrite when
 * bytes stayed unsent, aErrIO as for get. Destroying the stream closes the device and releases the
 * interface.
 *
 * aErrParam for a null output or a zero serial number; aErrNotFound when no
 * module with that serial number is attached; aErrBusy when another program
 * holds its interface; aErrPermission without access rights;
 * aErrConfiguration when the device lacks the protocol interface;
 * aErrResource when USB cannot be initialised; aErrMemory when out of
 * memory. */
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

/* The device node of the module with that serial number, as this process
 * last saw it on USB (a stream's open or a discovery walk): the kernel
 * driver's node when it exists, else the node of the bus and address where
 * its serial number was read. For naming the program that holds a busy
 * module (aProcess.h). aErrNone with the path; aErrNotFound when the
 * module was not seen or the path does not fit; aErrParam for a null path
 * or a zero size. */
aErr aStream_USBNode(uint32_t serialNumber, char* path, size_t size);

/* Makes the next USB request (a stream, a discovery walk) start from a
 * fresh view of the bus, for a device that has come back under another
 * identity (restarted into its loader) and is not seen yet. Streams already
 * open keep working. Always aErrNone. */
aErr aStream_RefreshUSB(void);

#ifdef __cplusplus
}
#endif

#endif
