#ifndef BOOTROMSIM_IMX_SDP_ROM_H
#define BOOTROMSIM_IMX_SDP_ROM_H

// A simulated i.MX RT1050 boot ROM in serial download mode. It speaks the
// Serial Download Protocol both as a raw byte stream (UART: 16-byte
// commands, replies without report IDs) and as HID reports (report 1
// command, 2 data, 3 security mode, 4 status or data). Memory is the
// on-chip RAM and SDRAM of the chip; fuse words CFG0/CFG1 answer register
// reads. All public members are safe to call from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bootromsim {

struct ImxSdpConfig {
    uint32_t cfg0 = 0x1B2C3D4E;
    uint32_t cfg1 = 0x0A5F6071;
    bool habClosed = false;
    // What the started image writes to the UART once it runs (a real
    // loader typically prints a banner); empty for a silent image.
    std::string startBanner;
    // The chip's unique identifier words 0-3, which a live loader started
    // from this ROM reports to the host.
    std::array<uint32_t, 4> identifier = {0x0E1D2C3B, 0x4A596877, 0x8695A4B3, 0xC2D1E0F1};
};

class ImxSdpRom {
   public:
    static constexpr uint32_t kHabOpen = 0x56787856;
    static constexpr uint32_t kHabClosed = 0x12343412;
    static constexpr uint32_t kStatusOk = 0xF0F0F0F0;
    static constexpr uint32_t kWriteFileComplete = 0x88888888;
    static constexpr uint32_t kWriteComplete = 0x128A8A12;
    static constexpr uint32_t kSkipDcdOk = 0x900DD009;
    // Status this simulator reports for a rejected request (bad address,
    // jump without an image vector table, unknown command).
    static constexpr uint32_t kStatusRejected = 0x33333333;
    static constexpr uint32_t kOcotpBase = 0x401F4000;
    static constexpr uint32_t kCfg0 = kOcotpBase + 0x410;
    static constexpr uint32_t kCfg1 = kOcotpBase + 0x420;
    // First byte of an image vector table: the ROM jumps only to one.
    static constexpr uint8_t kIvtTag = 0xD1;

    struct Region {
        uint32_t base;
        uint32_t size;
    };
    // ITCM, DTCM, OCRAM and SDRAM (the SDRAM only modestly sized here).
    static const Region kRegions[4];

    struct WriteRecord {
        uint32_t address;
        uint32_t size;
    };

    explicit ImxSdpRom(const ImxSdpConfig& config = {});

    // UART: bytes in, bytes out.
    std::string receiveSerial(const void* data, size_t length);
    // HID: one output report (report ID first); returns the input reports.
    std::vector<std::vector<uint8_t>> receiveReport(const void* data, size_t length);

    // Back to serial download mode (after a jump).
    void reset();
    const ImxSdpConfig& config() const { return config_; }
    // Called once per jump with the vector table's address, on the thread
    // that delivered the jump command but outside the ROM's lock (so it may
    // call back into the ROM). Set it before the host starts talking.
    void setJumpListener(std::function<void(uint32_t)> listener);

    // Inspection and fault injection for tests.
    std::vector<uint8_t> memory(uint32_t address, uint32_t length) const;
    std::optional<uint32_t> jumpedTo() const;  // IVT address of the jump
    // Waits (bounded) until the ROM has been told to start an image.
    std::optional<uint32_t> waitForJump(int timeoutMs) const;
    std::vector<WriteRecord> writes() const;      // completed write-file commands
    std::vector<size_t> dataReportSizes() const;  // payload bytes of each HID data report
    unsigned commandCount() const;
    // Bytes of unfinished serial commands dropped after the line went quiet.
    unsigned droppedSerialBytes() const;
    // Answer the next write-file command at once with an error status.
    void rejectNextWrite();
    // Stop answering status queries (a chip that is not there).
    void setMute(bool mute);

   private:
    struct Reply {
        bool hab;  // security mode word (report 3) or payload (report 4)
        std::vector<uint8_t> bytes;
    };
    void sCommand(const uint8_t* command, std::vector<Reply>& replies);
    void sData(const uint8_t* data, size_t length, std::vector<Reply>& replies);
    uint8_t* sMap(uint32_t address, uint32_t length);
    static Reply sWord(bool hab, uint32_t value);
    // Tells the listener about a jump made while the lock was held.
    void sAnnounceJump();
    std::string sReceiveSerial(const void* data, size_t length);
    std::vector<std::vector<uint8_t>> sReceiveReport(const void* data, size_t length);

    mutable std::mutex mutex_;
    ImxSdpConfig config_;
    std::vector<std::vector<uint8_t>> memory_;
    std::string serialIn_;
    std::chrono::steady_clock::time_point lastSerialIn_{};
    unsigned droppedSerial_ = 0;
    bool running_ = false;
    bool bannerSent_ = false;
    bool mute_ = false;
    bool rejectNext_ = false;

    // Data phase of a write-file or DCD command.
    enum class Data { None, File, Dcd, Discard } data_ = Data::None;
    uint32_t dataAddress_ = 0;
    uint32_t dataSize_ = 0;
    uint32_t dataDone_ = 0;

    std::optional<uint32_t> jumped_;
    bool jumpPending_ = false;  // the listener has not heard of the last jump
    std::function<void(uint32_t)> jumpListener_;
    mutable std::condition_variable jumpedChanged_;
    std::vector<WriteRecord> writes_;
    std::vector<size_t> dataReports_;
    unsigned commands_ = 0;
};

}  // namespace bootromsim

#endif
