// The i.MX path of the recovery: the boot ROM takes a small live loader
// over its serial download protocol (USB HID or a serial port); the live
// loader then speaks the ordinary loader protocol over USB.
#include <memory>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "CountingDisplay.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "StopRequest.h"
#include "Updater.h"
#include "UpdaterConnection.h"
#include "UpdaterStore.h"
#include "UpdaterTransfer.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

namespace {

// The live loader tells the chip's identifier words on this system option,
// one per parameter 0-3 (word 3 first).
constexpr uint8_t kOptionIdentifier = 39;
// Search attempts for the live loader start this far apart.
constexpr uint32_t kSearchIntervalMs = 1000;

// Mutes the display for its lifetime (the default live loader is fetched
// quietly), restoring what was set before.
class MutedDisplay {
   public:
    explicit MutedDisplay(UpdaterDisplayInterface& display)
        : display_(display), was_(display.is_muted()) {
        display_.mute_messages(true);
    }
    ~MutedDisplay() { display_.mute_messages(was_); }
    MutedDisplay(const MutedDisplay&) = delete;
    MutedDisplay& operator=(const MutedDisplay&) = delete;

   private:
    UpdaterDisplayInterface& display_;
    bool was_;
};

struct Census {
    uint32_t serial;
    unsigned count;
};

bool sCount(const linkSpec* spec, bool* found, void* reference) {
    Census* census = static_cast<Census*>(reference);
    if (spec->serial_num == census->serial) {
        *found = true;
        ++census->count;
    }
    return true;
}

// Boards on USB waiting in their live loaders under the recovery serial.
unsigned sWaitingLiveLoaders() {
    Census census{Updater::DEFAULT_RECOVERY_SERIAL, 0};
    aDiscovery_EnumerateModules(USB, sCount, &census, 0);
    return census.count;
}

enum class Search { Connected, Absent, Several };

// One look for the live loader: it is taken only when it is the one board
// on USB with the recovery serial number. Two boards waiting in their live
// loaders cannot be told apart, and the wrong one would get the firmware.
Search sTryLiveLoader(Module& module) {
    const unsigned count = sWaitingLiveLoaders();
    if (count > 1) return Search::Several;
    if (count == 1 && module.connect(USB, Updater::DEFAULT_RECOVERY_SERIAL) == aErrNone &&
        module.isConnected())
        return Search::Connected;
    module.disconnect();
    return Search::Absent;
}

// Searches USB for the live loader (CONNECT_ATTEMPTS looks, one second
// apart on the monotonic clock) and, when own_serial names a device, for a
// live loader that already enumerates as that device. False when none
// came or several live loaders are present (found at once, not retried).
bool sFindLiveLoader(UpdaterDisplayInterface& display, Module& module, uint32_t own_serial) {
    const uint32_t started = aTime_GetMSTicks();
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        if (attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            aStream_RefreshUSB();
        }
        const Search found = sTryLiveLoader(module);
        if (found == Search::Connected) return true;
        if (found == Search::Several) {
            display.message(UpdaterDisplayInterface::ERROR,
                            "More than one board is waiting in its live loader [%08X]; "
                            "recover one board at a time",
                            Updater::DEFAULT_RECOVERY_SERIAL);
            return false;
        }
        if (own_serial != 0 && own_serial != Updater::DEFAULT_RECOVERY_SERIAL &&
            module.connect(USB, own_serial) == aErrNone && module.isConnected())
            return true;
        module.disconnect();
        if (attempt == CONNECT_ATTEMPTS) break;
        const uint32_t next = started + static_cast<uint32_t>(attempt) * kSearchIntervalMs;
        const int32_t wait = static_cast<int32_t>(next - aTime_GetMSTicks());
        if (wait > 0) aTime_MSSleep(static_cast<uint32_t>(wait));
    }
    return false;
}

}  // namespace

