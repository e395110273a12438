#ifndef UPDATER_DEVICE_IDENTITY_H
#define UPDATER_DEVICE_IDENTITY_H

#include <cstdint>
#include <string>

#include "aError.h"

class Module;

// What a running device says it is: the build and version of its firmware.
struct FirmwareIdentity {
    uint32_t build = 0;
    uint32_t version = 0;  // packed (aVersion_Pack)
};

// The build as a plain number (0 on any failure).
uint32_t _get_build_number(Module& module);

// Reads build and version from a connected module; aErrNone only when both
// answered.
aErr _read_firmware_identity(Module& module, FirmwareIdentity* identity);

// "2.15.1" for a packed version.
std::string _version_text(uint32_t packed);

#endif
