/* Byte stream over one USB module (libusb or the kernel driver's node). */

#include "unix_streamusb.h"

#include <stdio.h>
#include <stdlib.h>

#include "Tessaroid-C.h"
#include "aStreamWake.h"

namespace {

struct UsbStream {
    uint32_t serialNumber;
    tsusb_device* device;
    int wake; /* ends an await early (libusb only) */
    uint16_t check;
};

UsbStream* sStream(void* transport) {
    UsbStream* s = static_cast<UsbStream*>(transport);
    return s && s->check == aUSBSTREAM_CHECK ? s : nullptr;
}

aErr sGet(uint8_t* byte, void* transport) {
    UsbStream* s = sStream(transport);
    return s ? tsusb_get_from_device(s->device, byte) : static_cast<aErr>(aErrParam);
}

aErr sWrite(const uint8_t* data, size_t length, void* transport) {
    UsbStream* s = sStream(transport);
    return s ? tsusb_write_to_device(s->device, data, length) : static_cast<aErr>(aErrParam);
}

/* Sleeps until a completed IN transfer or a wake-up. */
aErr sAwait(uint32_t timeoutMs, void* transport) {
    UsbStream* s = sStream(transport);
    return s ? tsusb_await_from_device(s->device, timeoutMs, s->wake)
             : static_cast<aErr>(aErrParam);
}

void sWake(void* transport) {
    UsbStream* s = sStream(transport);
    if (s) aStreamWake_Signal(s->wake);
}

aErr sPut(uint8_t byte, void* transport) {
    return sWrite(&byte, 1, transport);
}

aErr sDelete(void* transport) {
    UsbStream* s = sStream(transport);
    if (!s) return aErrParam;
    /* The stream goes whatever closing says, so the record goes with it. */
    const aErr err = tsusb_close_tessaroid_device(s->device);
    tsusb_destroy(&s->device);
    aStreamWake_Destroy(&s->wake);
    s->check = 0;
    free(s);
    return err;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = NULL;
    if (serialNumber == 0) return aErrParam;
    const bool kernel = tsusb_is_kernel_driver_installed(serialNumber);
    char identifier[16];
    snprintf(identifier, sizeof identifier, "%08X", serialNumber);
    tsusb_device* device = tsusb_create_usb(!kernel);
    if (!device) return aErrResource;
    const aErr err = tsusb_open_tessaroid_device(device, identifier);
    if (err != aErrNone) {
        tsusb_destroy(&device);
        return err;
    }
    UsbStream* s = static_cast<UsbStream*>(calloc(1, sizeof(UsbStream)));
    const int wake = !kernel && s ? aStreamWake_Create() : -1;
    aStream* created =
        s && (kernel || wake >= 0) ? aStream_Create(sGet, sPut, sWrite, sDelete, s) : NULL;
    if (!created) {
        int unused = wake;
        aStreamWake_Destroy(&unused);
        free(s);
        tsusb_destroy(&device);
        return aErrMemory;
    }
    s->serialNumber = serialNumber;
    s->device = device;
    s->wake = wake;
    s->check = aUSBSTREAM_CHECK;
    /* The kernel node's read returns at once: a reader paces itself. */
    if (!kernel) {
        aStream_SetAwait(created, sAwait);
        aStream_SetWake(created, sWake);
    }
    *stream = created;
    return aErrNone;
}

tsusb_device* aStreamUSB_GetDevice(aStream* stream) {
    UsbStream* s = sStream(aStream_GetTransport(stream));
    return s ? s->device : NULL;
}

aErr aStream_USBNode(uint32_t serialNumber, char* path, size_t size) {
    if (!path || size == 0) return aErrParam;
    return tsusb_node_of(serialNumber, path, size) ? aErrNone : aErrNotFound;
}

aErr aStream_RefreshUSB(void) {
    /* A new libusb context enumerates the bus anew; the retired one lives
     * on until the open streams holding it are gone. */
    Tessaroid_libusb_exit();
    return aErrNone;
}
