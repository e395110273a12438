#ifndef BOOTROMSIM_LPC_ISP_ROM_H
#define BOOTROMSIM_LPC_ISP_ROM_H

// A simulated LPC17xx boot ROM in its UART ISP mode: the ASCII command set
// with echo, decimal return codes, UU-encoded RAM transfers with checksums,
// and a 512 KiB flash with 4 KiB and 32 KiB sectors. It is a pure byte
// machine (bytes in, bytes out); PtyServer puts it on a pseudo-terminal.
// All public members are safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bootromsim {

struct LpcIspConfig {
    uint32_t partId = 0x26013F37;  // LPC1768
    uint32_t serial[4] = {0x0C01A00B, 0x5E4C2311, 0x4B9F1C02, 0xF5000003};
    uint8_t bootMajor = 4;
    uint8_t bootMinor = 1;
    // After this many commands the ROM stops answering anything (0: never),
    // as a board that browns out or loses its line in the middle of a job.
    unsigned silentAfterCommands = 0;
};

class LpcIspRom {
   public:
    // ISP return codes.
    enum Code : unsigned {
        CMD_SUCCESS = 0,
        INVALID_COMMAND = 1,
        SRC_ADDR_ERROR = 2,
        DST_ADDR_ERROR = 3,
        SRC_ADDR_NOT_MAPPED = 4,
        DST_ADDR_NOT_MAPPED = 5,
        COUNT_ERROR = 6,
        INVALID_SECTOR = 7,
        SECTOR_NOT_BLANK = 8,
        SECTOR_NOT_PREPARED = 9,
        COMPARE_ERROR = 10,
        BUSY = 11,
        PARAM_ERROR = 12,
        ADDR_ERROR = 13,
        ADDR_NOT_MAPPED = 14,
        CMD_LOCKED = 15,
        INVALID_CODE = 16,
        INVALID_BAUD_RATE = 17,
        INVALID_STOP_BIT = 18,
    };

    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr unsigned kSectorCount = 30;
    static constexpr uint32_t kLocalRamBase = 0x10000000;
    static constexpr uint32_t kLocalRamSize = 0x8000;
    static constexpr uint32_t kAhbRamBase = 0x2007C000;
    static constexpr uint32_t kAhbRamSize = 0x8000;
    static constexpr uint32_t kUnlockCode = 23130;

    explicit LpcIspRom(const LpcIspConfig& config = {});

    // Feeds bytes from the host; returns what the ROM sends back.
    std::string receive(const void* data, size_t length);
    // The same, sent at `lineRate` bits per second. The ROM measures the
    // rate on "?" and from then on only understands that rate (or the one
    // a "B" command switched it to): bytes at any other rate arrive as
    // framing errors and are lost. A rate of 0 (unknown) is always understood.
    std::string receive(const void* data, size_t length, uint32_t lineRate);

    // Power-on reset into ISP mode: waits for "?" again, echo on, locked.
    // Flash keeps its contents, RAM too (as it would over a quick reset).
    void reset();

    // Sector index for a flash address (kSectorCount when outside flash),
    // and the sector's start and size.
    static unsigned sectorOf(uint32_t address);
    static uint32_t sectorStart(unsigned sector);
    static uint32_t sectorSize(unsigned sector);

    // Inspection and fault injection for tests.
    std::vector<uint8_t> flash() const;
    void setFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    bool synchronized() const;
    bool echo() const;
    bool unlocked() const;
    uint32_t crystalKHz() const;
    uint32_t lineRate() const;                  // the rate the ROM talks at (0 before "?")
    unsigned garbledBytes() const;              // bytes lost to a rate mismatch
    std::optional<uint32_t> startedAt() const;  // address of the last "G"
    unsigned resendsSent() const;               // RESEND answers to W blocks
    unsigned readResendsReceived() const;       // RESEND requests during R
    unsigned checksumsReceived() const;
    std::vector<std::string> commandLog() const;  // every command line, in order
    // Answer RESEND to the n-th W checksum (1-based, counted over the ROM's life).
    void forceResendAt(unsigned checksumNumber);
    // Corrupt the checksum the ROM sends for the n-th R block (1-based).
    void corruptReadChecksumAt(unsigned blockNumber);

