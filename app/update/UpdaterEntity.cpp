/*
 * Speaks the cmdUPGRADE protocol with a device's loader over the link of one Module. init comes
 * first, since it binds the module and clears what was learnt of an earlier one;
 * CheckUEIDataSupport may then switch _block_transfer from small packets to whole-piece UEIs.
 * Packet requests go out through send and their replies come back through await, which each try
 * once more when the link gets back in step. An image starts with its four address bytes:
 * TransferPrepare sends these and returns the block size, then FirmwareTransfer moves the rest
 * piece by piece, with a FirmwareWrite after each. LoaderStart and LoaderReboot cope with a link
 * that goes away.
 */
#include "UpdaterEntity.h"

#include <cstring>

#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "StopRequest.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aByteOrder.h"
#include "aDefs.h"
#include "aLink.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"

namespace {

// Reply data bytes each exchange needs before any of them is read.
constexpr uint8_t kInitReplyBytes = 6;     // 95, 0, load base
// The fields start at reply[2], behind the command and operation bytes: a status byte and a 16-bit
// block size give 2 + 1 + 2 = 5.
constexpr uint8_t kPrepareReplyBytes = 5;  // 95, 7, status, block size
constexpr uint8_t kSumReplyBytes = 7;      // 95, 7, status, sum
// The count covers the data bytes alone, without the operation byte of the request.
constexpr uint8_t kDataReplyBytes = 3;     // 95, 1, count
constexpr uint8_t kStatusReplyBytes = 3;   // 95, 7, status

// After REBOOT the link is looked at this often, so that its drop is seen
// within a few milliseconds; the spinner and the trace move once a round.
constexpr uint32_t kLinkDropPollMs = 2;
constexpr uint32_t kRebootRoundMs = 250;
// How often the link is looked at while it gets back in step.
constexpr uint32_t kInStepPollMs = 5;

// The system entity's protocol features, bit 31: the link may pool packets.
constexpr uint32_t kPooledPackets = 0x80000000u;
constexpr uint32_t kLocalInterface = 0x0100007F;

// The connections the module's link has lost; false when its transport
// does not count them.
bool sLosses(const Module* module, uint32_t* count) {
    // On false the count may be unset, so callers must test the result before they use it.
    const Link* link = module ? module->getLink() : nullptr;
    return link && link->getLosses(count) == aErrNone;
}

// Counts the modules that answer to one serial number.
bool sCountSerial(const linkSpec* spec, bool* found, void* reference) {
    // The reference must point to exactly this pair: the serial number wanted, then the tally,
    // which the caller sets to 0.
    auto* wanted = static_cast<std::pair<uint32_t, int>*>(reference);
    if (spec && spec->serial_num == wanted->first) {
        *found = true;
        ++wanted->second;
    }
    // Returned after a match too, so that the tally can pass 1: _reconnect has to tell one such
    // device from several.
    return true;
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// Can bind the entity to another module later. UEI support is a property of the module, so
// uei_data falls back to false until CheckUEIDataSupport asks the new one. A null target is stored
// before aErrParam is returned, which is why other methods test module again.
aErr UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool no_drop_wait) {
    module = target;
    verify_sum = verify;
    no_link_drop_wait = no_drop_wait;
    uei_data = false;
    EntityClass::init(target, cmdUPGRADE, index);
    return target ? aErrNone : aErrParam;
}

// Polls the link status until it is running. Only a link that is syncing or reports an I/O error
// is waited for; another status ends the wait at once.
aErr UpdaterEntity::awaitInStep() const {
    if (!module) return aErrConnection;
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        const int status = module->getStatus();
        if (status == kLinkRunning) return aErrNone;
        // Anything else (stopped, gone, stopping) does not mend by itself.
        if (status != kLinkSyncing && status != kLinkIOError) return aErrConnection;
        // Ctrl+C ends the wait with the same error as the timeout. The exchange under way then
        // returns its aErrConnection, and the next send answers aErrCancel.
        if (aTime_GetMSTicks() - start >= in_step_timeout_ms || StopRequested())
            return aErrConnection;
        aTime_MSSleep(kInStepPollMs);
    }
}

