#ifndef TESSAROID_AACTOREND_H
#define TESSAROID_AACTOREND_H

/* The end of a CZMQ actor as this program sees it. zactor_destroy returns
 * once the actor's procedure has returned, but that hand-shake travels
 * through ZeroMQ, which ThreadSanitizer cannot see into; an actor marks its
 * end here as its last act, and whoever destroyed it waits for the mark
 * before touching what the actor used. C++ only. */

#include <atomic>
#include <thread>

#include "aTime.h"

class aActorEnd {
   public:
    void mark() { ended_.store(true, std::memory_order_release); }
    /* After zactor_destroy: at once in practice; bounded in any case. */
    void await() const {
        const uint32_t start = aTime_GetMSTicks();
        while (!ended_.load(std::memory_order_acquire) && aTime_GetMSTicks() - start < 1000)
            std::this_thread::yield();
    }
    void reset() { ended_.store(false, std::memory_order_relaxed); }

   private:
    std::atomic<bool> ended_{false};
};

#endif
