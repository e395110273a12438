// Operations whose sequences are not in this build yet. Each throws
// OperationUnavailable, which main turns into an error and exit status 1.
#include "Updater.h"
#include "UpdaterPending.h"

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool) {
    throw OperationUnavailable("Update_Firmware");
}
