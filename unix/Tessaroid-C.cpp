/* The process-wide libusb context with holds, so that retiring it never
 * frees it under a device that is still open. */

#include "Tessaroid-C.h"

#include <mutex>
#include <vector>

#include "aDebugging.h"
#include "tsusb_driver.h"

namespace {

// A retired context with its remaining holds. The count is above zero for as long as the entry is
// in the list.
struct Held {
    libusb_context* context;
    unsigned holders;
};

// Guards the current context, its count and the retired list together.
std::mutex sLock;
libusb_context* sCurrent = nullptr;
unsigned sCurrentHolders = 0;
std::vector<Held> sRetired; /* retired while still held */

/* Current context, created if absent; call with sLock held. */
libusb_context* sCurrentLocked() {
    if (!sCurrent) {
        libusb_context* created = nullptr;
        const int r = libusb_init(&created);
        if (r != 0) {
            aDebugging_Printf(aDEBUG_USB, "libusb_init: %s", libusb_error_name(r));
            return nullptr;
        }
        sCurrent = created;
        sCurrentHolders = 0;
    }
    return sCurrent;
}

}  // namespace

libusb_context* Tessaroid_libusb_context(void) {
    std::lock_guard<std::mutex> guard(sLock);
    return sCurrentLocked();
}

libusb_context* Tessaroid_libusb_init(void) {
    return Tessaroid_libusb_context();
}

void Tessaroid_libusb_exit(void) {
    /* The next context sees the bus afresh, the languages of its devices
     * included. */
    tsusb_forget_languages();
    std::lock_guard<std::mutex> guard(sLock);
    if (!sCurrent) return;
    if (sCurrentHolders == 0) {
        libusb_exit(sCurrent);
    } else {
        sRetired.push_back(Held{sCurrent, sCurrentHolders});
    }
    sCurrent = nullptr;
    sCurrentHolders = 0;
}

libusb_context* Tessaroid_libusb_hold(void) {
    std::lock_guard<std::mutex> guard(sLock);
    libusb_context* context = sCurrentLocked();
    // Counted under the same lock that fetched the context, so an exit on another thread cannot
    // free it in between.
    if (context) ++sCurrentHolders;
    return context;
}

void Tessaroid_libusb_release(libusb_context* context) {
    if (!context) return;
    std::lock_guard<std::mutex> guard(sLock);
    if (context == sCurrent) {
        // At zero the count stays put, since an unsigned decrement would wrap.
        if (sCurrentHolders) --sCurrentHolders;
        return;
    }
    for (auto it = sRetired.begin(); it != sRetired.end(); ++it) {
        if (it->context != context) continue;
        if (--it->holders == 0) {
            libusb_exit(it->context);
            // Erasing invalidates the iterator, so the loop must not go on after this.
            sRetired.erase(it);
        }
        return;
    }
}

unsigned Tessaroid_libusb_holders(void) {
    std::lock_guard<std::mutex> guard(sLock);
    unsigned total = sCurrentHolders;
    for (const Held& h : sRetired) total += h.holders;
    return total;
}
