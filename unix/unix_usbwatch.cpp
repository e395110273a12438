/* USB arrivals by libusb's hot-plug events, or by a bus walk period. */

#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Tessaroid-C.h"
#include "aDebugging.h"
#include "aUsbWatch.h"
#include "tsusb_events.h"

namespace {

// Lets a caller sleep until the set of attached USB devices may have changed. With hot-plug
// events, a libusb callback counts changes under a mutex and wakes the waiter. Without them, each
// wait is just a capped sleep that ends in success, so the caller looks at the bus itself. The
// mode is settled at creation and stays fixed until the watch is destroyed.
constexpr uint32_t kWatchCheck = 0x05B3A7C4;

}  // namespace

struct aUsbWatch {
    uint32_t check = kWatchCheck;
    libusb_context* context = nullptr;
    bool events = false;
    libusb_hotplug_callback_handle handle = 0;
    std::mutex lock;
    std::condition_variable changed;
    unsigned pending = 0; /* arrivals and departures not yet waited for */
};

namespace {

bool sValid(const aUsbWatch* watch) {
    return watch && watch->check == kWatchCheck;
}

/* On the event thread, with libusb's hot-plug lock held: only note it. */
int LIBUSB_CALL sOnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* reference) {
    aUsbWatch* watch = static_cast<aUsbWatch*>(reference);
    {
        std::lock_guard<std::mutex> guard(watch->lock);
        ++watch->pending;
    }
    watch->changed.notify_all();
    return 0; /* stay registered */
}

}  // namespace

aUsbWatch* aUsbWatch_Create(bool poll) {
    libusb_context* context = Tessaroid_libusb_hold();
    if (!context) return nullptr;
    aUsbWatch* watch = new aUsbWatch();
    watch->context = context;
    if (!poll && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // No flags are passed, so devices already attached cause no callback; only later changes
        // count.
        const int r = libusb_hotplug_register_callback(
            context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, sOnHotplug, watch, &watch->handle);
        if (r == LIBUSB_SUCCESS && tsusb_events_start(context) == aErrNone) {
            watch->events = true;
        } else {
            // The callback holds a pointer to the watch, so it is withdrawn when events can't
            // start and the watch falls back to polling.
            if (r == LIBUSB_SUCCESS) libusb_hotplug_deregister_callback(context, watch->handle);
            aDebugging_Printf(aDEBUG_USB,
                              "no USB hot-plug events (%s): walking the bus every %d ms",
                              libusb_error_name(r), aUSBWATCH_POLL_MS);
        }
    }
    return watch;
}

aErr aUsbWatch_Destroy(aUsbWatch** watch) {
    if (!watch || !sValid(*watch)) return aErrParam;
    aUsbWatch* w = *watch;
    if (w->events) {
        /* Deregistering waits out a callback in progress. */
        libusb_hotplug_deregister_callback(w->context, w->handle);
        tsusb_events_stop(w->context);
    }
    // The context goes last, as the calls above still use it.
    Tessaroid_libusb_release(w->context);
    w->check = 0; /* poison: a stale pointer fails the check */
    delete w;
    *watch = nullptr;
    return aErrNone;
}

aErr aUsbWatch_HasEvents(const aUsbWatch* watch, bool* events) {
    if (!sValid(watch) || !events) return aErrParam;
    *events = watch->events;
    return aErrNone;
}

aErr aUsbWatch_Wait(aUsbWatch* watch, uint32_t timeoutMs) {
    if (!sValid(watch)) return aErrParam;
    const bool events = watch->events;
    // With events the full timeout applies; when polling, the shorter of the timeout and the poll
    // period.
    const auto wait = std::chrono::milliseconds(
        events || timeoutMs < aUSBWATCH_POLL_MS ? timeoutMs : aUSBWATCH_POLL_MS);
    std::unique_lock<std::mutex> guard(watch->lock);
    // The count is tested before sleeping, so a change noted between two waits returns at once.
    const bool woken = watch->changed.wait_for(guard, wait, [watch] { return watch->pending > 0; });
    // Changes are merged: three pending events give one wake-up, and the next wait starts from
    // zero.
    watch->pending = 0;
    // When polling, an elapsed wait is reported as aErrNone, never aErrTimeout, so success means
    // "look again", not that something changed.
    return woken || !events ? aErrNone : aErrTimeout;
}
