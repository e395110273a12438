#ifndef UPDATER_UPDATERTRANSFER_H
#define UPDATER_UPDATERTRANSFER_H

#include <cstdint>
#include <string>

#include "aError.h"

class BirdFile;
class Module;
class UpdaterDisplayInterface;

// The two phases of writing a BIRD file through a device's own loader, and
// the check that a file belongs to the connected device. The update
// sequence runs them in this order; recovery reuses the loader phase.

// Attempts per firmware block, each starting again with PREPARE.
constexpr int BLOCK_RETRIES = 5;
// Searches for the device after it restarted into its loader.
constexpr int CONNECT_ATTEMPTS = 15;

// True when the file may be written to the device: it names this serial
// number (or is generic) and the device's model. A device whose model
// cannot be read fails. Shows why it fails. The device's own serial number
// is the caller's check (_check_device_serial), made first. `cause`, when
// given, gets a short phrase for a failure.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Module& module,
                        uint32_t serial, std::string* cause = nullptr);

// The connected device's model name (aDefs_GetModelName of its code).
aErr _read_device_model(Module& module, std::string* name);

// True when the connected device's system entity reports `serial`; else
// shows both serial numbers (or that it could not be read).
bool _check_device_serial(UpdaterDisplayInterface& display, Module& module, uint32_t serial);

// Sends every loader block and starts the loader. Stops at the first block
// that fails and then never starts the loader. A loader that does not
// confirm the start (aErrTimeout) counts as started. Progress is reported
// for `serial`.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                      uint32_t serial = 0);

// Writes every firmware block (BLOCK_RETRIES attempts each) and reboots the
// device into the new firmware. Progress is reported for `serial`.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                        bool no_link_drop_wait, bool use_uei, uint32_t serial = 0);

#endif
