// Operations whose sequences are not in this build yet. Each throws
// OperationUnavailable, which main turns into an error and exit status 1.
#include "Updater.h"
#include "UpdaterPending.h"

uint32_t Updater::Download_Firmware(uint32_t, const std::string&, bool, bool) {
    throw OperationUnavailable("Download_Firmware");
}

uint32_t Updater::Download_Firmware(Fingerprint, const std::string&, bool) {
    throw OperationUnavailable("Download_Firmware");
}

BuildMap Updater::Get_BuildList(uint32_t) { throw OperationUnavailable("Get_BuildList"); }

BuildMap Updater::Get_BuildListLocal(uint32_t) {
    throw OperationUnavailable("Get_BuildListLocal");
}

std::string Updater::Get_JWT(uint32_t) { throw OperationUnavailable("Get_JWT"); }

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

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t) {
    throw OperationUnavailable("Discover_Devices");
}

std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(uint32_t, uint32_t) {
    throw OperationUnavailable("Discover_TSNetwork_Devices");
}
