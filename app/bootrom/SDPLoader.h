#ifndef UPDATER_SDP_LOADER_H
#define UPDATER_SDP_LOADER_H

// Client of the i.MX boot ROM's Serial Download Protocol: places a loader
// image in the chip's RAM and starts it, and reads the chip's fuse words.
// The transport (USB HID or a serial port) is a replaceable object.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "aError.h"

// The i.MX RT1050 as the recovery knows it.
struct IMX1050 {
    static constexpr uint16_t VID = 0x1FC9;
    static constexpr uint16_t PID = 0x0130;
    static constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
    static constexpr uint32_t CFG0_OFFSET = 0x410;
    static constexpr uint32_t CFG1_OFFSET = 0x420;
    static constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
};

using ByteBuffer = std::vector<uint8_t>;

// One SDP transport. Every outgoing buffer starts with a HID report ID.
class SDPLoader_Interface {
   public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the device.
    virtual bool init() = 0;
    // Sends one buffer; the count written, or -1.
    virtual ssize_t writeData(const ByteBuffer& data) = 0;
    // Appends whatever the device sends within the wait; the count appended.
    virtual ssize_t readData(ByteBuffer& data, int waitMs) = 0;
    // ORs the reply word at the index into value; false for an incomplete reply.
    virtual bool getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) = 0;
};

class SDPLoader {
   public:
    static constexpr size_t MAX_COMMAND_BYTES = 17;
    static constexpr size_t MAX_READ_BYTES = 65;
    static constexpr size_t MAX_WRITE_BYTES = 1024;
    static constexpr uint32_t WRITE_FILE_COMPLETE = 0x88888888;
    // Report IDs that open every outgoing buffer (the UART sends none).
    static constexpr uint8_t REPORT_COMMAND = 1;
    static constexpr uint8_t REPORT_DATA = 2;
    // Command types (twice in a command, after the report ID).
    static constexpr uint8_t CMD_READ_REGISTER = 0x01;
    static constexpr uint8_t CMD_WRITE_FILE = 0x04;
    static constexpr uint8_t CMD_ERROR_STATUS = 0x05;
    static constexpr uint8_t CMD_JUMP_ADDRESS = 0x0B;
    static constexpr uint8_t FORMAT_32 = 0x20;

    // writeLoader and getFingerprint results.
    enum Result : uint8_t {
        kOK = 0,
        kNoAck = 2,
        kUnexpectedData = 3,
        kNotComplete = 4,
        kRegisterRead = 7,
    };

    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport; false (leaving it with the caller) when it is
    // null or a transport is already set.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>&& loader);
    // 0 when the transport opened its device, 1 without a transport, aErrIO otherwise.
    int init();
    uint8_t writeLoader(const ByteBuffer& image, uint32_t address);
    void startLoader(uint32_t address);
    uint8_t getFingerprint(uint64_t& fingerprint);

    // Command packets: report ID 1, type twice, address, format, count,
    // data (all big-endian), padded to MAX_COMMAND_BYTES.
    static void _createStatusPacket(ByteBuffer& buffer);
    static void _createWriteFilePacket(ByteBuffer& buffer, uint32_t address, uint32_t size);
    static void _createJumpPacket(ByteBuffer& buffer, uint32_t address);
    static void _create4ByteReadRegisterPacket(ByteBuffer& buffer, uint32_t address);
    static void _fillCommand(ByteBuffer& buffer);
    static void _printBuffer(const ByteBuffer& buffer);

   private:
    // Writes one command and reads its reply, tracing both.
    ByteBuffer _exchange(const ByteBuffer& command);
    bool _isConnectionAlive();
    bool _readRegister(uint32_t address, uint32_t& value);

    std::unique_ptr<SDPLoader_Interface> loader_;
};

#endif
