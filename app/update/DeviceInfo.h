#ifndef UPDATER_DEVICE_INFO_H
#define UPDATER_DEVICE_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "DisplayEvents.h"
#include "aDefs.h"
#include "aError.h"

// One discovered device.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t i2c_address = 0;
    uint32_t build = 0;
    uint8_t version_major = 0;
    uint8_t version_minor = 0;
    uint32_t version_patch = 0;
    std::string model_name;
    std::string name;
    aErr error = aErrNone;
    // On USB, when its link did not come up because another program holds
    // it: that is known here, and the programs are named (DeviceHolders).
    bool held = false;
    std::vector<HolderEvent> holders;
};

class Module;

// Reads the connected device's firmware version and build into `info`.
aErr _read_firmware_version(Module& module, DeviceInfo& info);

// Four words that identify a chip in recovery mode.
struct Fingerprint {
    uint32_t word[4] = {0, 0, 0, 0};
};

#endif
