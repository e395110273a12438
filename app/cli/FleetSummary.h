#ifndef UPDATER_FLEET_SUMMARY_H
#define UPDATER_FLEET_SUMMARY_H

#include <string>
#include <vector>

#include "Updater.h"

// How a run that updated several devices ends: 0 when every device took
// its build, kStoppedStatus when Ctrl+C stopped it, else 1.
int FleetExitStatus(const std::vector<UpdateOutcome>& outcomes);

// The table shown at the end: a heading, then per device its serial
// number, what it ran, what it was given, the result and the seconds.
std::vector<std::string> FleetSummaryLines(const std::vector<UpdateOutcome>& outcomes);

// The closing error of a run where some device was not updated; empty when
// every one was.
std::string FleetFailureText(const std::vector<UpdateOutcome>& outcomes);

// What a device runs after its update, one word for programs:
// "application", "loader", "unconfirmed" or "new firmware".
const char* FleetLeftWord(UpdateOutcome::Left left);

#endif
