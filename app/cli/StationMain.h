#ifndef UPDATER_STATION_MAIN_H
#define UPDATER_STATION_MAIN_H

#include "JsonDisplay.h"
#include "Parameters.h"
#include "SignatureRule.h"
#include "UpdaterDisplayInterface.h"

// -U --watch: a station that updates each unit as it appears on USB (with
// -t TCPIP also on the network), once per appearance, up to -j at once,
// until Ctrl+C. On a terminal a live line per unit in progress; a line per
// finished unit and the running count (with --json an "arrived" and an
// "outcome" line per unit); every finished unit appends its history line.
// Returns 0 when no unit failed, else 1.
int RunStation(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
               const SigningPolicy& signing);

#endif
