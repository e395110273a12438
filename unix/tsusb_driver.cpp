/* USB device layer: libusb path and kernel-driver node path. */

#include "tsusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Tessaroid-C.h"
#include "aDebugging.h"
#include "aFile.h"
#include "tsusb_transfers.h"

// Stored in a record when it is created and cleared when it is destroyed. The public calls compare
// it before they use a record.
#define TSUSB_CHECK 0x75B5

struct tsusb_device {
    uint8_t mode; /* 1 libusb, 0 kernel node */
    char identifier[TSUSB_IDENTIFIER_SIZE];
    int fd;
    libusb_device_handle* handle;
    std::atomic<uint8_t> state;
    uint8_t interfaceNumber;
    uint8_t writeEndpoint;
    uint8_t readEndpoint;
    tsusb_transfers* transfers; /* libusb mode, while ready */
    std::atomic<uint8_t> errorCount;
    uint16_t readMaxPacket;
    uint16_t writeMaxPacket;
    libusb_context* context; /* held while the record lives (libusb mode) */
    uint16_t check;
};

namespace {

constexpr unsigned kWriteTimeoutMs = 50;
// Counts all failed transfers within one write call, in a row or not. If each one times out at 50
// ms, the call gives up after about 500 ms.
constexpr int kMaxFailedTransfers = 10;
constexpr uint8_t kTolerated = 4; /* I/O failures in a row that stay hidden */
// Bounds the write calls for one buffer, including those that moved nothing, so a node that stays
// full cannot hold the caller forever.
constexpr int kMaxNodeWrites = 1000;
/* Some hosts drop a bulk transfer of exactly 512 bytes. */
constexpr size_t kAvoidedChunk = 512;

bool sValid(const tsusb_device* d) {
    return d && d->check == TSUSB_CHECK;
}

/* Passes one libusb-path result through the error tolerance: a few I/O
 * failures in a row are hidden, the next one fails the device for good. */
aErr sTolerate(tsusb_device* d, aErr err, bool reading) {
    // Any other result, including aErrNotReady from an idle link, starts the count again.
    if (err != aErrIO) {
        d->errorCount.store(0);
        return err;
    }
    // When the exchange fails, before is reloaded with the current count. The value tested below
    // is therefore the one this call really incremented, even with a reader and a writer failing
    // at the same time.
    uint8_t before = d->errorCount.load();
    /* Saturating increment: the count must never wrap back into the
     * tolerated range. */
    while (before != 0xFF && !d->errorCount.compare_exchange_weak(before, before + 1)) {
    }
    // Failures one to four see 0 to 3 here and are hidden. The fifth sees 4 and moves the device
    // to the failed state.
    if (before < kTolerated) return reading ? aErrNotReady : aErrNone;
    d->state.store(kTsusbFailed);
    return aErrIO;
}

/* Result for a libusb-path transfer attempted outside the ready state. */
aErr sNotReadyState(uint8_t state) {
    switch (state) {
        case kTsusbClosed:
            return aErrConnection;
        case kTsusbCreated:
        case kTsusbOpened:
            return aErrNotReady;
        default:
            return aErrIO;
    }
}

/* Finds the protocol interface and its endpoints; false when missing. */
bool sFindEndpoints(tsusb_device* d, libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    // A device without a readable active configuration is judged by its first configuration
    // instead.
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return false;
    bool found = false;
    // Zero stands for not found. That is unambiguous because endpoint 0 is the control endpoint
    // and cannot be a bulk address.
    uint8_t in = 0, out = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceClass != TSUSB_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != TSUSB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != TSUSB_INTERFACE_PROTOCOL)
                continue;
            found = true;
            d->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // The transfer type is 0 for control, 1 for isochronous, 2 for bulk and 3 for
                // interrupt, so this bit is set for just the last two.
                if (!(ep.bmAttributes & 0x02)) continue; /* bulk or interrupt only */
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = ep.bEndpointAddress;
                else
                    out = ep.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    // interfaceNumber may already be written when this fails. The caller clears it with
    // sForgetEndpoints.
    if (!found || !in || !out) return false;
    d->readEndpoint = in;
    d->writeEndpoint = out;
    // libusb reports failure here as a negative number, which gets the same fallback of 64 as a
    // zero size.
    const int rmax = libusb_get_max_packet_size(dev, in);
    const int wmax = libusb_get_max_packet_size(dev, out);
    /* A descriptor that claims a zero size would stall every write. */
    d->readMaxPacket = static_cast<uint16_t>(rmax > 0 ? rmax : 64);
    d->writeMaxPacket = static_cast<uint16_t>(wmax > 0 ? wmax : 64);
    return true;
}

