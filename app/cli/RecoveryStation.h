#ifndef UPDATER_RECOVERY_STATION_H
#define UPDATER_RECOVERY_STATION_H

#include "JsonDisplay.h"
#include "Parameters.h"
#include "SignatureRule.h"
#include "UpdaterDisplayInterface.h"

// -U -t RECOVER -s USB --watch: a station that recovers each board that
// comes up in its i.MX boot ROM on USB HID, once per appearance, until
// Ctrl+C. Boards are taken one at a time whatever -j says: every live
// loader enumerates under the recovery serial number, and two at once could
// not be told apart. The ROM's HID device gives no USB hot-plug event
// everywhere, so the station walks hidapi's devices every
// aUSBWATCH_POLL_MS and takes a board once it has been there that long. A
// line per finished board and the running count (with
// --json an "arrived" and an "outcome" line per board); every finished
// board appends its "recover" history line. Returns 0 when no board failed,
// else 1.
int RunRecoveryStation(UpdaterDisplayInterface& display, JsonDisplay* json,
                       const Parameters& params, const SigningPolicy& signing);

#endif