// Sends one request, whose first byte is the operation; length counts that byte too. The packet is
// handed to the link twice at most, and aErrCancel means that it was not sent at all.
aErr UpdaterEntity::send(const uint8_t* bytes, uint8_t length) {
    // Ctrl+C stops the transfer here, between two exchanges.
    if (StopRequested()) return aErrCancel;
    aErr err = sendPacket(cmdUPGRADE, length, bytes);
    // The link refuses requests while it gets back in step (a damaged frame
    // on a serial line); that is no reason to give the update up.
    if (err == aErrConnection && awaitInStep() == aErrNone)
        err = sendPacket(cmdUPGRADE, length, bytes);
    return err;
}

// Waits for the reply to one operation. The reply buffer must hold aPACKET_MAX_DATA bytes. length
// carries the size of the match pattern in and the size of the reply out, so it is set again
// before the second try. Only the wait is repeated, not the request.
aErr UpdaterEntity::await(uint8_t operation, uint8_t* reply, uint8_t* length) {
    const uint8_t match[2] = {cmdUPGRADE, operation};
    *length = sizeof(match);
    aErr err = receivePacket(match, length, reply);
    // A reply that came in before the link lost step is still queued.
    if (err == aErrConnection && awaitInStep() == aErrNone) {
        *length = sizeof(match);
        err = receivePacket(match, length, reply);
    }
    return err;
}

// Opens the exchange with the loader. The load base it reports is only logged; the caller learns
// just whether a complete answer came.
aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[1] = {val_UPGRADE_INIT};
    aErr err = send(request, sizeof(request));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n",
                 static_cast<int>(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    err = await(val_UPGRADE_INIT, reply, &length);
    if (err != aErrNone) return err;
    // Must come before the base is read: it takes reply[2] to reply[5], and a shorter reply would
    // leave some of these bytes unset.
    if (length < kInitReplyBytes) return aErrPacket;
    const uint32_t base = aByteOrder_GetBE32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// Announces a transfer to the address in the first four bytes; the data behind them is not sent
// here. On success block_size receives the loader's piece size, on an error it keeps its old
// value.
aErr UpdaterEntity::TransferPrepare(const uint8_t* bytes, uint32_t length, uint8_t flags,
                                    uint16_t* block_size) {
    if (!bytes || length < 4 || !block_size) return aErrParam;
    // The old block_size is logged, so the caller has to pass an initialised variable.
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
             static_cast<int>(length), flags, *block_size);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, bytes[0], bytes[1], bytes[2], bytes[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n",
             static_cast<int>(aByteOrder_GetBE32(bytes)));

    // The address bytes are copied in the order they have in the image, which is already
    // big-endian, so nothing is swapped.
    const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, bytes[0], bytes[1], bytes[2], bytes[3]};
    aErr err = send(request, sizeof(request));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n",
                 static_cast<int>(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    // The loader answers PREPARE under the STATUS operation, as it does for SUM and WRITE; INIT,
    // DATA and LOAD are answered under their own.
    err = await(val_UPGRADE_STATUS, reply, &got);
    if (err != aErrNone) return err;
    if (got < kPrepareReplyBytes) return aErrPacket;
    if (reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // Big-endian: the bytes 04 00 mean pieces of 1024 bytes.
    const uint16_t size = aByteOrder_GetBE16(reply + 3);
    // A block size of 0 would never move a piece forward.
    if (size == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader reported a block size of 0.\n");
        return aErrInvalidOption;
    }
    *block_size = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             static_cast<int>(size));
    return aErrNone;
}

// Sends everything behind the four address bytes, so a length of 1028 moves 1024 bytes. Unlike
// FirmwareTransfer it neither cuts the data by block size nor asks for a write afterwards.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(bytes), static_cast<int>(length - 4));
    uint32_t counter = 0;
    return _block_transfer(bytes + 4, length - 4, &counter);
}