/* The next chunk of a write with that many bytes left: at most one
 * endpoint packet, never exactly kAvoidedChunk. */
size_t sChunk(const tsusb_device* d, size_t left) {
    size_t chunk = left < d->writeMaxPacket ? left : d->writeMaxPacket;
    if (chunk == kAvoidedChunk) chunk = kAvoidedChunk - 1;
    return chunk;
}

size_t sLargestChunk(const tsusb_device* d) {
    return d->writeMaxPacket;
}

/* Ends the transfers and closes the handle. A transfer libusb never gave
 * back keeps its handle open rather than closing it under libusb. */
void sCloseLibusb(tsusb_device* d) {
    if (!tsusb_transfers_stop(&d->transfers)) {
        d->handle = nullptr;
        return;
    }
    libusb_release_interface(d->handle, d->interfaceNumber);
    libusb_close(d->handle);
    d->handle = nullptr;
}

// Call this only after the interface has been released, because the release needs interfaceNumber.
void sForgetEndpoints(tsusb_device* d) {
    d->interfaceNumber = 0;
    d->readEndpoint = 0;
    d->writeEndpoint = 0;
}

/* Where each serial number was last read: bus number and device address.
 * A device plugged again gets a new address, so a stale place at worst
 * costs one open that reads another serial number. */
struct SeenSerial {
    std::string serial;
    uint8_t bus;
    uint8_t address;
};
constexpr size_t kSeenLimit = 256;

// The mutex and the table below are allocated once and never destroyed, so they remain usable
// during static destruction at process exit. Take this lock before touching sSeen.
std::mutex& sSeenLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::vector<SeenSerial>& sSeen() {
    static std::vector<SeenSerial>* seen = new std::vector<SeenSerial>();
    return *seen;
}

bool sSeenAt(const char* serial, libusb_device* dev) {
    const uint8_t bus = libusb_get_bus_number(dev);
    const uint8_t address = libusb_get_device_address(dev);
    std::lock_guard<std::mutex> guard(sSeenLock());
    // The table keeps one entry per place, so the first match on bus and address settles the
    // answer. A place not yet recorded counts as no match.
    for (const SeenSerial& s : sSeen())
        if (s.bus == bus && s.address == address) return s.serial == serial;
    return false;
}

/* The first language of each device appearance's strings, by bus number
 * and device address: a string read then needs one request instead of
 * two. A device plugged again gets a new address; a stale entry that the
 * device refuses is dropped and the languages are read again. */
struct SeenLanguage {
    uint16_t language;
    uint8_t bus;
    uint8_t address;
};

std::vector<SeenLanguage>& sLanguages() {
    static std::vector<SeenLanguage>* seen = new std::vector<SeenLanguage>();
    return *seen;
}

bool sCachedLanguage(uint8_t bus, uint8_t address, uint16_t* language) {
    std::lock_guard<std::mutex> guard(sSeenLock());
    for (const SeenLanguage& s : sLanguages())
        if (s.bus == bus && s.address == address) {
            *language = s.language;
            return true;
        }
    return false;
}

void sNoteLanguage(uint8_t bus, uint8_t address, const uint16_t* language) {
    std::lock_guard<std::mutex> guard(sSeenLock());
    std::vector<SeenLanguage>& seen = sLanguages();
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->bus == bus && it->address == address) {
            seen.erase(it);
            break;
        }
    if (!language) return;
    if (seen.size() >= kSeenLimit) seen.erase(seen.begin());
    seen.push_back(SeenLanguage{*language, bus, address});
}

/* String `index` in `language` as ASCII, the way libusb's own ASCII read
 * gives it ('?' for what is not ASCII); its length, or a libusb error. */
int sReadStringIn(libusb_device_handle* handle, uint8_t index, uint16_t language,
                  unsigned char* text, int length) {
    unsigned char d[255];
    const int r = libusb_get_string_descriptor(handle, index, language, d, sizeof d);
    if (r < 0) return r;
    if (r < 2 || d[1] != LIBUSB_DT_STRING || d[0] > r) return LIBUSB_ERROR_IO;
    int n = 0;
    for (int at = 2; at + 1 < d[0] && n < length - 1; at += 2)
        text[n++] = (d[at] & 0x80) || d[at + 1] ? '?' : d[at];
    text[n] = 0;
    return n;
}

/* The device last seen with the identifier first, then the rest in bus
 * order. */
