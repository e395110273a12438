/*
 * Runs the last checks before a write as a chain of early returns. The verdict starts as Refuse,
 * so a return that sets nothing refuses, and a new check must keep to that.
 */
#include "WriteCheck.h"

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterTransfer.h"

WriteCheck CheckBeforeWrite(UpdaterDisplayInterface& shown, const BirdFile& file, Module& device,
                            uint32_t serial, const FirmwareIdentity& before, uint32_t file_build,
                            bool override_checks, const UpdatePolicy& policy) {
    WriteCheck check;
    if (!_check_device_serial(shown, device, serial)) {
        check.cause = "another device answered";
        return check;
    }
    // With override_checks the validation is not even called, so it shows no errors either.
    if (!override_checks && !_validate_birdfile(shown, file, device, serial, &check.cause))
        return check;

    // Must precede the comparison below, where an unknown build 0 could match a file_build of 0
    // and pass as up to date.
    if (before.build == 0) {  // nothing to compare with
        check.verdict = WriteCheck::Write;
        return check;
    }
    const std::string runs = _version_text(before.version);
    const std::string holds = file.GetVersion();
    // A file without a version text matches on the build number alone.
    const bool same = before.build == file_build && (holds.empty() || holds == runs);
    if (same && !policy.reinstall) {
        shown.message(UpdaterDisplayInterface::INFO,
                      "Device [%08X] already runs %s (build %u): up to date", serial, runs.c_str(),
                      before.build);
        check.verdict = WriteCheck::UpToDate;
        return check;
    }
    // Device build 14 against file build 12 stops here; equal builds with differing versions go on
    // to Write.
    if (before.build > file_build && !policy.allow_older && !override_checks) {
        shown.message(UpdaterDisplayInterface::ERROR,
                      "Device [%08X] runs %s (build %u); the file holds %s (build %u), an older "
                      "build: add --allow-older to write it",
                      serial, runs.c_str(), before.build, holds.empty() ? "?" : holds.c_str(),
                      file_build);
        check.cause = "older build";
        return check;
    }
    check.verdict = WriteCheck::Write;
    return check;
}