// Sends the whole piece as one UEI instead of many DATA packets. The counter is set to 1 here,
// while the packet path adds to it.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* bytes, uint32_t length,
                                               uint32_t* counter, uint32_t* sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    uei value;
    memset(&value, 0, sizeof(value));
    // The uei structure wants a pointer to writable bytes, hence the cast.
    value.value.bytes = const_cast<uint8_t*>(bytes);
    value.bufferSize = length;
    value.type = ueiBYTES;
    const aErr err = setUEI(val_UPGRADE_DATA_UEI, &value);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n",
                 static_cast<int>(err));
        return err;
    }
    // The same plain byte sum as in the packet path, kept in 32 bits: 01 02 FF gives 258. It is
    // added only once the UEI was accepted.
    for (uint32_t i = 0; i < length; ++i) *sum += bytes[i];
    *counter = 1;
    return aErrNone;
}

// Moves one run of data bytes, without an address, to the loader and then, if init asked for it,
// compares byte sums. Nothing is written to the device's firmware by this call; FirmwareTransfer
// follows it with FirmwareWrite.
aErr UpdaterEntity::_block_transfer(const uint8_t* bytes, uint32_t length, uint32_t* counter) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t remaining = length;
    aErr err = aErrNone;

    if (uei_data) {
        err = _block_transfer_uei_helper(bytes, length, counter, &sum);
        if (err != aErrNone) return err;
        remaining = 0;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    } else {
        const uint8_t* position = bytes;
        // Counts the refusals of the current chunk in a row, not those of the whole transfer.
        int resends = 0;
        while (remaining > 0 && err == aErrNone) {
            const uint8_t chunk =
                static_cast<uint8_t>(remaining < kDataChunk ? remaining : kDataChunk);
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
            // kDataChunk may be 254 at most: the request length is cast to uint8_t, and 1 + 255
            // would become 0.
            uint8_t request[1 + kDataChunk];
            request[0] = val_UPGRADE_DATA;
            memcpy(request + 1, position, chunk);
            err = send(request, static_cast<uint8_t>(1 + chunk));
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                         static_cast<int>(err));
                return err;
            }
            uint8_t reply[aPACKET_MAX_DATA];
            uint8_t got = 0;
            // Without a complete reply it is unknown whether the loader took the chunk, so it is
            // not sent again here. Whatever error await gave, the caller sees aErrPacket.
            if (await(val_UPGRADE_DATA, reply, &got) != aErrNone || got < kDataReplyBytes) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // The loader has to confirm the exact number of bytes. On another count, position and
            // remaining stay as they are, so the next round sends the same chunk. With
            // kChunkResends at 3, a chunk would go out four times before the transfer fails.
            if (reply[2] != chunk) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                         chunk);
                // A loader that keeps refusing the chunk will not take it.
                if (++resends > kChunkResends) {
                    err = aErrPacket;
                    break;
                }
                continue;
            }
            resends = 0;
            // Summed only after the loader confirmed the chunk; adding it before would count a
            // resent chunk twice and make the final comparison fail.
            for (uint8_t i = 0; i < chunk; ++i) sum += position[i];
            position += chunk;
            remaining -= chunk;
            ++*counter;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     chunk, static_cast<int>(remaining), static_cast<int>(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - remaining), static_cast<int>(length));
    // Without verify_sum, success rests on the accepted chunks or the accepted UEI alone.
    if (err != aErrNone || !verify_sum) return err;

    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[1] = {val_UPGRADE_SUM};
    send(request, sizeof(request));
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    if (await(val_UPGRADE_STATUS, reply, &got) != aErrNone || got < kSumReplyBytes) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // Both the status and the sum must agree. The caller can tell the cases apart: aErrPacket for
    // a missing or short reply, aErrInvalidOption for a refusal or a different sum.
    const uint32_t reported = aByteOrder_GetBE32(reply + 3);
    if (reply[2] == 0 && reported == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2], sum,
                 reported, static_cast<int>(*counter));
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n",
             reply[2], sum, reported);
    return aErrInvalidOption;
}

