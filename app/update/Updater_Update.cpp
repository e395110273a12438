// Updater::Update_Firmware: writes a firmware build into a running device
// through the device's own loader.
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "CountingDisplay.h"
#include "Log.h"
#include "Module.h"
#include "NumberText.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterConnection.h"
#include "UpdaterStore.h"
#include "UpdaterTransfer.h"
#include "aStreamUSB.h"
#include "aTime.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

constexpr uint32_t kConnectRetryMs = 1000;
// After the loader confirmed LOAD the device restarts; give its link this
// long to go down before the search for the loader starts.
constexpr uint32_t kLoadDropWaitMs = 2000;
constexpr uint32_t kLoadDropPollMs = 20;

// Why a file cannot be written to any device, or null when it can. Checked
// before the device is touched, whatever -OVERRIDE says: a partial image
// would leave the device without working firmware.
const char* sUnwritable(const BirdFile& file) {
    if (!file.blocks_intact) return "its blocks are damaged";
    if (file.FindBlocks(BirdFile::BLOCK_LOADER).empty()) return "it holds no loader blocks";
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return "it holds no firmware blocks";
    return nullptr;
}

// The server's newest build, as a number (0 when there is none).
uint32_t sServerBuild(uint32_t serial, const std::string& url) {
    std::string newest;
    std::string firmware_id;
    UpdateServerRequest::QueryBuild(serial, newest, firmware_id, url.c_str());
    const uint32_t build = LeadingNumber(newest, 10);
    if (build == 0)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", newest.c_str());
    return build;
}

void sWaitForLinkDrop(Module& module) {
    const uint32_t start = aTime_GetMSTicks();
    while (module.isConnected() && aTime_GetMSTicks() - start < kLoadDropWaitMs)
        aTime_MSSleep(kLoadDropPollMs);
}

// Finds the device again after it restarted into its loader, over the
// transport it was reached by.
aErr sFindAgain(Module& module, linkType type, uint32_t serial) {
    module.disconnect();
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        if (attempt % 3 == 0 && type == USB) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            aStream_RefreshUSB();
        }
        err = module.connect(type, serial);
        if (module.isConnected()) return aErrNone;
        module.disconnect();
        if (attempt < CONNECT_ATTEMPTS) aTime_MSSleep(kConnectRetryMs);
    }
    if (err == aErrNone) err = aErrConnection;
    return err;
}

}  // namespace

uint32_t Updater::_choose_build(UpdaterStoreItem* entry, uint32_t serial, uint32_t build) {
    if (build == 0) {
        build = sServerBuild(serial, server_url);
        if (build != 0) {
            bool stored = false;
            if (entry) {
                const std::string name = std::to_string(build) + ".bird";
                try {
                    entry->ReadBirdFile(name.c_str());
                    stored = true;
                } catch (const std::runtime_error&) {
                }
            }
            if (!stored) {
                display.message(INFO,
                                "New firmware is available.  Updater will proceed if valid "
                                "firmware is found locally.");
                build = 0;
            }
        }
    }
    // Without a store entry there is simply no stored build.
    if (build == 0 && entry) {
        build = UpdaterStore::BuildOfFile(entry->settings.GetString("LATEST_DOWNLOAD", nullptr));
        if (build != 0) display.message(INFO, "Updating with the Latest Download");
    }
    if (build == 0 && entry) {
        build = UpdaterStore::BuildOfFile(entry->settings.GetString("LATEST_TRANSFER", nullptr));
        if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
    }
    return build;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_path,
                              uint8_t module_address, uint32_t router_serial,
                              bool override_checks) {
    // Every failure below shows exactly one error: the step's own, or the
    // closing one when the step only wrote diagnostics.
    CountingDisplay shown(display);
    if (serial == 0) {
        shown.message(ERR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(shown, storage_dir, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem entry;
    const bool have_entry = store->FindDevice(serial, &entry);
    const uint32_t start = aTime_GetMSTicks();

    std::string path = bird_path;
    if (path.empty()) {
        build = _choose_build(have_entry ? &entry : nullptr, serial, build);
        if (build == 0) {
            shown.message(ERR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile file;
    try {
        file = load_bird("Updating", path, serial, build, false);
    } catch (const std::runtime_error&) {
        shown.message(ERR, "Failed to load bird file");
        return false;
    }
    if (shown.errors() != 0) return false;  // no store for the file
    if (const char* why = sUnwritable(file)) {
        shown.message(ERR, "Bird file cannot be written to a device: %s", why);
        return false;
    }
    if (file.has_serial_offsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            shown.message(ERR, "Unable to set serial number [%08X] into the firmware", serial);
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module device(module_address, 0);
    aErr err = _disableZorvex(device, shown);
    linkType transport = USB;
    if (err == aErrNone && router_serial == 0) {
        err = device.connect(USB, serial);
        if (err == aErrNotFound) {
            transport = TCPIP;
            err = device.connect(TCPIP, serial);
        }
        if (err != aErrNone) shown.message(ERR, "Failed to connect to module [%08X]", serial);
    } else if (err == aErrNone) {
        if (module_address == 0) {
            const std::vector<DeviceInfo> devices = Discover_TSNetwork_Devices(router_serial, 0);
            if (devices.empty()) {
                shown.message(ERR, "Unable to find modules on Network");
                return false;
            }
            for (const DeviceInfo& info : devices)
                if (info.spec.serial_num == serial)
                    module_address = static_cast<uint8_t>(info.i2c_address);
            if (module_address == 0) {
                shown.message(ERR,
                              "Module address required for indirect firmware update, could not "
                              "find serial number [0x%08X] on network",
                              serial);
                return false;
            }
            device.setModuleAddress(module_address);
        }
        {
            Module router(0, 0);
            err = _disableZorvex(router, shown);
            if (err == aErrNone) {
                err = router.connect(USB, router_serial);
                if (err == aErrNotFound) err = router.connect(TCPIP, router_serial);
            }
            if (err != aErrNone) {
                if (shown.errors() == 0)
                    shown.message(ERR, "Failed to connect to link module [%08X]", router_serial);
                return false;
            }
            err = device.connectThroughLinkModule(&router);
            if (err != aErrNone) shown.message(ERR, "Failed to connect to module [%08X]", serial);
        }
    }
    if (err == aErrNone && router_serial == 0) {
        linkSpec spec{};
        if (device.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) transport = TCPIP;
    }

    if (err == aErrNone && !override_checks && !_validate_birdfile(shown, file, device, serial)) {
        if (shown.errors() == 0) shown.message(ERR, "Birdfile failed validation");
        return false;
    }
    if (err == aErrNone) err = _transfer_loader(shown, device, file);
    if (err == aErrNone && router_serial == 0) sWaitForLinkDrop(device);
    if (err == aErrNone && !device.isConnected()) err = sFindAgain(device, transport, serial);
    if (err == aErrNone)
        err = _transfer_firmware(shown, device, file, router_serial != 0, uei_bytes_load);
    device.disconnect();

    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
        if (shown.errors() == 0)
            shown.message(ERR, "Firmware update of device [%08X] failed [%d, %s]", serial,
                          static_cast<int>(err), aError_GetErrorText(err));
        return false;
    }

    if (path.empty()) path = std::to_string(build) + ".bird";
    try {
        UpdaterStoreItem record = store->AddDevice(serial);
        record.settings.Add("LATEST_TRANSFER", path);
        record.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText(time(nullptr)));
        record.settings.Save();
    } catch (const std::runtime_error& e) {
        // The device has its new firmware; only the record of it is missing.
        Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", e.what());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    shown.message(INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
