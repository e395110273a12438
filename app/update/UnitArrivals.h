// Which units a station takes next: each appearance of a serial number once.
// A unit being handled may leave the bus and come back (its own restart
// into the loader or into new firmware): that is not a new unit. A unit
// absent from the bus once its handling ends, or unplugged while idle, is
// forgotten, so that plugging it in again makes it new again (a failed unit
// gets another try). Pure bookkeeping: the caller walks the bus.
#ifndef UPDATER_UNIT_ARRIVALS_H
#define UPDATER_UNIT_ARRIVALS_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

class UnitArrivals {
   public:
    // What a walk of the bus found: the units that are new, in the order
    // given. Each is taken as busy until finished().
    std::vector<uint32_t> seen(const std::vector<uint32_t>& present);
    // Its handling is over; whether it is on the bus right now (the last
    // walk may be older than the end of its handling).
    void finished(uint32_t serial, bool present);

    size_t busy() const { return busy_.size(); }

   private:
    std::set<uint32_t> present_;  // on the bus at the last walk, or busy
    std::set<uint32_t> busy_;
};

#endif
