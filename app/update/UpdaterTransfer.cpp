// The transfer phases of a firmware update and the check that a file
// belongs to the connected device.
#include "UpdaterTransfer.h"

#include <vector>

#include "BirdFile.h"
#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aDefs.h"
#include "aProtocol.h"

namespace {

// Checks a file against the connected device and drives its loader through the two write phases.
// The checks read model and serial number from the device's system entity, and a failed read
// counts as a failed check. Both phases walk the blocks the file holds for them through one
// UpdaterEntity, preparing each block before its data is sent. The loader phase gives up at the
// first error, while the firmware phase repeats a block. Only a phase whose blocks all arrived
// goes on to its closing step, the loader start or the reboot.
const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Module& module,
                        uint32_t serial, std::string* cause) {
    std::string unused;
    std::string& why = cause ? *cause : unused;
    if (file.blocks.empty()) {
        why = "empty file";
        display.message(ERR, "Bird file holds no blocks");
        return false;
    }
    if (!file.has_serial_offsets && !file.ValidateSerialNumber(serial)) {
        why = "file made for another device";
        display.message(ERR, "Bird file is made for device [%08X], not for [%08X]",
                        file.GetSerialNumber(), serial);
        return false;
    }

    std::string model;
    const aErr err = _read_device_model(module, &model);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Could not read the connected device's model (%d).\n",
                 static_cast<int>(err));
        display.message(ERR, "Device [%08X] did not say which model it is", serial);
        why = "model not known";
        return false;
    }
    const char* name = model.c_str();
    if (!file.ValidateModel(name)) {
        display.message(ERR,
                        "Connected device model [%s] and Bird file model [%s] do not match: "
                        "a BIRD file for the %s is needed",
                        name, file.GetModel().c_str(), name);
        why = "model mismatch";
        return false;
    }
    return true;
}

aErr _read_device_model(Module& module, std::string* name) {
    EntityClass system;
    system.init(&module, cmdSYSTEM, 0);
    uint8_t model = 0;
    const aErr err = system.getUEI8(sysMODEL, &model);
    if (err == aErrNone && name) *name = aDefs_GetModelName(model);
    return err;
}

bool _check_device_serial(UpdaterDisplayInterface& display, Module& module, uint32_t serial) {
    EntityClass system;
    system.init(&module, cmdSYSTEM, 0);
    // The error is tested before this value is compared; otherwise a failed read that left it at 0
    // would match a serial of 0.
    uint32_t device_serial = 0;
    const aErr err = system.getUEI32(sysSERIAL_NUMBER, &device_serial);
    // A value that could not be read proves nothing: it never matches.
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Could not read the connected device's serial number (%d).\n",
                 static_cast<int>(err));
        display.message(ERR, "Device reached as [%08X] did not give its serial number", serial);
        return false;
    }
    if (device_serial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match.\n");
        display.message(ERR, "Device reached as [%08X] reports serial number [%08X]", serial,
                        device_serial);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                      uint32_t serial) {
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    // Starting a loader that was never sent would run whatever the device
    // holds at the load address.
    if (blocks.empty()) return aErrNotFound;

    UpdaterEntity loader;
    loader.init(&module, 0, true, false);
    aErr err = loader.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        return err;
    }

    uint64_t image = 0;
    // The sum over all blocks is needed before the first one is sent, because every progress
    // report carries it as the total.
    for (const BirdBlock& block : blocks) image += block.length;
    display.message(INFO, "Transferring loader to device");
    display.display_progress(true);
    display.progress(serial, "loader", 0, image);
    int done = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", done + 1,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t block_size = 0;
        // PREPARE announces length and flags of each block, so it is repeated per block. The block
        // size it returns is not used in this phase, as LoaderTransfer takes none.
        err = loader.TransferPrepare(block.data, block.length, block.flags, &block_size);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err),
                     aError_GetErrorText(err));
            // Leaves the loop rather than the function, so that the summary is shown and the
            // progress display is switched off on failure too.
            break;
        }
        err = loader.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err),
                     aError_GetErrorText(err));
            break;
        }
        // Counted only after both steps succeeded. If the third of four blocks fails, done stays 2
        // and the summary reports two blocks with their bytes.
        ++done;
        total += block.length;
        display.progress(serial, "loader", total, image);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", done, static_cast<int>(total));
    display.display_progress(false);
    // A partial loader must never be started.
    if (err != aErrNone) return err;

    display.message(INFO, "Starting Load on Device");
    // A timeout becomes success, because a loader that took over may never answer. aErrCancel is
    // returned unchanged but without an error message, and any other error is shown and returned.
    err = loader.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone && err != aErrCancel) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        display.message(ERR, "The device did not start the loader it was sent");
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                        bool no_link_drop_wait, bool use_uei, uint32_t serial) {
    UpdaterEntity loader;
    // The caller's no_link_drop_wait only matters for the reboot at the end. The same entity has
    // to serve the whole phase, since the support checks below leave their result in it.
    loader.init(&module, 0, true, no_link_drop_wait);
    // Without them the transfer simply uses plain data packets.
    if (use_uei && loader.CheckUEIDataSupport() == aErrNone) loader.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (blocks.empty()) return aErrNotFound;
    loader.progress_serial = serial;
    loader.progress_total = 0;
    // Progress counts payload only, so the address bytes that each firmware block carries are
    // taken off here and again when written grows. Both places must agree or the progress would
    // not end at its total.
    for (const BirdBlock& block : blocks)
        loader.progress_total += block.length - BirdFile::kAddressBytes;
    aErr err = aErrNone;
    int done = 0;
    uint32_t total = 0;
    uint64_t written = 0;
    for (const BirdBlock& block : blocks) {
        // Each attempt starts again at PREPARE with the full block. Success leaves the loop with
        // err at aErrNone; after BLOCK_RETRIES failures the last error is still in err.
        for (int attempt = 0; attempt < BLOCK_RETRIES; ++attempt) {
            // A block sent again is counted once.
            loader.progress_done = written;
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes",
                            static_cast<unsigned>(done + 1), static_cast<unsigned>(blocks.size()),
                            static_cast<int>(block.length));
            if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
            uint16_t block_size = 0;
            // The loader chooses the block size here, and FirmwareTransfer below has to use the
            // value from the same attempt.
            err = loader.TransferPrepare(block.data, block.length, block.flags, &block_size);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n",
                         static_cast<int>(err), aError_GetErrorText(err));
                // A loader that did not answer (still starting, or the reply
                // was lost) gets the next attempt; one that refused the block
                // will refuse it again.
                if (err == aErrTimeout) continue;
                break;
            }
            // Any error in this step leads to another attempt, unlike PREPARE, where only a
            // timeout does.
            err = loader.FirmwareTransfer(block.data, block.length, block_size, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err),
                     aError_GetErrorText(err));
        }
        // Reached with an error when the attempts ran out or PREPARE was refused. Later blocks are
        // then not tried.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++done;
        total += block.length;
        // With two blocks of 1000 payload bytes, written is 1000 while the second is sent, and a
        // retry of it sets progress_done back to 1000. The total above counts whole blocks,
        // address bytes included, and only feeds the summary.
        written += block.length - BirdFile::kAddressBytes;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", done, static_cast<int>(total));
    // The reboot is skipped after a failed block, so the device is not told to restart into an
    // incomplete image.
    if (err == aErrNone) err = loader.LoaderReboot(display);
    return err;
}
