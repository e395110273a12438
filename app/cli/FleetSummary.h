#ifndef UPDATER_FLEET_SUMMARY_H
#define UPDATER_FLEET_SUMMARY_H

#include <string>
#include <vector>

#include "Updater.h"

// How a -U run ends: 0 when every device was updated, up to date or (dry
// run) would be written; kStoppedStatus when Ctrl+C stopped it; else 1.
int FleetExitStatus(const std::vector<UpdateOutcome>& outcomes);

// The table shown at the end: a heading, then per device its serial
// number, what it ran, what it was given, the result and the seconds. A
// dry run's table is the plan: what each device runs, what would be
// written, and the action.
std::vector<std::string> FleetSummaryLines(const std::vector<UpdateOutcome>& outcomes,
                                           bool plan = false);

// The closing error of a run where some device did not end well; empty
// when every one did. It advises a rerun only when one may help.
std::string FleetFailureText(const std::vector<UpdateOutcome>& outcomes, bool plan = false);

// "2.12.0 (1300)"; "-" for no build.
std::string BuildIdentityText(const std::string& version, uint32_t build);

// The result column of one device, in the operator's words.
std::string OutcomeResultText(const UpdateOutcome& outcome);

#endif
