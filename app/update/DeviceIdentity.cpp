/*
 * Asks a connected module for its build number and packed version, and turns a packed version into
 * dotted text.
 */
#include "DeviceIdentity.h"

#include "Module.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"

// The build as a plain number (0 on any failure).
uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone ? build : 0;
}

aErr _read_firmware_identity(Module& module, FirmwareIdentity* identity) {
    if (!identity) return aErrParam;
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    const aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    const uint32_t build = _get_build_number(module);
    // A build of 0 means the query failed. Both fields are written only after both answers are in,
    // so the caller's identity is left alone on every error.
    if (build == 0) return aErrNotFound;
    identity->build = build;
    identity->version = packed;
    return aErrNone;
}

std::string _version_text(uint32_t packed) {
    return std::to_string(aVersion_ParseMajor(packed)) + "." +
           std::to_string(aVersion_ParseMinor(packed)) + "." +
           std::to_string(aVersion_ParsePatch(packed));
}
