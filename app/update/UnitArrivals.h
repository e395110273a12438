// Which units a station takes next: each appearance of a serial number once.
// A unit being handled may leave and come back (its own restart into the
// loader or into new firmware): that is not a new unit. A unit gone once its
// handling ends, or unplugged while idle, is forgotten, so that its return
// makes it new again (a failed unit gets another try).
//
// Units are found by walks of one or more sources (the USB bus, searches of
// the network). A source may miss a unit that is there (a lost datagram):
// it forgets one only after a number of its walks in a row without it. A
// unit seen on several sources is one unit, gone once every source lost it.
// Pure bookkeeping: the caller walks.
#ifndef UPDATER_UNIT_ARRIVALS_H
#define UPDATER_UNIT_ARRIVALS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class UnitArrivals {
   public:
    // Source 0 is the USB bus: a unit missing from one walk of it is gone.
    static constexpr size_t kBus = 0;

    // A source whose walks may miss a unit: it is gone after `misses`
    // walks of that source in a row without it (1 or more).
    void tolerate(size_t source, unsigned misses);

    // What a walk of `source` found: the units that are new, in the order
    // given. Each is taken as busy until finished().
    std::vector<uint32_t> seen(const std::vector<uint32_t>& present, size_t source = kBus);
    // Its handling is over; whether a walk of the bus made since still
    // finds it. On the other sources the walks that follow tell.
    void finished(uint32_t serial, bool on_bus);

    size_t busy() const { return busy_.size(); }

   private:
    unsigned misses(size_t source) const;
    void forgetIfGone(uint32_t serial);

    // serial -> (source -> its walks in a row without the unit, while idle)
    std::map<uint32_t, std::map<size_t, unsigned>> known_;
    std::set<uint32_t> busy_;
    std::map<size_t, unsigned> tolerance_;
};

#endif