std::vector<ssize_t> sOpenOrder(libusb_device** list, ssize_t count, const char* identifier) {
    // Holds indices into list. With four devices and a match at index 2 the order is 2, 0, 1, 3.
    std::vector<ssize_t> order;
    order.reserve(static_cast<size_t>(count));
    for (ssize_t i = 0; i < count; ++i)
        if (sSeenAt(identifier, list[i])) {
            order.push_back(i);
            break;
        }
    // Skips just the index already placed in front. Without a match, index 0 goes in because order
    // is empty, and the others follow because they differ from it, so the result is plain bus
    // order.
    for (ssize_t i = 0; i < count; ++i)
        if (order.empty() || order.front() != i) order.push_back(i);
    return order;
}

aErr sOpenLibusb(tsusb_device* d) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(d->context, &list);
    if (count < 0) {
        aDebugging_Printf(aDEBUG_USB, "libusb_get_device_list: %s",
                          libusb_error_name(static_cast<int>(count)));
        return aErrNotFound;
    }
    aErr err = aErrNotFound;
    for (const ssize_t i : sOpenOrder(list, count, d->identifier)) {
        libusb_device* dev = list[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != 0 || !is_tessaroid_device(&desc)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) != 0) continue;
        /* At most 255 bytes, so the terminator always fits. */
        unsigned char serial[TSUSB_IDENTIFIER_SIZE];
        const int n = desc.iSerialNumber
                          ? tsusb_read_string(handle, desc.iSerialNumber, serial, sizeof serial - 1)
                          : -1;
        if (n < 0) {
            libusb_close(handle);
            continue;
        }
        serial[n] = 0;
        tsusb_note_serial(dev, reinterpret_cast<char*>(serial));
        if (strcmp(reinterpret_cast<char*>(serial), d->identifier) != 0) {
            libusb_close(handle);
            continue;
        }
        d->handle = handle;
        d->state.store(kTsusbOpened);
        if (!sFindEndpoints(d, dev)) {
            err = aErrConfiguration;
        } else {
            const int r = libusb_claim_interface(handle, d->interfaceNumber);
            switch (r) {
                case 0:
                    err = aErrNone;
                    break;
                case LIBUSB_ERROR_BUSY:
                case LIBUSB_ERROR_NO_DEVICE:
                    err = aErrBusy;
                    break;
                case LIBUSB_ERROR_ACCESS:
                    err = aErrPermission;
                    break;
                default:
                    err = aErrUnknown;
                    break;
            }
            if (r != 0)
                aDebugging_Printf(aDEBUG_USB, "claim %s: %s", d->identifier, libusb_error_name(r));
        }
        if (err == aErrNone) {
            d->transfers =
                tsusb_transfers_start(d->context, handle, d->readEndpoint, d->writeEndpoint,
                                      sLargestChunk(d), kWriteTimeoutMs);
            if (!d->transfers) {
                libusb_release_interface(handle, d->interfaceNumber);
                err = aErrResource;
            }
        }
        if (err == aErrNone) {
            d->errorCount.store(0);
            d->state.store(kTsusbReady);
        } else {
            libusb_close(handle);
            d->handle = nullptr;
            sForgetEndpoints(d);
            d->state.store(kTsusbClosed);
        }
        break;
    }
    libusb_free_device_list(list, 1);
    return err;
}

aErr sOpenNode(tsusb_device* d) {
    char path[aFILE_MAX_PATH];
    const int n = snprintf(path, sizeof path, "%s/" TSUSB_NODE_PREFIX "%s", tsusb_node_directory(),
                           d->identifier);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return aErrIO;
    /* The driver answers an empty read with EFAULT; without it, a node must
     * not hold the reading thread either. */
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        aDebugging_Printf(aDEBUG_USB, "open %s: %s", path, strerror(errno));
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    d->fd = fd;
    d->state.store(kTsusbReady);
    return aErrNone;
}