// Asks the loader to write the piece it has just received. The length travels in 16 bits, so 65535
// is the limit and 65536 would arrive as 0; FirmwareTransfer keeps to this because its block size
// is a uint16_t.
aErr UpdaterEntity::FirmwareWrite(uint32_t length) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(length));
    // The two bytes behind the operation are filled in next, high byte first: 1024 goes out as 04
    // 00.
    uint8_t request[3] = {val_UPGRADE_WRITE};
    aByteOrder_PutBE16(request + 1, static_cast<uint16_t>(length));
    aErr err = send(request, sizeof(request));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n",
                 static_cast<int>(err), aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    err = await(val_UPGRADE_STATUS, reply, &got);
    // Short replies are sorted out first, so that reply[2] below is read only when it was
    // received. A timeout and a refusal by the loader both become aErrInvalidOption.
    if (err == aErrNone && got < kStatusReplyBytes) return aErrPacket;
    if (err != aErrNone || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Sends the image behind its address bytes in pieces of block_size, each written before the next
// is sent. With a block size of 1024, a length of 2504 leaves 2500 bytes, which go as 1024, 1024
// and 452. A length of 4 sends no piece and succeeds.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* bytes, uint32_t length, uint16_t block_size,
                                     UpdaterDisplayInterface& display) {
    if (!bytes || length < 4 || block_size == 0) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(bytes), static_cast<int>(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* position = bytes + 4;
    uint32_t counter = 0;
    aErr err = aErrNone;
    // A progress_total other than 0 lets one bar span several transfers; otherwise this image
    // alone is the total. progress_done is not reset here and runs on from call to call.
    const uint64_t total = progress_total != 0 ? progress_total : remaining;

    Log::timestamped = false;
    display.display_progress(true);
    display.progress(progress_serial, "firmware", progress_done, total);
    while (remaining > 0 && err == aErrNone) {
        const uint32_t piece = remaining < block_size ? remaining : block_size;
        err = _block_transfer(position, piece, &counter);
        if (err == aErrNone) {
            position += piece;
            remaining -= piece;
            // Progress moves once the loader has accepted the piece, before its write is
            // confirmed. After a failed FirmwareWrite, progress_done already includes that piece.
            progress_done += piece;
            display.progress(progress_serial, "firmware", progress_done, total);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(piece), static_cast<int>(remaining),
                     static_cast<int>(length));
            err = FirmwareWrite(piece);
        }
    }
    // Errors leave the loop through its condition rather than a return, so the progress display is
    // switched off after a failure as well.
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - remaining), static_cast<int>(length));
    // A failed piece is usually sent again; the caller tells the operator
    // when that too fails.
    if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// Starts what was loaded and waits for the confirmation. When none comes, the link is built anew
// and the reply awaited a second time; LOAD itself is sent only once.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[1] = {val_UPGRADE_LOAD};
    aErr err = send(request, sizeof(request));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n",
                 static_cast<int>(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    if (await(val_UPGRADE_LOAD, reply, &got) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The start may have taken the link down with it, so a missing reply is not yet a failure.
    // Whatever error _reconnect or the second wait gives, the caller gets aErrTimeout.
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 static_cast<int>(err), aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = await(val_UPGRADE_LOAD, reply, &got);
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
             static_cast<int>(err), aError_GetErrorText(err));
    return aErrTimeout;
}

