// A fixed ring for one producer thread and one consumer thread, without a
// lock. The slot at the read index is never written, so at most
// capacity - 1 items are queued.
#ifndef TESSAROID_CPP_LOCKLESSQUEUE_SPSC_H
#define TESSAROID_CPP_LOCKLESSQUEUE_SPSC_H

#include <stdint.h>

#include <atomic>
#include <utility>
#include <vector>

template <typename T>
class LocklessQueue_SPSC {
   public:
    // capacity: 2 to 65535.
    explicit LocklessQueue_SPSC(uint16_t capacity) : m_items(capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer: false when full (the item stays the caller's).
    bool push(T&& item) {
        const uint16_t write = m_write.load(std::memory_order_relaxed);
        const uint16_t next = advance(write);
        if (next == m_read.load(std::memory_order_acquire)) return false;
        m_items[write] = std::move(item);
        m_write.store(next, std::memory_order_release);
        return true;
    }
    // Consumer: false when empty.
    bool pop(T* item) {
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire)) return false;
        *item = std::move(m_items[read]);
        m_read.store(advance(read), std::memory_order_release);
        return true;
    }
    bool empty() const {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }
    uint16_t capacity() const { return static_cast<uint16_t>(m_items.size()); }

   private:
    uint16_t advance(uint16_t index) const {
        return static_cast<uint16_t>(index + 1u == m_items.size() ? 0 : index + 1);
    }

    std::vector<T> m_items;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

#endif
