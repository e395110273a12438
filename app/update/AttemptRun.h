#ifndef UPDATER_ATTEMPT_RUN_H
#define UPDATER_ATTEMPT_RUN_H

#include <cstdint>

#include "CountingDisplay.h"
#include "StopRequest.h"
#include "Updater.h"
#include "aTime.h"

// One attempt on a device (an update or a recovery) and its outcome: made
// afresh for `serial` (into `outcome`, or a scratch one), then `attempt`
// (display, outcome) runs on a display that counts its messages; whether
// it succeeded, was stopped by Ctrl+C, its first error and its time are
// filled in after it. The caller then says what the result means for the
// device.
template <typename Attempt>
UpdateOutcome& RunAttempt(UpdaterDisplayInterface& display, uint32_t serial, UpdateOutcome* outcome,
                          UpdateOutcome& scratch, Attempt attempt) {
    UpdateOutcome& out = outcome ? *outcome : scratch;
    out = UpdateOutcome();
    out.serial = serial;
    out.started = true;
    CountingDisplay shown(display);
    const uint32_t start = aTime_GetMSTicks();
    out.ok = attempt(shown, out);
    out.stopped = !out.ok && StopRequested();
    out.error = shown.first_error();
    out.seconds = (aTime_GetMSTicks() - start) / 1000.0;
    return out;
}

#endif
