#ifndef UPDATER_WRITECHECK_H
#define UPDATER_WRITECHECK_H

#include <cstdint>
#include <string>

#include "DeviceIdentity.h"
#include "Updater.h"

class BirdFile;
class Module;
class UpdaterDisplayInterface;

// What the checks of a file against the connected device decided.
struct WriteCheck {
    enum Verdict { Write, UpToDate, Refuse } verdict = Refuse;
    std::string cause;  // Refuse: a short phrase for a summary row
};

// The checks an update makes of a file against the device it is for,
// after the device was reached and before anything is sent that changes
// it; a dry run makes the same ones. In order: the device is the one asked
// for (whatever -OVERRIDE says); the file is for its serial number and
// model (-OVERRIDE skips this); a build it already runs is up to date
// unless `policy.reinstall`; an older build is refused unless
// `policy.allow_older` or -OVERRIDE. `before` is what the device runs
// (build 0: it did not say), `file_build` the build the file holds.
// A refusal shows one error; up to date shows one information line.
WriteCheck CheckBeforeWrite(UpdaterDisplayInterface& shown, const BirdFile& file, Module& device,
                            uint32_t serial, const FirmwareIdentity& before, uint32_t file_build,
                            bool override_checks, const UpdatePolicy& policy);

#endif
