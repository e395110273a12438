/*
 * Stores memory as 4096-byte pages in a map keyed by their start address, and creates a page only
 * when a write touches it. write and read walk a range page by page with a 64-bit position, so a
 * range that runs past the top of the address space stops there instead of wrapping to 0. find
 * searches through read.
 */
#include "SimFlash.h"

#include <algorithm>
#include <cstring>

namespace tsim {

void SimFlash::write(uint32_t address, const uint8_t* bytes, size_t length) {
    uint64_t at = address;
    size_t done = 0;
    while (done < length && at <= UINT32_MAX) {
        uint32_t base = static_cast<uint32_t>(at) & ~(kPage - 1);
        size_t offset = static_cast<size_t>(at - base);
        // Four bytes at 0x1FFE give base 0x1000 and offset 4094, so two go here and two into the
        // page at 0x2000.
        size_t n = std::min<size_t>(length - done, kPage - offset);
        std::vector<uint8_t>& page = pages_[base];
        if (page.empty()) page.assign(kPage, 0xFF);
        std::memcpy(page.data() + offset, bytes + done, n);
        done += n;
        at += n;
    }
    written_ += done;
}

std::vector<uint8_t> SimFlash::read(uint32_t address, size_t length) const {
    std::vector<uint8_t> out(length, 0xFF);
    uint64_t at = address;
    size_t done = 0;
    while (done < length && at <= UINT32_MAX) {
        uint32_t base = static_cast<uint32_t>(at) & ~(kPage - 1);
        size_t offset = static_cast<size_t>(at - base);
        size_t n = std::min<size_t>(length - done, kPage - offset);
        auto it = pages_.find(base);
        if (it != pages_.end()) std::memcpy(out.data() + done, it->second.data() + offset, n);
        done += n;
        at += n;
    }
    return out;
}

bool SimFlash::find(const std::vector<uint8_t>& magic, size_t extra, uint32_t* at,
                    std::vector<uint8_t>* following) const {
    if (magic.empty()) return false;
    const size_t span = magic.size() + extra;
    // The map is ordered by address, so the first hit is the lowest among markers that start in a
    // stored page.
    for (const auto& entry : pages_) {
        // Read a little past the page so that a marker across a page
        // boundary is still found.
        std::vector<uint8_t> window = read(entry.first, kPage + span - 1);
        for (size_t i = 0; i < kPage; ++i) {
            if (std::memcmp(window.data() + i, magic.data(), magic.size()) == 0) {
                if (at) *at = entry.first + static_cast<uint32_t>(i);
                if (following)
                    following->assign(window.begin() + i + magic.size(), window.begin() + i + span);
                return true;
            }
        }
    }
    return false;
}

}  // namespace tsim
