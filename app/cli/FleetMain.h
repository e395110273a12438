#ifndef UPDATER_FLEET_MAIN_H
#define UPDATER_FLEET_MAIN_H

#include "JsonDisplay.h"
#include "Parameters.h"
#include "SignatureRule.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// What --reinstall, --allow-older and --dry-run ask of an update.
UpdatePolicy PolicyOf(const Parameters& params);

// -U for several devices: updates them at once, then sums up per device
// (a table, or with --json an "outcome" line per device). Returns the exit
// status. `fetched`: the builds a dry run of -G fetched, for the checks.
int RunFleetUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                   const SigningPolicy& signing, const FetchedBuilds& fetched);

// -U -t RECOVER: the recovery through the chip's boot ROM, its "outcome"
// line with --json and its history record. Returns the exit status.
int RunRecovery(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                Updater& updater);

// -U for one device, through `updater`: its "outcome" line with --json,
// the plan of a dry run on the terminal, its history record. Returns the
// exit status.
int RunOneUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                 Updater& updater);

#endif
