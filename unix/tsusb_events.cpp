/* The event thread of each libusb context with open devices. */

#include "tsusb_events.h"

#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "aDebugging.h"

namespace {

/* Only a backstop: completions and a stop end the wait at once. */
constexpr long kEventWaitSeconds = 60;

struct EventThread {
    libusb_context* context = nullptr;
    unsigned uses = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

std::mutex& sLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::vector<std::unique_ptr<EventThread>>& sThreads() {
    static auto* threads = new std::vector<std::unique_ptr<EventThread>>();
    return *threads;
}

void sRun(EventThread* e) {
    while (!e->stop.load()) {
        timeval wait{kEventWaitSeconds, 0};
        const int r = libusb_handle_events_timeout(e->context, &wait);
        if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED)
            aDebugging_Printf(aDEBUG_USB, "libusb events: %s", libusb_error_name(r));
    }
}

}  // namespace

aErr tsusb_events_start(libusb_context* context) {
    if (!context) return aErrParam;
    std::lock_guard<std::mutex> guard(sLock());
    for (auto& e : sThreads())
        if (e->context == context) {
            ++e->uses;
            return aErrNone;
        }
    auto e = std::make_unique<EventThread>();
    e->context = context;
    e->uses = 1;
    try {
        e->thread = std::thread(sRun, e.get());
    } catch (const std::system_error&) {
        return aErrResource;
    }
    sThreads().push_back(std::move(e));
    return aErrNone;
}

void tsusb_events_stop(libusb_context* context) {
    std::unique_ptr<EventThread> ending;
    {
        std::lock_guard<std::mutex> guard(sLock());
        auto& threads = sThreads();
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            if ((*it)->context != context) continue;
            if (--(*it)->uses == 0) {
                ending = std::move(*it);
                threads.erase(it);
            }
            break;
        }
    }
    if (!ending) return;
    ending->stop.store(true);
    /* The interruption stays pending until the thread handles events, so
     * it is not lost when the thread is not waiting yet. */
    libusb_interrupt_event_handler(context);
    ending->thread.join();
}