// Drops the link and builds it again, first to the module's own device, then, on USB or TCP/IP, to
// a lone device with the default serial number. Each phase makes up to kReconnectAttempts tries
// with a pause of delay_ms after each failed one. When it returns an error, the module has been
// disconnected.
aErr UpdaterEntity::_reconnect(uint32_t delay_ms) {
    if (!module) return aErrResource;
    module->disconnect();
    // Preset so that a Ctrl+C before the first attempt is still reported as an error.
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= kReconnectAttempts && !StopRequested(); ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = module->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        // A reconnection that got as far as a link but not its address
        // leaves the link up; drop it before the next attempt.
        module->disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delay_ms));
        aTime_MSSleep(delay_ms);
    }

    // A loader that lost the device's serial number answers to the default
    // one. Only take it when exactly one such device is there: with two we
    // cannot tell which is ours.
    linkSpec spec;
    memset(&spec, 0, sizeof(spec));
    if (module->getLinkSpecifier(&spec) != aErrNone) return err;
    const linkType type = static_cast<linkType>(spec.type);
    // If the module already used the default number, the first phase has tried it. Other
    // transports are not searched, and the error of the last reconnection is returned.
    if (spec.serial_num == Updater::DEFAULT_RECOVERY_SERIAL || (type != USB && type != TCPIP))
        return err;
    for (int attempt = 1; attempt <= kReconnectAttempts && !StopRequested(); ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                 attempt, kReconnectAttempts);
        // Made afresh for each attempt; a tally kept over the rounds would count the same device
        // again and look like a duplicate.
        std::pair<uint32_t, int> wanted(Updater::DEFAULT_RECOVERY_SERIAL, 0);
        aDiscovery_EnumerateModules(type, sCountSerial, &wanted, kLocalInterface);
        if (wanted.second == 1) {
            err = module->connect(type, Updater::DEFAULT_RECOVERY_SERIAL);
            if (err == aErrNone) {
                Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
                return aErrNone;
            }
            module->disconnect();
        } else {
            // Two or more matches give aErrDuplicate, but the search goes on, since a later round
            // may find just one.
            err = wanted.second == 0 ? aErrNotFound : aErrDuplicate;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delay_ms));
        aTime_MSSleep(delay_ms);
    }
    return err;
}

// Sends REBOOT and watches for the link to drop, as no reply is awaited. aErrNone is proof of a
// drop only when no_link_drop_wait is off and Ctrl+C did not end the wait.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    // Behind a relay that takes the new connection at once the link stays
    // up while the device restarts: only the stream's count of lost
    // connections tells that the device went away.
    uint32_t lostBefore = 0;
    // Taken before REBOOT is sent: a drop that came before the first count would be part of it and
    // go unnoticed. Where the transport keeps no count, isConnected alone decides.
    const bool counted = sLosses(module, &lostBefore);
    // Uses module without a test of its own; the outer loop checks the pointer before it calls
    // this.
    const auto dropped = [&] {
        uint32_t lost = 0;
        return !module->isConnected() || (counted && sLosses(module, &lost) && lost != lostBefore);
    };
    const uint8_t request[1] = {val_UPGRADE_REBOOT};
    // A failed send does not skip the wait, and its error is kept: the timeout below replaces only
    // aErrNone.
    aErr result = send(request, sizeof(request));
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");

    const uint32_t start = aTime_GetMSTicks();
    while (module && !dropped()) {
        // A round ends early when the link drops.
        const uint32_t round = aTime_GetMSTicks();
        // With no_link_drop_wait the round lasts its full 250 ms even if the link drops, and the
        // break below makes it the only one. Otherwise a drop ends it at the next poll.
        while (aTime_GetMSTicks() - round < kRebootRoundMs && !StopRequested() &&
               (no_link_drop_wait || !dropped()))
            aTime_MSSleep(kLinkDropPollMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (no_link_drop_wait || StopRequested()) break;
        // A device whose link stays up this long did not restart.
        if (aTime_GetMSTicks() - start >= link_drop_timeout_ms) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop after REBOOT.\n");
            if (result == aErrNone) result = aErrTimeout;
            break;
        }
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

// Asks whether the module accepts UPGRADE_DATA_UEI as a set and, if so, makes later block
// transfers use it. Call it after init, which clears the flag, and before the transfer; without it
// the data goes in packets.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module) return aErrResource;
    const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, ueiOPTION_SET);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n",
             static_cast<int>(answer));
    if (answer == aErrNone) uei_data = true;
    return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module) return aErrResource;
    EntityClass system;
    system.init(module, cmdSYSTEM, 0);
    uint32_t features = 0;
    const aErr err = system.getUEI32(sysPROTOCOL_FEATURES, &features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n",
             static_cast<int>(features), static_cast<int>(err));
    // A module without the feature bit returns aErrNone here, so success does not mean that
    // pooling is on. Features of 80000001 hex pass the mask, 00000001 does not.
    if (err != aErrNone || (features & kPooledPackets) == 0) return err;
    Link* link = module->getLink();
    // The link may have gone since the features were read.
    if (!link) return aErrConnection;
    return link->enablePooledPackets(true);
}
