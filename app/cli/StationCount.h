#ifndef UPDATER_STATION_COUNT_H
#define UPDATER_STATION_COUNT_H

#include <cstddef>
#include <string>

#include "Updater.h"

// What a station's session has done so far, for the running count and the
// closing line. A unit stopped by Ctrl+C in the middle of its update counts
// as failed: it was not updated and may be left in its loader.
struct StationCount {
    size_t handled = 0;
    size_t updated = 0;
    size_t up_to_date = 0;
    size_t failed = 0;

    void add(const UpdateOutcome& outcome);
    // "3 units handled: 1 updated, 1 up to date, 1 failed".
    std::string text() const;
};

// The line of one finished unit: serial number, model, from -> to, the
// result and the seconds it took.
std::string StationUnitLine(const UpdateOutcome& outcome);

#endif
