#include "DeviceIdentity.h"

#include "Link.h"
#include "Module.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"

namespace {

constexpr uint8_t kQueryCommand = 73;
constexpr uint8_t kQueryBuild = 255;
constexpr uint8_t kBuildReplyBytes = 6;

}  // namespace

uint32_t _get_build_number(Module& module) {
    Link* link = module.getLink();
    if (!link) return 0;
    const uint8_t query[] = {kQueryBuild};
    if (link->sendPacket(module.getModuleAddress(), kQueryCommand, sizeof query, query) != aErrNone)
        return 0;
    const uint8_t match[] = {kQueryCommand, kQueryBuild};
    uint8_t length = sizeof match;
    uint8_t reply[aPACKET_MAX_DATA];
    if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != aErrNone ||
        length != kBuildReplyBytes)
        return 0;
    return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
           static_cast<uint32_t>(reply[4]) << 8 | reply[5];
}

aErr _read_firmware_identity(Module& module, FirmwareIdentity* identity) {
    if (!identity) return aErrParam;
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    const aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    const uint32_t build = _get_build_number(module);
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
