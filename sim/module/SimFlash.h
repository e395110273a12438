// Sparse memory of the simulated module (its flash, and the RAM that holds
// a received loader image). Unwritten bytes read as 0xFF, as erased flash.
#ifndef TESSAROID_SIM_FLASH_H
#define TESSAROID_SIM_FLASH_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tsim {

class SimFlash {
   public:
    static constexpr uint32_t kPage = 4096;

    void write(uint32_t address, const uint8_t* bytes, size_t length);
    std::vector<uint8_t> read(uint32_t address, size_t length) const;
    void clear() {
        pages_.clear();
        written_ = 0;
    }
    bool empty() const { return pages_.empty(); }
    // Total number of bytes written since the last clear (rewrites count).
    uint64_t bytesWritten() const { return written_; }
    // Finds the first occurrence of `magic` and hands out the `extra`
    // bytes that follow it.
    bool find(const std::vector<uint8_t>& magic, size_t extra, uint32_t* at,
              std::vector<uint8_t>* following) const;

   private:
    std::map<uint32_t, std::vector<uint8_t>> pages_;
    uint64_t written_ = 0;
};

}  // namespace tsim

#endif
