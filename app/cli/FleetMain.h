#ifndef UPDATER_FLEET_MAIN_H
#define UPDATER_FLEET_MAIN_H

#include "JsonDisplay.h"
#include "Parameters.h"
#include "SignatureRule.h"
#include "UpdaterDisplayInterface.h"

// -U for several devices: updates them at once, then sums up per device
// (a table, or with --json a line per device that was not updated; those
// that were have their "updated" line). Returns the exit status.
int RunFleetUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                   const SigningPolicy& signing);

#endif
