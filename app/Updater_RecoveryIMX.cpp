// The i.MX path of the recovery: the boot ROM takes a small live loader
// over its serial download protocol (USB HID or a serial port); the live
// loader then speaks the ordinary loader protocol over USB.
#include <memory>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "Updater.h"
#include "UpdaterPending.h"
#include "UpdaterStore.h"

namespace {

// Mutes the display for its lifetime (the default live loader is fetched
// quietly), restoring what was set before.
class MutedDisplay {
   public:
    // was_ is read in the initializer list, before the body mutes, so a display that was already
    // muted stays muted afterwards.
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

}  // namespace

// Runs in a fixed order: bring the transport up, write each loader block, then start the loader.
// The first block that fails ends the transfer with aErrConnection, so a partly written loader is
// not started. A port of exactly "USB" selects HID; other text is taken as the path of a serial
// device.
aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& file,
                                        const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == "USB")
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    if (!loader.setLoader(std::move(transport)) || loader.init() != 0) return aErrNotReady;

    int number = 0;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
        // A block too short to hold its address field is skipped and does not advance number. One
        // of exactly kAddressBytes passes and yields an empty data buffer.
        if (block.length < BirdFile::kAddressBytes) continue;
        // The block's bytes begin with the address field. It is cut off here because writeLoader
        // gets the address separately, and leaving it in would shift the image by kAddressBytes.
        const ByteBuffer data(block.data + BirdFile::kAddressBytes, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, data.size(),
                 static_cast<int>(block.address));
        if (loader.writeLoader(data, block.address) != SDPLoader::kOK) return aErrConnection;
        ++number;
    }

    // The default start address holds unless the file's first entry block is long enough to carry
    // one; later entry blocks are not looked at.
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> entries = file.FindBlocks(BirdFile::BLOCK_LOADER_ENTRY);
    if (!entries.empty() && entries.front().length >= BirdFile::kAddressBytes)
        start = BirdFile::GetInt(entries.front().data);
    loader.startLoader(start);
    return aErrNone;
}

// Picks a loader image, sends it through _transfer_recovery_loader, then throws. A false return
// therefore means that the store, the image or the transfer failed, and the exception means the
// loader was sent. The image is the named file if there is one, else the device's latest stored
// download, else a fresh download.
bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                   const std::string& port, uint32_t serial,
                                   const std::string& bird_file, Fingerprint& fingerprint,
                                   bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storage_dir, "_get_fingerprint_imx");
    if (!store) return false;

    // From here on serial 0 and the default recovery serial are the same case, which the check on
    // a named file below relies on.
    if (serial == 0) serial = DEFAULT_RECOVERY_SERIAL;
    UpdaterStoreItem item;
    bool found = store->FindDevice(serial, &item);

    std::string file_name;
    if (!bird_file.empty()) {
        if (serial == DEFAULT_RECOVERY_SERIAL) {
            display.message(
                UpdaterDisplayInterface::ERROR,
                "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (!found) {
        // The mute lasts to the end of this branch, so the display is back in its earlier state
        // before the image is read and transferred.
        MutedDisplay muted(display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serial, std::string(), false, false);
        if (build != 0) {
            file_name = std::to_string(build) + ".bird";
            // item was not filled by the first lookup, so the device is looked up again once the
            // download has stored it; ReadBirdFile below works on this item. Build 1234 gives the
            // file name "1234.bird".
            found = store->FindDevice(serial, &item);
        }
    } else {
        file_name = item.settings.GetString("LATEST_DOWNLOAD", "");
    }

    BirdFile file;
    // Both ways of loading report a bad image by a runtime_error, which becomes a trace line and a
    // false return; other exception types pass through to the caller.
    try {
        if (!bird_file.empty())
            file = BirdFile(bird_file.c_str());
        else
            file = item.ReadBirdFile(file_name.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, file, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    // The live loader is running; reading its identifier needs the device
    // link, which this build does not have yet.
    (void)fingerprint;
    (void)reset;
    throw OperationUnavailable("_get_fingerprint_imx");
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface&, const BirdFile&, uint32_t, bool) {
    throw OperationUnavailable("_recover_firmware_imx");
}