aErr sWriteLibusb(tsusb_device* d, const uint8_t* data, size_t length) {
    const uint8_t state = d->state.load();
    if (state == kTsusbFailed) return aErrIO;
    if (state != kTsusbReady) return sTolerate(d, sNotReadyState(state), false);
    aErr err = aErrNone;
    size_t done = 0;
    int failed = 0;
    while (done < length && failed < kMaxFailedTransfers) {
        size_t chunks[TSUSB_OUT_TRANSFERS];
        size_t count = 0;
        for (size_t at = done; at < length && count < TSUSB_OUT_TRANSFERS; ++count) {
            chunks[count] = sChunk(d, length - at);
            at += chunks[count];
        }
        const tsusb_batch batch = tsusb_transfers_send(d->transfers, data + done, chunks, count);
        /* Bytes a failed transfer still moved are never sent twice. */
        done += batch.sent;
        if (batch.scattered) {
            /* Later chunks went ahead of one that fell short: the bytes
             * arrived out of order, and sending more cannot mend that. */
            err = aErrWrite;
            break;
        }
        if (batch.status == LIBUSB_TRANSFER_COMPLETED) continue;
        ++failed;
        if (batch.status == LIBUSB_TRANSFER_STALL &&
            libusb_clear_halt(d->handle, d->writeEndpoint) != 0)
            err = aErrIO;
    }
    if (done < length) err = aErrWrite;
    return sTolerate(d, err, false);
}

aErr sGetLibusb(tsusb_device* d, uint8_t* byte) {
    const uint8_t state = d->state.load();
    if (state == kTsusbFailed) return aErrIO;
    if (state != kTsusbReady) return sTolerate(d, sNotReadyState(state), true);
    switch (tsusb_transfers_get(d->transfers, byte)) {
        case kTsusbTakeByte:
            d->errorCount.store(0);
            return aErrNone;
        case kTsusbTakeNothing:
            /* Waiting is no failure, nor a success that ends a run of them. */
            return aErrNotReady;
        case kTsusbTakeStalled:
            return sTolerate(d, aErrNotReady, true);
        default:
            return sTolerate(d, aErrIO, true);
    }
}

aErr sWriteNode(tsusb_device* d, const uint8_t* data, size_t length) {
    if (d->fd < 0) return aErrMode;
    size_t done = 0;
    for (int calls = 0; done < length && calls < kMaxNodeWrites; ++calls) {
        const ssize_t n = write(d->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return aErrIO;
        }
    }
    return done < length ? aErrIO : aErrNone;
}

// Reads straight from the node one byte at a time, without the record's buffer. Errors here bypass
// sTolerate, so the first real one reaches the caller.
aErr sGetNode(tsusb_device* d, uint8_t* byte) {
    if (d->fd < 0) return aErrMode;
    const ssize_t n = read(d->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrNotReady;
    switch (errno) {
        case EFAULT: /* the driver's "nothing waiting" */
        case EAGAIN:
        case EINTR:
            return aErrNotReady;
        default:
            return aErrIO;
    }
}

}  // namespace

// Product numbers with the top bit set are left out: with the right vendor, 0x0001 passes and
// 0x8001 does not. A null descriptor gives false.
bool is_tessaroid_device(const struct libusb_device_descriptor* descriptor) {
    return descriptor && descriptor->idVendor == TSUSB_VENDOR_ID &&
           !(descriptor->idProduct & 0x8000);
}

tsusb_device* tsusb_create_usb(bool useLibusb) {
    libusb_context* context = nullptr;
    // The hold is taken before the allocation and given back if that fails. In node mode context
    // is null, which the release accepts.
    if (useLibusb && !(context = Tessaroid_libusb_hold())) return nullptr;
    tsusb_device* d = new (std::nothrow) tsusb_device();
    if (!d) {
        Tessaroid_libusb_release(context);
        return nullptr;
    }
    d->mode = useLibusb ? 1 : 0;
    d->fd = -1;
    d->context = context;
    d->state.store(kTsusbCreated);
    d->check = TSUSB_CHECK;
    return d;
}

aErr tsusb_destroy(tsusb_device** device) {
    if (!device || !sValid(*device)) return aErrParam;
    tsusb_device* d = *device;
    if (d->handle) sCloseLibusb(d);
    if (d->fd >= 0) close(d->fd);
    Tessaroid_libusb_release(d->context);
    d->check = 0;
    delete d;
    *device = nullptr;
    return aErrNone;
}

// Read from the environment on each call, with an empty value treated as unset.
const char* tsusb_node_directory(void) {
    const char* dir = getenv(TSUSB_NODE_DIR_ENV);
    return dir && *dir ? dir : "/dev";
}

// Tests for the node of this one serial number, written as eight upper-case hex digits: 0x1A2B
// looks for a name ending in 00001A2B.
bool tsusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[aFILE_MAX_PATH];
    const int n = snprintf(path, sizeof path, "%s/" TSUSB_NODE_PREFIX "%08X",
                           tsusb_node_directory(), serialNumber);
    return n > 0 && static_cast<size_t>(n) < sizeof path && aFile_Exists(path);
}

