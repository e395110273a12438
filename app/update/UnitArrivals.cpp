/*
 * Tracks units by serial number to tell new arrivals from units already known. seen() reports a
 * new unit once and marks it busy, and finished() must follow before its absences count again. A
 * unit stays known while at least one source still lists it.
 */
#include "UnitArrivals.h"

#include <algorithm>

void UnitArrivals::tolerate(size_t source, unsigned misses) {
    tolerance_[source] = std::max(misses, 1u);
}

unsigned UnitArrivals::misses(size_t source) const {
    const auto t = tolerance_.find(source);
    return t == tolerance_.end() ? 1u : t->second;
}

std::vector<uint32_t> UnitArrivals::seen(const std::vector<uint32_t>& present, size_t source) {
    std::vector<uint32_t> arrived;
    std::set<uint32_t> now;
    for (uint32_t serial : present) {
        if (!now.insert(serial).second) continue;  // twice in one walk
        // Read before the next line, which creates the entry.
        const bool known = known_.count(serial) != 0;
        known_[serial][source] = 0;
        if (known || busy_.count(serial)) continue;
        arrived.push_back(serial);
        busy_.insert(serial);
    }
    // Absences count only while a unit is idle: a busy one is away for
    // its own restarts.
    std::vector<uint32_t> missing;
    for (auto& unit : known_) {
        if (now.count(unit.first) || busy_.count(unit.first)) continue;
        const auto on = unit.second.find(source);
        // A source that never saw the unit has no say in its absence.
        if (on == unit.second.end()) continue;
        // With 3 misses allowed, the count goes 1, 2, and the third walk without the unit drops
        // this source.
        if (++on->second >= misses(source)) unit.second.erase(on);
        if (unit.second.empty()) missing.push_back(unit.first);
    }
    // Erased after the loop, since erasing inside it would invalidate its iterator.
    for (uint32_t serial : missing) known_.erase(serial);
    return arrived;
}

void UnitArrivals::finished(uint32_t serial, bool on_bus) {
    if (!busy_.erase(serial)) return;
    auto unit = known_.find(serial);
    if (unit == known_.end()) return;
    if (!on_bus) unit->second.erase(kBus);
    for (auto& on : unit->second) on.second = 0;  // counted again from here
    forgetIfGone(serial);
}

void UnitArrivals::forgetIfGone(uint32_t serial) {
    const auto unit = known_.find(serial);
    if (unit != known_.end() && unit->second.empty()) known_.erase(unit);
}
