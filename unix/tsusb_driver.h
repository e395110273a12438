#ifndef TESSAROID_TSUSB_DRIVER_H
#define TESSAROID_TSUSB_DRIVER_H

/* USB device layer: one Tessaroid module reached through libusb or through
 * the kernel driver's device node.
 *
 * One thread may read while another writes the same record; open, close
 * and destroy must not run alongside them. */

#include <libusb.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TSUSB_VENDOR_ID 0x24FF
#define TSUSB_INTERFACE_CLASS 0xFF
#define TSUSB_INTERFACE_SUBCLASS 0x88
#define TSUSB_INTERFACE_PROTOCOL 0x10
#define TSUSB_IDENTIFIER_SIZE 256
#define TSUSB_READ_BUFFER_SIZE 1024
#define TSUSB_NODE_PREFIX "tessaroid."
/* Names the directory that holds the kernel driver's nodes (default /dev). */
#define TSUSB_NODE_DIR_ENV "TESSAROID_DEVICE_DIR"

typedef enum {
    kTsusbCreated = 1,
    kTsusbClosed = 2, /* closed, or lost */
    kTsusbOpened = 3, /* found and opened, interface not yet claimed */
    kTsusbReady = 4,
    kTsusbFailed = 5 /* error tolerance exhausted */
} tsusb_state;

typedef struct tsusb_device tsusb_device; /* opaque */

/* True for a member of the family: vendor 0x24FF, product ID below 0x8000. */
bool is_tessaroid_device(const struct libusb_device_descriptor* descriptor);

/* New record in libusb mode (true, takes a hold on the shared context) or
 * kernel-driver mode (false), state created. Null when out of memory or,
 * in libusb mode, when libusb cannot start. */
tsusb_device* tsusb_create_usb(bool useLibusb);
/* Closes what is still open, releases the context hold, frees the record
 * and nulls the pointer. aErrParam for a null or invalid record. */
aErr tsusb_destroy(tsusb_device** device);

/* Directory of the kernel driver's nodes: $TESSAROID_DEVICE_DIR, else /dev. */
const char* tsusb_node_directory(void);
/* True when the kernel driver's node of that serial number exists. */
bool tsusb_is_kernel_driver_installed(uint32_t serialNumber);

/* Opens the module whose serial-number text (eight upper-case hex digits)
 * is the identifier, by the record's mode. libusb: aErrNotFound,
 * aErrConfiguration (no protocol interface or endpoint), aErrBusy (claimed
 * elsewhere, or gone while claiming), aErrPermission, aErrUnknown. Kernel
 * node: aErrBusy, aErrIO. */
aErr tsusb_open_tessaroid_device(tsusb_device* device, const char* identifier);
/* String descriptor `index` (not 0) of an open device as ASCII text, as
 * libusb_get_string_descriptor_ascii gives it (at most length - 1
 * characters and a terminator): its length or a libusb error. The
 * device's first language is kept for its appearance on the bus, so that
 * later reads ask for the string alone; a read in a kept language that
 * fails reads the languages again once. */
int tsusb_read_string(libusb_device_handle* handle, uint8_t index, unsigned char* text, int length);
/* Forgets the languages kept by tsusb_read_string. */
void tsusb_forget_languages(void);
/* Notes that the device on the bus answered with this serial-number text,
 * so that the next open of that serial number tries it first rather than
 * opening every module in turn. Only a hint: the open reads and compares
 * the serial number again. */
void tsusb_note_serial(libusb_device* device, const char* serial);
/* The device node of the module with that serial number: the kernel
 * driver's when it exists, else usbfs's node of the bus and address where
 * its serial number was last read (tsusb_note_serial). False when neither
 * is known or the path does not fit. */
bool tsusb_node_of(uint32_t serialNumber, char* path, size_t size);
/* Writes all bytes (libusb: in chunks of the endpoint size, never exactly
 * 512 bytes, several in flight at once) and returns once the device has
 * taken them. aErrWrite when bytes stayed unsent; see the error tolerance
 * in aStreamUSB.h. */
aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* data, size_t length);
/* One byte: aErrNone with it, aErrNotReady when none has arrived yet
 * (never waits). */
aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte);
/* Waits up to timeoutMs until a get has something to report (a byte, a
 * failure) or the wake-up descriptor (aStreamWake.h; -1: none) is
 * signalled: aErrNone, or aErrNotReady when the time ran out. Answers at
 * once on the kernel node and outside the ready state. aErrParam for an
 * invalid record. */
aErr tsusb_await_from_device(tsusb_device* device, uint32_t timeoutMs, int wake);
/* Releases the interface and closes the device; state closed. aErrMode
 * when nothing is open (libusb); aErrCancel when closing the node fails. */
aErr tsusb_close_tessaroid_device(tsusb_device* device);

/* The record's state (tsusb_state); 0 for a null or invalid record. */
int tsusb_get_state(const tsusb_device* device);

#ifdef __cplusplus
}
#endif

#endif
