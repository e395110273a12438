#ifndef UPDATER_UPDATERCONNECTION_H
#define UPDATER_UPDATERCONNECTION_H

#include <stdint.h>

#include "aError.h"

class Module;
class UpdaterDisplayInterface;

// Makes the module's link private to this program: no packet server in
// between and no retry over another transport. Shows an error when the
// configuration cannot be set.
aErr _disableZorvex(Module& module, UpdaterDisplayInterface& display);

#endif
