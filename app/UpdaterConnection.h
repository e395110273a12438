#ifndef UPDATER_UPDATERCONNECTION_H
#define UPDATER_UPDATERCONNECTION_H

#include <stdint.h>

#include "aDefs.h"
#include "aError.h"

class Module;
class UpdaterDisplayInterface;

// Makes the module's link private to this program: no packet server in
// between and no retry over another transport. Shows an error when the
// configuration cannot be set.
aErr _disableZorvex(Module& module, UpdaterDisplayInterface& display);

// Finds the module with that serial number over one transport and
// connects to it directly. Serial number 0 names no module: aErrParam,
// without a search. aErrNotFound when discovery does not report it.
aErr _connect_by_serial(Module& module, linkType type, uint32_t serial);

#endif
