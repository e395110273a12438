#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

/* Packet numbers wrap; they are ordered by signed difference. */
bool sAfter(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

struct SerialPacket {
    uint32_t number; /* order of arrival in this FIFO */
    PacketPtr packet;
};

struct packetFifo {
    std::deque<SerialPacket> queue;
    std::condition_variable waiters;
    std::mutex lock;
    std::atomic<bool> open{true};
    std::atomic<uint32_t> windowStart{0}; /* oldest number held, or next when empty */
    std::atomic<uint32_t> nextNumber{0};

    /* Callers hold lock. */
    void updateWindow() { windowStart = queue.empty() ? nextNumber.load() : queue.front().number; }
    aPacket* take(std::deque<SerialPacket>::iterator entry) {
        aPacket* packet = entry->packet.release();
        queue.erase(entry);
        updateWindow();
        return packet;
    }
};

using FifoPtr = std::shared_ptr<packetFifo>;

struct Dictionary {
    std::mutex mutex;
    std::map<uint64_t, FifoPtr> fifos;
    uint64_t sequentialId = 1;
};

/* Built on first use, so a FIFO made during static initialisation works. */
Dictionary& sDictionary() {
    static Dictionary* dictionary =
        new Dictionary(); /* never destroyed: threads may outlive main */
    return *dictionary;
}

/* The FIFO named by the identifier, held by the caller after the
 * dictionary lock is released; null when unknown. */
FifoPtr sLookup(uint64_t id) {
    if (id == 0) return nullptr;
    Dictionary& d = sDictionary();
    std::lock_guard<std::mutex> guard(d.mutex);
    auto it = d.fifos.find(id);
    return it == d.fifos.end() ? nullptr : it->second;
}

using Clock = std::chrono::steady_clock;

Clock::time_point sDeadline(uint32_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

/* With the FIFO's lock held: waits until a packet is queued, the FIFO is
 * closed, keepWaiting (if given) turns false or the deadline passes. */
void sAwaitQueued(packetFifo& f, std::unique_lock<std::mutex>& guard, Clock::time_point deadline,
                  aPacketFifoCondition keepWaiting, void* reference) {
    f.waiters.wait_until(guard, deadline, [&] {
        return !f.queue.empty() || !f.open || (keepWaiting && !keepWaiting(reference));
    });
}

}  // namespace

uint64_t aPacketFifo_Create(void) {
    try {
        FifoPtr fifo = std::make_shared<packetFifo>();
        Dictionary& d = sDictionary();
        std::lock_guard<std::mutex> guard(d.mutex);
        const uint64_t id = d.sequentialId++;
        if (d.sequentialId == 0) d.sequentialId = 1;
        d.fifos.emplace(id, std::move(fifo));
        return id;
    } catch (const std::exception&) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* fifo) {
    if (!fifo) return aErrParam;
    try {
        FifoPtr f;
        {
            Dictionary& d = sDictionary();
            std::lock_guard<std::mutex> guard(d.mutex);
            auto it = d.fifos.find(*fifo);
            if (*fifo == 0 || it == d.fifos.end()) return aErrNotFound;
            f = std::move(it->second);
            d.fifos.erase(it);
        }
        {
            std::lock_guard<std::mutex> guard(f->lock);
            f->queue.clear();
            f->open = false;
            f->updateWindow();
        }
        f->waiters.notify_all();
        *fifo = 0;
        return aErrNone;
    } catch (const std::exception&) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(uint64_t fifo) {
    try {
        FifoPtr f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        return f->queue.size();
    } catch (const std::exception&) {
        return 0;
    }
}

aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet) {
    try {
        FifoPtr f = sLookup(fifo);
        if (!f || !aVALIDPACKET(packet)) return aErrParam;
        PacketPtr copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        {
            std::lock_guard<std::mutex> guard(f->lock);
            /* Destroyed between the look-up and now: nobody will read it. */
            if (!f->open) return aErrParam;
            f->queue.push_back(SerialPacket{f->nextNumber.load(), std::move(copy)});
            f->nextNumber.fetch_add(1);
            if (f->queue.size() > aPACKETFIFO_LIMIT) f->queue.pop_front();
            f->updateWindow();
        }
        f->waiters.notify_all();
        return aErrNone;
    } catch (const std::exception&) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(uint64_t fifo) {
    try {
        FifoPtr f = sLookup(fifo);
        if (!f) return NULL;
        std::lock_guard<std::mutex> guard(f->lock);
        if (f->queue.empty()) return NULL;
        return f->take(f->queue.begin());
    } catch (const std::exception&) {
        return NULL;
    }
}

aPacket* aPacketFifo_Await(uint64_t fifo, uint32_t timeoutMs) {
    return aPacketFifo_AwaitWhile(fifo, timeoutMs, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitWhile(uint64_t fifo, uint32_t timeoutMs, aPacketFifoCondition keepWaiting,
                                void* reference) {
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoPtr f = sLookup(fifo);
        if (!f) return NULL;
        std::unique_lock<std::mutex> guard(f->lock);
        sAwaitQueued(*f, guard, deadline, keepWaiting, reference);
        if (f->queue.empty()) return NULL; /* time-out, told to stop, or destroyed */
        return f->take(f->queue.begin());
    } catch (const std::exception&) {
        return NULL;
    }
}

aErr aPacketFifo_AwaitReady(uint64_t fifo, uint32_t timeoutMs, aPacketFifoCondition keepWaiting,
                            void* reference) {
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoPtr f = sLookup(fifo);
        if (!f) return aErrNotFound;
        std::unique_lock<std::mutex> guard(f->lock);
        sAwaitQueued(*f, guard, deadline, keepWaiting, reference);
        if (!f->open) return aErrNotFound;
        return f->queue.empty() ? aErrTimeout : aErrNone;
    } catch (const std::exception&) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Wake(uint64_t fifo) {
    try {
        FifoPtr f = sLookup(fifo);
        if (!f) return aErrNotFound;
        /* Taking the lock orders this wake after a waiter's last look at
         * its condition, so the wake cannot fall between that look and its
         * sleep. */
        { std::lock_guard<std::mutex> guard(f->lock); }
        f->waiters.notify_all();
        return aErrNone;
    } catch (const std::exception&) {
        return aErrUnknown;
    }
}

aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilter filter, void* reference) {
    if (!filter) return NULL;
    try {
        FifoPtr f = sLookup(fifo);
        if (!f) return NULL;
        std::lock_guard<std::mutex> guard(f->lock);
        for (auto it = f->queue.begin(); it != f->queue.end(); ++it) {
            if (filter(it->packet.get(), reference)) return f->take(it);
        }
        return NULL;
    } catch (const std::exception&) {
        return NULL;
    }
}

aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilter filter, void* reference,
                                uint32_t timeoutMs) {
    if (!filter) return NULL;
    try {
        const Clock::time_point deadline = sDeadline(timeoutMs);
        FifoPtr f = sLookup(fifo);
        if (!f) return NULL;
        std::unique_lock<std::mutex> guard(f->lock);
        /* Numbers up to lastExamined have been offered to the filter in
         * this call; a wake-up only looks at what came after them. */
        uint32_t lastExamined = f->windowStart.load() - 1;
        bool timedOut = false;
        for (;;) {
            auto it = std::partition_point(
                f->queue.begin(), f->queue.end(),
                [&](const SerialPacket& e) { return !sAfter(e.number, lastExamined); });
            for (; it != f->queue.end(); ++it) {
                lastExamined = it->number;
                if (filter(it->packet.get(), reference)) return f->take(it);
            }
            /* A time-out still looks once more at what came meanwhile. */
            if (!f->open || timedOut) return NULL;
            timedOut = f->waiters.wait_until(guard, deadline) == std::cv_status::timeout;
        }
    } catch (const std::exception&) {
        return NULL;
    }
}

size_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilter filter, void* reference) {
    if (!filter) return 0;
    try {
        FifoPtr f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        const size_t before = f->queue.size();
        /* Oldest first, one filter call per packet, the rest kept in order. */
        auto kept = std::remove_if(f->queue.begin(), f->queue.end(), [&](const SerialPacket& e) {
            return filter(e.packet.get(), reference);
        });
        f->queue.erase(kept, f->queue.end());
        f->updateWindow();
        return before - f->queue.size();
    } catch (const std::exception&) {
        return 0;
    }
}
