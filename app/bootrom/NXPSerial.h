#ifndef UPDATER_NXP_SERIAL_H
#define UPDATER_NXP_SERIAL_H

// Client of the LPC17xx boot ROM's UART In-System Programming protocol:
// ASCII commands ended by CR LF, decimal return codes, UU-encoded data
// with checksums. Used by the recovery to read the chip's serial number
// and to reprogram its flash.

#include <cstddef>
#include <cstdint>

#include "aError.h"

struct aStream;

struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};

class NXPSerialClass {
   public:
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr int MAX_ERROR = 20;
    static constexpr uint32_t UNLOCK_CODE = 23130;
    static constexpr size_t PORT_NAME_SIZE = 2048;
    // How long a reply may keep the client waiting, in ms on the monotonic
    // clock, on top of the time its bytes need on the line. A ROM answers
    // at once; the margin is for a busy host. Erasing takes the chip about
    // 100 ms per sector before it answers.
    static constexpr uint32_t LINE_WAIT_MS = 1000;
    static constexpr uint32_t CHECKSUM_WAIT_MS = 2000;
    static constexpr uint32_t ECHO_WAIT_MS = 1000;
    static constexpr uint32_t ERASE_WAIT_MS = 5000;
    // A line that stays silent this long has nothing more to say.
    static constexpr uint32_t kQuietMs = 100;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    static const NXPSector NXP_LPC17XX_sectors[31];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    aErr Connect(const char* port, uint32_t rate);
    aErr Disconnect();
    aErr Sync();
    aErr GetDeviceID();
    aErr GetPartNumber(int64_t& partNumber);
    aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t rate);
    aErr Unlock();
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr ExecuteFrom(uint32_t address);

    static uint32_t CopyLength(uint32_t count);
    static uint32_t SectorFromAddress(uint32_t address);
    static const char* GetErrorText(const char* reply);
    static uint32_t WAIT_TIME_MS(uint32_t count, uint32_t rate);
    // Baud code (aStream.h) of the first rate not below the request; 9600
    // for requests above the table.
    static int BaudIndex(uint32_t rate);
    // One UU-encoded line ("`" for the value 0); returns its length.
    // `out` needs 1 + 4 * ceil(n / 3) bytes.
    static size_t UUEncode(const uint8_t* data, size_t n, char* out);
    // True when the line (before its CR LF) is a return code of 0;
    // the code found goes to `code` (-1 when there is none).
    static bool ReturnCodeOK(const char* line, size_t length, long* code = nullptr);

    bool echo() const { return echo_; }
    uint32_t baud() const { return baud_; }
    const char* port() const { return port_; }
    const uint32_t* device_id() const { return device_id_; }

   private:
    aErr SendCommand(const char* text, int waitMs);
    aErr Send(const char* text, bool checkEcho);
    // Sends one line of the opening exchange and expects "OK" back.
    aErr SendExpectingOK(const char* line);
    aErr GetEcho(const char* expected, size_t count, size_t* matched);
    aErr GetLine(char* buffer, size_t capacity, size_t* length, uint32_t waitMs);
    aErr Response(char* buffer, size_t capacity, size_t* length, const char* expected,
                  size_t expectedCount);
    aErr ReadByte(uint8_t* byte);
    // Reads one byte, sleeping on the port while none is waiting; gives up
    // with aErrNotReady once the monotonic clock reaches `deadline`.
    aErr AwaitByte(uint8_t* byte, uint32_t deadline);
    // The deadline for a reply of `bytes` bytes with `waitMs` to spare.
    uint32_t ReplyDeadline(size_t bytes, uint32_t waitMs) const;
    // Sends a command and checks its return-code line; logs the code's
    // name on failure when `logError` is set.
    aErr Command(const char* text, bool logError, char* line = nullptr, size_t lineSize = 0,
                 uint32_t waitMs = LINE_WAIT_MS);
    aErr ReadNumbers(int count, unsigned long long* values, bool isSigned);
    // A ROM that an earlier run synchronised is still in its command mode:
    // it echoes the opening "?" into a command line instead of answering.
    // Ends that line and asks for the part number; aErrNone when it answers.
    aErr ResumeCommandMode();
    // Reads and drops whatever arrives until the line stays quiet.
    void Drain();

    aStream* stream_ = nullptr;
    bool echo_ = true;
    uint32_t baud_ = 0;
    char port_[PORT_NAME_SIZE] = {};
    uint32_t device_id_[4] = {0, 0, 0, 0};
};

#endif
