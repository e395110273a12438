// The LPC path of the recovery: the chip's boot ROM is reprogrammed
// directly over its serial ISP protocol.
#include <cstring>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "NXPSerial.h"
#include "StopRequest.h"
#include "Updater.h"

namespace {

// Payloads of this size end some recovery files and are not firmware.
constexpr uint32_t kTrailerPayload = 4;
// Largest piece handed to sWriteChunk at once. A block of 10000 bytes goes out as 4096, 4096 and
// 1808 bytes, and a stop request is noticed between two of them.
constexpr uint32_t kChunkSize = 4096;
// First and last sector, both included, of the range that is prepared and erased once before the
// first block is written.
constexpr uint32_t kFirstSector = 0;
constexpr uint32_t kLastSector = 29;

// The counting pass and the writing pass of _recover_firmware_lpc both use this test. If they
// differed, the block numbers and the progress total would no longer match what is sent.
bool sWritten(const BirdBlock& block) {
    const uint32_t payload = block.length - BirdFile::kAddressBytes;
    return payload != 0 && payload != kTrailerPayload;
}

// Writes one chunk: staged in RAM padded with 0xFF to the length the copy
// takes, so the copy never carries RAM left over from the chunk before.
bool sWriteChunk(NXPSerialClass& nxp, const uint8_t* data, uint32_t size, uint32_t address) {
    const uint32_t copy = NXPSerialClass::CopyLength(size);
    // Sized to the larger of the two lengths, so the memcpy of size bytes fits whatever CopyLength
    // returns.
    std::vector<uint8_t> staged(copy > size ? copy : size, 0xFF);
    memcpy(staged.data(), data, size);

    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
             static_cast<int>(size), address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS);
    // RAM comes first because the flash copy below reads its source from WRITE_ADDRESS. If this
    // fails, no flash sector has been prepared for the chunk.
    if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(staged.size()),
                  staged.data()) != aErrNone) {
        Log::log(DEBUG_Network, "\t Write to RAM failed\n");
        return false;
    }
    const uint32_t first = NXPSerialClass::SectorFromAddress(address);
    // Taken from the last byte copied, hence the minus one: 4096 bytes at 0x1000 end at 0x1FFF, so
    // a copy that stops on a sector boundary does not pull in the next sector.
    const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    // The ISP protocol protects sectors again after an erase or a copy, so the prepare done before
    // the big erase does not cover this chunk.
    if (nxp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Network, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS, address);
    if (nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Network, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

// The operator's one line for a sequence that stopped, naming the step;
// the diagnostic log has the details.
bool sFailed(UpdaterDisplayInterface& display, const char* step) {
    // Returns false in every case, so a caller can report the step and leave in one return
    // statement.
    display.message(UpdaterDisplayInterface::ERROR,
                    "Failed to transfer firmware: the boot ROM refused or did not answer the %s",
                    step);
    return false;
}

}  // namespace

// Connects, synchronises and asks the boot ROM for its device ID, in that order. A step that fails
// ends the method with false and a log entry only; nothing is shown to the operator from here.
bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud,
                                   Fingerprint& fingerprint) {
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = nxp.Sync()) != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    // GetDeviceID succeeds only on a zero return code and four numbers, so
    // a port that merely talks back never yields a fingerprint.
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // Copied only after every step succeeded, so a failed call leaves the caller's fingerprint as
    // it was.
    for (int i = 0; i < 4; ++i) fingerprint.word[i] = nxp.device_id()[i];
    return true;
}

// Runs connect, unlock, prepare, erase, write and reboot in a fixed order and stops at the first
// step that fails. True means that the ROM still answered after the last block and was told to
// start the image; it does not mean that the new firmware was seen running.
bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                                    const std::string& port, uint32_t baud, uint32_t serial) {
    NXPSerialClass nxp;
    if (nxp.Connect(port.c_str(), baud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return sFailed(display, "connection");
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    // The ROM accepts erase, flash copy and execute commands only once it is unlocked, so this
    // precedes them all.
    if (nxp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return sFailed(display, "unlock");
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return sFailed(display, "prepare");
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    // From here on the old firmware is gone. A failure or a stop after this point leaves a chip
    // that needs another complete run.
    if (nxp.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return sFailed(display, "erase");
    }
    // Echo is switched back on after the last block, and the answer to that command shows whether
    // the ROM is still there.
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    // Only blocks that carry firmware are counted and written; a trailer
    // block is passed over without ending the loop.
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    int shown = 0;
    // Counts payload bytes without the address prefix and without padding, the same unit as total
    // + position below, so the last progress call reaches exactly this value.
    uint64_t image = 0;
    for (const BirdBlock& block : blocks) {
        if (!sWritten(block)) continue;
        ++shown;
        image += block.length - BirdFile::kAddressBytes;
    }

    int number = 0;
    uint32_t total = 0;
    display.progress(serial, "recovery", 0, image);
    for (const BirdBlock& block : blocks) {
        if (!sWritten(block)) continue;
        ++number;
        // The block's data starts with its address, already available as block.address, so only
        // the bytes after it belong in flash.
        const uint8_t* payload = block.data + BirdFile::kAddressBytes;
        const uint32_t length = block.length - BirdFile::kAddressBytes;
        display.message(UpdaterDisplayInterface::INFO,
                        "Transferring firmware block %d of %d, %d bytes", number, shown,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(length), block.address);
        uint32_t address = block.address;
        // There is no step in the loop header: position and address move on together, and only
        // after a chunk has reached flash.
        for (uint32_t position = 0; position < length;) {
            // Asked before each chunk, never inside one, so a stop does not fall between the RAM
            // write and the flash copy.
            if (StopRequested()) {
                display.display_progress(false);
                display.message(UpdaterDisplayInterface::ERROR,
                                "Stopped by Ctrl+C: the chip waits in its boot ROM with its flash "
                                "partly written; run -U -t RECOVER again");
                return false;
            }
            // The smaller of what is left and kChunkSize: at position 8192 of 10000 the last chunk
            // is 1808 bytes.
            const uint32_t chunk = length - position < kChunkSize ? length - position : kChunkSize;
            if (!sWriteChunk(nxp, payload + position, chunk, address)) {
                display.display_progress(false);
                return sFailed(display, "write");
            }
            address += chunk;
            position += chunk;
            // total holds the finished blocks and position the current one: 4096 bytes into the
            // second block, after a first of 10000, it reports 14096.
            display.progress(serial, "recovery", total + position, image);
        }
        display.display_progress(false);
        total += length;
    }
    display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", shown,
                    static_cast<int>(total));

    const aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        // The flash is written, but a ROM that stopped answering here has
        // not confirmed anything: the operator has to know.
        Log::log(DEBUG_Updater, "Echo on after the flash: [%d, %s]\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        display.message(UpdaterDisplayInterface::ERROR,
                        "The boot ROM stopped answering after the firmware was written, so the "
                        "flash is not confirmed; run -U -t RECOVER again");
        return false;
    }
    display.message(UpdaterDisplayInterface::INFO, "Rebooting Device");
    // Goes last, because the chip leaves its boot ROM here and the ROM commands above would find
    // nobody to answer.
    nxp.ExecuteFrom(0);
    return true;
}
