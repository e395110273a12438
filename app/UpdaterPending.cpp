// Operations whose sequences are not in this build yet. Each throws
// OperationUnavailable, which main turns into an error and exit status 1.
#include "Updater.h"
#include "UpdaterPending.h"

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool) {
    throw OperationUnavailable("Update_Firmware");
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&,
                              uint32_t, bool) {
    throw OperationUnavailable("Get_Fingerprint");
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t,
                               const std::string&, bool) {
    throw OperationUnavailable("Recover_Firmware");
}
