#include "UnitArrivals.h"

std::vector<uint32_t> UnitArrivals::seen(const std::vector<uint32_t>& present) {
    std::vector<uint32_t> arrived;
    std::set<uint32_t> now(busy_);
    for (uint32_t serial : present) {
        if (!now.insert(serial).second) continue;  // busy, or twice in one walk
        if (!present_.count(serial)) {
            arrived.push_back(serial);
            busy_.insert(serial);
        }
    }
    present_ = std::move(now);
    return arrived;
}

void UnitArrivals::finished(uint32_t serial, bool present) {
    busy_.erase(serial);
    if (!present) present_.erase(serial);
}
