/*
 * Tallies finished updates for a station and words the running count and each unit's line, both
 * cut to fixed buffers.
 */
#include "StationCount.h"

#include <cstdio>

#include "FleetSummary.h"
#include "TerminalText.h"

void StationCount::add(const UpdateOutcome& outcome) {
    ++handled;
    // A successful outcome with any other action raises only handled, so the three results may sum
    // to less.
    if (outcome.action == UpdateOutcome::Action::Updated)
        ++updated;
    else if (outcome.action == UpdateOutcome::Action::UpToDate)
        ++up_to_date;
    else if (!outcome.ok)
        ++failed;
}

std::string StationCount::text() const {
    char line[160];
    snprintf(line, sizeof(line), "%zu unit%s handled: %zu updated, %zu up to date, %zu failed",
             handled, handled == 1 ? "" : "s", updated, up_to_date, failed);
    return line;
}

std::string StationUnitLine(const UpdateOutcome& o) {
    char line[320];
    // Strings built in these arguments live until the call ends, keeping their c_str() pointers
    // valid; text past 319 characters is dropped.
    snprintf(
        line, sizeof(line), "%08X  %s  %s -> %s  %s  %.1f s", o.serial,
        o.model.empty() ? "?" : TerminalText(o.model).c_str(),
        (o.from_known ? BuildIdentityText(o.from_version, o.from_build) : std::string("-")).c_str(),
        BuildIdentityText(o.to_version, o.to_build).c_str(), OutcomeResultText(o).c_str(),
        o.seconds);
    return line;
}