bool Updater::Reset_LiveLoader() {
    if (sWaitingLiveLoaders() != 1) return false;
    Module module(0, 0);
    if (_disableZorvex(module, display) != aErrNone ||
        module.connect(USB, DEFAULT_RECOVERY_SERIAL) != aErrNone || !module.isConnected()) {
        module.disconnect();
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // The board restarts at once; a reply that never comes is no failure.
    const aErr err = system.reset();
    module.disconnect();
    return err == aErrNone || err == aErrTimeout;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& file,
                                        const std::string& port, const std::string& rom_path) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == "USB")
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID, rom_path);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    if (!loader.setLoader(std::move(transport)) || loader.init() != 0) return aErrNotReady;

    int number = 0;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
        if (block.length < BirdFile::kAddressBytes) continue;
        const ByteBuffer data(block.data + BirdFile::kAddressBytes, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, data.size(),
                 static_cast<int>(block.address));
        if (loader.writeLoader(data, block.address) != SDPLoader::kOK) return aErrConnection;
        ++number;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> entries = file.FindBlocks(BirdFile::BLOCK_LOADER_ENTRY);
    if (!entries.empty() && entries.front().length >= BirdFile::kAddressBytes)
        start = BirdFile::GetInt(entries.front().data);
    // A board that already waits in its live loader is not this chip (its
    // boot ROM is still answering us): after the jump it could be taken
    // for ours before ours has come up, so recover one board at a time.
    if (sWaitingLiveLoaders() != 0) {
        Log::log(DEBUG_APP,
                 "A board is already waiting in its live loader [%08X]; recover one board at a "
                 "time.\n",
                 Updater::DEFAULT_RECOVERY_SERIAL);
        return aErrBusy;
    }
    loader.startLoader(start);
    return aErrNone;
}

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                   const std::string& port, uint32_t serial,
                                   const std::string& bird_file, Fingerprint& fingerprint,
                                   bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storage_dir, "_get_fingerprint_imx");
    if (!store) return false;

    if (serial == 0) serial = DEFAULT_RECOVERY_SERIAL;
    UpdaterStoreItem item;
    // An entry without a stored build (a download that stopped early) is
    // no entry.
    bool found = store->FindDevice(serial, &item) && UpdaterStore::NewestBuild(item) != 0;

    std::string file_name;
    if (!bird_file.empty()) {
        if (serial == DEFAULT_RECOVERY_SERIAL) {
            display.message(
                UpdaterDisplayInterface::ERROR,
                "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (!found) {
        // The download reports through the updater's own display.
        MutedDisplay muted(updater.display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serial, std::string(), false, false);
        if (build != 0) {
            file_name = std::to_string(build) + ".bird";
            found = store->FindDevice(serial, &item);
        }
    } else {
        file_name = std::to_string(UpdaterStore::NewestBuild(item)) + ".bird";
    }

    BirdFile file;
    try {
        if (!bird_file.empty())
            file = BirdFile(bird_file.c_str());
        else
            file = item.ReadBirdFile(file_name.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    // The file just read: the entry the search found, not one by name.
    const bool stored = bird_file.empty();
    const std::string path = stored ? BuildPath(item.Path(), file_name) : bird_file;
    if (!BuildDigest::VouchBeforeWrite(display, path, stored, &file.sha256)) return false;
    // The live loader comes from this file: it is checked before the ROM
    // gets any of it. A recovery checks a file it was given again before
    // the firmware goes out, and says then what it found.
    const bool checked_again = !reset && !bird_file.empty();
    if (!VouchForSignature(display, file, path, updater.signing, nullptr, checked_again))
        return false;

    const aErr sent = _transfer_recovery_loader(display, file, port, updater.rom_path);
    if (sent == aErrBusy) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "A board is already waiting in its live loader [%08X]; recover one board "
                        "at a time",
                        DEFAULT_RECOVERY_SERIAL);
        return false;
    }
    if (sent != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableZorvex(module, display) != aErrNone) return false;
    if (!sFindLiveLoader(display, module, serial)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    Fingerprint read;
    for (uint8_t j = 0; j < 4; ++j) {
        if (system.getUEI32(kOptionIdentifier, j, &read.word[3 - j]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            module.disconnect();
            return false;
        }
    }
    fingerprint = read;
    if (reset) {
        // The device restarts at once; a reply that never comes is no failure.
        const aErr err = system.reset();
        if (err != aErrNone && err != aErrTimeout)
            Log::log(DEBUG_APP, "Reset of the live loader answered [%d, %s].\n",
                     static_cast<int>(err), aError_GetErrorText(err));
    }
    module.disconnect();
    return true;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file,
                                    uint32_t serial, bool use_uei) {
    // The operator sees one error: the step's own, or the closing one.
    CountingDisplay shown(display);
    Module module(0, 0);
    if (_disableZorvex(module, shown) == aErrNone) {
        if (!sFindLiveLoader(shown, module, serial)) {
            if (shown.errors() == 0)
                shown.message(UpdaterDisplayInterface::ERROR,
                              "Could not connect to device: no live loader came up on USB");
            return false;
        }
        // The board found must be the one that jumped: it says it is what
        // it enumerated as.
        linkSpec found{};
        if (module.getLinkSpecifier(&found) != aErrNone ||
            !_check_device_serial(shown, module, found.serial_num)) {
            module.disconnect();
            return false;
        }
        const aErr err = _transfer_firmware(shown, module, file, false, use_uei, serial);
        module.disconnect();
        if (err == aErrNone) return true;
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): [%d, %s]\n", static_cast<int>(err),
                 aError_GetErrorText(err));
    }
    if (StopRequested())
        shown.message(UpdaterDisplayInterface::ERROR,
                      "Stopped by Ctrl+C: the board runs its live loader; reset it, then run "
                      "-U -t RECOVER again");
    else if (shown.errors() == 0)
        shown.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
}