   private:
    enum class State { Autobaud, SyncLine, CrystalLine, Command, WriteData, ReadAck, Running };

    void sByte(uint8_t byte, std::string& out);
    void sLine(const std::string& line, std::string& out);
    // A command line: its letter and arguments (n: each as a number, 0
    // where it is none).
    struct IspCommand {
        std::string letter;
        std::vector<std::string> words;
        std::vector<uint32_t> n;
        bool numeric = true;
    };
    enum class Transfer { None, Ram, Any };
    // Handlers return the ISP code; `more` takes the lines after it.
    using Handler = unsigned (LpcIspRom::*)(const IspCommand& c, std::string& more);
    struct CommandRule {
        const char* letter;
        bool (LpcIspRom::*argsOk)(const IspCommand& c) const;  // nullptr: any arguments
        bool sectorRange;   // arguments 0 and 1 name a range of sectors
        Transfer transfer;  // arguments 0 and 1 name memory to write or read
        bool locked;        // refused until "U" unlocks
        Handler handler;
    };

    void sCommand(const std::string& line, std::string& out);
    template <size_t Count>
    bool sNumbers(const IspCommand& c) const;
    bool sAddressAndMode(const IspCommand& c) const;
    unsigned sTransferCheck(const IspCommand& c, bool ramOnly);
    unsigned sUnlock(const IspCommand& c, std::string& more);
    unsigned sEcho(const IspCommand& c, std::string& more);
    unsigned sBaudRate(const IspCommand& c, std::string& more);
    unsigned sPartId(const IspCommand& c, std::string& more);
    unsigned sBootVersion(const IspCommand& c, std::string& more);
    unsigned sSerialNumber(const IspCommand& c, std::string& more);
    unsigned sPrepare(const IspCommand& c, std::string& more);
    unsigned sErase(const IspCommand& c, std::string& more);
    unsigned sBlankCheck(const IspCommand& c, std::string& more);
    unsigned sWrite(const IspCommand& c, std::string& more);
    unsigned sRead(const IspCommand& c, std::string& more);
    unsigned sCopy(const IspCommand& c, std::string& more);
    unsigned sCompare(const IspCommand& c, std::string& more);
    unsigned sGo(const IspCommand& c, std::string& more);
    void sWriteLine(const std::string& line, std::string& out);
    void sReadBlock(std::string& out);
    uint8_t* sMap(uint32_t address, uint32_t count, bool ramOnly);
    bool sPrepared(unsigned first, unsigned last) const;

    mutable std::mutex mutex_;
    LpcIspConfig config_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> localRam_;
    std::vector<uint8_t> ahbRam_;
    State state_ = State::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    uint32_t crystal_ = 0;
    uint32_t rate_ = 0;
    unsigned garbled_ = 0;
    bool silent_ = false;
    std::string line_;
    bool prepared_[kSectorCount] = {};
    std::optional<uint32_t> started_;

    // W transfer in progress.
    uint32_t xferAddress_ = 0;  // next byte to store
    uint32_t xferLeft_ = 0;
    uint32_t blockAddress_ = 0;  // first byte of the unacknowledged block
    uint32_t blockLeft_ = 0;
    uint32_t blockSum_ = 0;
    unsigned blockLines_ = 0;
    bool blockBad_ = false;

    // R transfer in progress.
    uint32_t readAddress_ = 0;
    uint32_t readLeft_ = 0;
    uint32_t readBlockBytes_ = 0;
    unsigned readBlocks_ = 0;

    unsigned checksums_ = 0;
    unsigned resends_ = 0;
    unsigned readResends_ = 0;
    std::set<unsigned> forceResend_;
    std::set<unsigned> corruptRead_;
    std::vector<std::string> commands_;
};

// UU-encoding of one line of at most 45 bytes, with "`" for the value 0
// (no line end).
std::string uuEncodeLine(const uint8_t* data, size_t length);
// Decodes one line; false when the text is shorter than its length character claims.
bool uuDecodeLine(const std::string& line, std::vector<uint8_t>& out);

}  // namespace bootromsim

#endif