bool tsusb_node_of(uint32_t serialNumber, char* path, size_t size) {
    if (!path || size == 0) return false;
    int n =
        snprintf(path, size, "%s/" TSUSB_NODE_PREFIX "%08X", tsusb_node_directory(), serialNumber);
    if (n > 0 && static_cast<size_t>(n) < size && aFile_Exists(path)) return true;
    char identifier[16];
    snprintf(identifier, sizeof identifier, "%08X", serialNumber);
    std::lock_guard<std::mutex> guard(sSeenLock());
    for (const SeenSerial& s : sSeen())
        if (s.serial == identifier) {
            /* Where Linux's usbfs puts the node of a bus and address. */
            n = snprintf(path, size, "/dev/bus/usb/%03u/%03u", s.bus, s.address);
            return n > 0 && static_cast<size_t>(n) < size;
        }
    return false;
}

int tsusb_read_string(libusb_device_handle* handle, uint8_t index, unsigned char* text,
                      int length) {
    if (!handle || !text || length < 1 || index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* device = libusb_get_device(handle);
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    uint16_t language = 0;
    if (sCachedLanguage(bus, address, &language)) {
        const int r = sReadStringIn(handle, index, language, text, length);
        if (r >= 0 || r == LIBUSB_ERROR_NO_DEVICE) return r;
        sNoteLanguage(bus, address, nullptr);
    }
    unsigned char languages[255];
    const int r = libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages);
    if (r < 0) return r;
    if (r < 4 || languages[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
    language = static_cast<uint16_t>(languages[2] | languages[3] << 8);
    sNoteLanguage(bus, address, &language);
    return sReadStringIn(handle, index, language, text, length);
}

void tsusb_forget_languages(void) {
    std::lock_guard<std::mutex> guard(sSeenLock());
    sLanguages().clear();
}

void tsusb_note_serial(libusb_device* device, const char* serial) {
    if (!device || !serial) return;
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    std::lock_guard<std::mutex> guard(sSeenLock());
    std::vector<SeenSerial>& seen = sSeen();
    for (SeenSerial& s : seen)
        if (s.bus == bus && s.address == address) {
            // Another device now sits at this place, or the same one was read again. Overwriting
            // keeps one entry per place.
            s.serial = serial;
            return;
        }
    // New entries go to the back, so at the limit the one added earliest is dropped.
    if (seen.size() >= kSeenLimit) seen.erase(seen.begin());
    seen.push_back(SeenSerial{serial, bus, address});
}

aErr tsusb_open_tessaroid_device(tsusb_device* device, const char* identifier) {
    if (!sValid(device) || !identifier) return aErrParam;
    if (device->state.load() == 0) return aErrResource;
    /* A record already open is closed first, so nothing leaks or stays claimed. */
    if (device->handle || device->fd >= 0) tsusb_close_tessaroid_device(device);
    // An identifier longer than the field is cut to fit, and the cut text is what the open then
    // uses.
    snprintf(device->identifier, sizeof device->identifier, "%s", identifier);
    return device->mode ? sOpenLibusb(device) : sOpenNode(device);
}

aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* data, size_t length) {
    // A null pointer is accepted when the length is zero.
    if (!sValid(device) || (!data && length)) return aErrParam;
    return device->mode ? sWriteLibusb(device, data, length) : sWriteNode(device, data, length);
}

aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte) {
    if (!sValid(device) || !byte) return aErrParam;
    return device->mode ? sGetLibusb(device, byte) : sGetNode(device, byte);
}

aErr tsusb_close_tessaroid_device(tsusb_device* device) {
    if (!sValid(device)) return aErrParam;
    if (device->mode) {
        if (!device->handle) return aErrMode;
        sCloseLibusb(device);
        sForgetEndpoints(device);
    } else {
        if (device->fd < 0) return aErrNone;
        const int fd = device->fd;
        device->fd = -1; /* gone whatever close says */
        device->state.store(kTsusbClosed);
        if (close(fd) != 0) return aErrCancel;
    }
    device->state.store(kTsusbClosed);
    return aErrNone;
}

aErr tsusb_await_from_device(tsusb_device* device, uint32_t timeoutMs, int wake) {
    if (!sValid(device)) return aErrParam;
    /* Outside the ready state, and on the kernel node, a get answers at once. */
    if (!device->mode || device->state.load() != kTsusbReady || !device->transfers) return aErrNone;
    return tsusb_transfers_await(device->transfers, timeoutMs, wake);
}

// Zero stands for an invalid record, and a state of zero is also what the open call refuses.
int tsusb_get_state(const tsusb_device* device) {
    return sValid(device) ? device->state.load() : 0;
}
