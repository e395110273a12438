#ifndef UPDATER_UPDATERENTITY_H
#define UPDATER_UPDATERENTITY_H

#include <cstdint>

#include "Entity.h"
#include "aError.h"
#include "aProtocol.h"

class Module;
class UpdaterDisplayInterface;

// The device loader's command and operations are in aProtocol.h.

// Host side of the on-device loader protocol, bound to one connected
// module. Every operation is one exchange (or one piece of a block) and
// returns the first error; the caller decides about retries.
class UpdaterEntity : public EntityClass {
   public:
    // Payload bytes of one DATA packet (command and operation take two).
    static constexpr uint32_t kDataChunk = 26;
    // How often one DATA chunk is sent again after the loader reported a
    // different count before the piece fails.
    static constexpr int kChunkResends = 3;
    // Reconnection rounds after the link dropped.
    static constexpr int kReconnectAttempts = 5;

    UpdaterEntity();
    ~UpdaterEntity() override;

    aErr init(Module* module, uint8_t index, bool verify_sum, bool no_link_drop_wait);

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* bytes, uint32_t length, uint8_t flags,
                         uint16_t* block_size);
    aErr LoaderTransfer(const uint8_t* bytes, uint32_t length);
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    aErr FirmwareTransfer(const uint8_t* bytes, uint32_t length, uint16_t block_size,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t length);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    aErr _reconnect(uint32_t delay_ms);
    aErr _block_transfer(const uint8_t* bytes, uint32_t length, uint32_t* counter);
    aErr _block_transfer_uei_helper(const uint8_t* bytes, uint32_t length, uint32_t* counter,
                                    uint32_t* sum);

    Module* module = nullptr;
    bool verify_sum = true;
    bool no_link_drop_wait = false;
    bool uei_data = false;
    // Longest wait for the link to drop after REBOOT; a device that keeps
    // its link up longer did not restart.
    uint32_t link_drop_timeout_ms = 30000;
    // Longest wait for a link that lost step to be back before a request
    // fails with aErrConnection.
    uint32_t in_step_timeout_ms = 2000;
    // What FirmwareTransfer reports as progress: the device, the bytes of
    // the whole image, and those written before the current block.
    uint32_t progress_serial = 0;
    uint64_t progress_total = 0;
    uint64_t progress_done = 0;

   private:
    // Waits until the module's link runs again after it lost step.
    aErr awaitInStep() const;
    // Sends cmdUPGRADE followed by `bytes`.
    aErr send(const uint8_t* bytes, uint8_t length);
    // Awaits the reply that starts with cmdUPGRADE, `operation`; its data
    // bytes go to reply (room for a whole packet), their count to *length.
    aErr await(uint8_t operation, uint8_t* reply, uint8_t* length);
};

#endif
