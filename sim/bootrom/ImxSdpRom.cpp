/*
 * Plays the device side of the i.MX serial download protocol over a byte stream or HID reports.
 * Both entry points take mutex_, strip their transport's framing and feed the same state machine:
 * sCommand() carries out a 16-byte command, and sData() consumes the bytes that a write command
 * announced. Both append to a list of replies, which the entry point then packs for its transport.
 * An accepted jump makes the ROM ignore further input until reset(), and its listener is called
 * after the lock is released.
 */
#include "ImxSdpRom.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "aByteOrder.h"

namespace bootromsim {

namespace {

constexpr size_t kCommandBytes = 16;
constexpr size_t kHidPayload = 64;
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
// A command on the UART comes in one go; bytes that sat unfinished for this
// long (line noise, another protocol's probe) are dropped, so the next
// command is read from its first byte.
constexpr std::chrono::milliseconds kSerialCommandGap{100};

}  // namespace

// memory_ holds one buffer per region in this same order, and the loops over both count to four,
// so a new region needs all of these changed.
const ImxSdpRom::Region ImxSdpRom::kRegions[4] = {
    {0x00000000, 128 * 1024},
    {0x20000000, 128 * 1024},
    {0x20200000, 256 * 1024},
    {0x80000000, 4 * 1024 * 1024},
};

ImxSdpRom::ImxSdpRom(const ImxSdpConfig& config) : config_(config), memory_(4) {}

// The hab flag picks the HID report that carries the word, 3 when set and 4 otherwise; the serial
// side ignores it.
ImxSdpRom::Reply ImxSdpRom::sWord(bool hab, uint32_t value) {
    // Status words travel little-endian.
    Reply reply{hab, std::vector<uint8_t>(4)};
    aByteOrder_PutLE32(reply.bytes.data(), value);
    return reply;
}

// Gives a pointer only if the whole range lies within one region, otherwise null. The caller holds
// mutex_.
uint8_t* ImxSdpRom::sMap(uint32_t address, uint32_t length) {
    for (size_t i = 0; i < 4; ++i) {
        const Region& r = kRegions[i];
        // Compares offsets instead of address + length, which could wrap around. In the region at
        // 0x20000000, offset 0x1FFF0 leaves 0x10 bytes, so a length of 0x10 fits and 0x20 does
        // not.
        if (address >= r.base && address - r.base <= r.size &&
            length <= r.size - (address - r.base)) {
            // A region gets its zero-filled buffer on first use. It is never resized after that,
            // so pointers into it stay valid.
            if (memory_[i].empty()) memory_[i].assign(r.size, 0);
            return memory_[i].data() + (address - r.base);
        }
    }
    return nullptr;
}

void ImxSdpRom::sCommand(const uint8_t* c, std::vector<Reply>& replies) {
    ++commands_;
    // Fields are big-endian, unlike the replies: type at byte 0, address at 2, format at 6, count
    // at 7, value at 11.
    const uint16_t type = aByteOrder_GetBE16(c);
    const uint32_t address = aByteOrder_GetBE32(c + 2);
    const uint8_t format = c[6];
    const uint32_t count = aByteOrder_GetBE32(c + 7);
    const uint32_t value = aByteOrder_GetBE32(c + 11);
    const uint32_t hab = config_.habClosed ? kHabClosed : kHabOpen;

    switch (type) {
        case 0x0505:  // error status
            replies.push_back(sWord(true, hab));
            replies.push_back(sWord(false, kStatusOk));
            return;
        case 0x0101: {  // read register or memory
            replies.push_back(sWord(true, hab));
            Reply data{false, {}};
            for (uint32_t i = 0; i < count; i += 4) {
                const uint32_t a = address + i;
                // Stays 0 for an address outside the regions, so such a read yields zeros instead
                // of a refusal.
                uint32_t word = 0;
                if (a == kCfg0)
                    word = config_.cfg0;
                else if (a == kCfg1)
                    word = config_.cfg1;
                else if (const uint8_t* p = sMap(a, 4))
                    memcpy(&word, p, 4);
                // Cuts the last word short when count is not a multiple of 4: a count of 6 takes
                // four bytes and then two.
                for (int k = 0; k < 4 && data.bytes.size() < count; ++k)
                    data.bytes.push_back(uint8_t(word >> (8 * k)));
            }
            replies.push_back(std::move(data));
            return;
        }
        case 0x0202: {  // write register
            replies.push_back(sWord(true, hab));
            uint8_t* p = sMap(address, 4);
            if (!p || format != 0x20) {
                replies.push_back(sWord(false, kStatusRejected));
                return;
            }
            memcpy(p, &value, 4);
            replies.push_back(sWord(false, kWriteComplete));
            return;
        }
        case 0x0404:    // write file
        case 0x0A0A: {  // write device configuration data
            dataAddress_ = address;
            dataSize_ = count;
            dataDone_ = 0;
            // An empty write gets no data phase: sData() ends one only when bytes arrive, so it is
            // refused here.
            if (count == 0) {
                replies.push_back(sWord(true, hab));
                replies.push_back(sWord(false, kStatusRejected));
                return;
            }
            if (rejectNext_ || !sMap(address, count)) {
                // Refused at once; the data that follows is swallowed.
                rejectNext_ = false;
                // The host may send its data regardless. Counting it off keeps those bytes from
                // being read as commands.
                data_ = Data::Discard;
                replies.push_back(sWord(true, hab));
                replies.push_back(sWord(false, kStatusRejected));
                return;
            }
            // Nothing is answered yet; sData() sends both status words once the last byte is in.
            data_ = type == 0x0404 ? Data::File : Data::Dcd;
            return;
        }
        case 0x0B0B: {  // jump to the image whose vector table is at the address
            replies.push_back(sWord(true, hab));
            const uint8_t* ivt = sMap(address, 32);
            if (!ivt || ivt[0] != kIvtTag) {
                replies.push_back(sWord(false, kStatusRejected));
                return;
            }
            // The missing second status word is what tells success from a refusal here.
            // jumpPending_ leaves the listener call to sAnnounceJump(), since mutex_ is held now.
            jumped_ = address;
            jumpPending_ = true;
            running_ = true;
            jumpedChanged_.notify_all();
            return;
        }
        case 0x0C0C:  // skip the DCD of the image
            replies.push_back(sWord(true, hab));
            replies.push_back(sWord(false, kSkipDcdOk));
            return;
        default:
            replies.push_back(sWord(true, hab));
            replies.push_back(sWord(false, kStatusRejected));
            return;
    }
}

void ImxSdpRom::sData(const uint8_t* data, size_t length, std::vector<Reply>& replies) {
    // Bytes beyond the announced size are ignored: with 10 left, a 16-byte payload contributes 10.
    const uint32_t take = uint32_t(std::min<size_t>(length, dataSize_ - dataDone_));
    if (data_ != Data::Discard) {
        if (uint8_t* p = sMap(dataAddress_ + dataDone_, take)) memcpy(p, data, take);
    }
    dataDone_ += take;
    if (dataDone_ < dataSize_) return;
    const Data finished = data_;
    data_ = Data::None;
    // The refusal was already answered when the command came.
    if (finished == Data::Discard) return;
    replies.push_back(sWord(true, config_.habClosed ? kHabClosed : kHabOpen));
    if (finished == Data::File) {
        writes_.push_back({dataAddress_, dataSize_});
        replies.push_back(sWord(false, kWriteFileComplete));
    } else {
        replies.push_back(sWord(false, kWriteComplete));
    }
}

void ImxSdpRom::setJumpListener(std::function<void(uint32_t)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    jumpListener_ = std::move(listener);
}

// Copies the listener and address under the lock but calls without it, so a listener can use the
// ROM's public members. Clearing jumpPending_ first gives one call per jump.
void ImxSdpRom::sAnnounceJump() {
    std::function<void(uint32_t)> listener;
    uint32_t address = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!jumpPending_ || !jumped_) return;
        jumpPending_ = false;
        listener = jumpListener_;
        address = *jumped_;
    }
    if (listener) listener(address);
}

// The listener runs before the replies are returned, so it learns of the jump before the host can
// see the answer.
std::string ImxSdpRom::receiveSerial(const void* data, size_t length) {
    std::string out = sReceiveSerial(data, length);
    sAnnounceJump();
    return out;
}

std::vector<std::vector<uint8_t>> ImxSdpRom::receiveReport(const void* data, size_t length) {
    std::vector<std::vector<uint8_t>> reports = sReceiveReport(data, length);
    sAnnounceJump();
    return reports;
}

std::string ImxSdpRom::sReceiveSerial(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    std::vector<Reply> replies;
    const auto* p = static_cast<const uint8_t*>(data);
    const auto now = std::chrono::steady_clock::now();
    // Applies only between data phases, where a pause is no sign of a broken command. Three stray
    // bytes followed by a command 150 ms later are dropped and counted, and the command is read
    // from its start.
    if (data_ == Data::None && !serialIn_.empty() && now - lastSerialIn_ >= kSerialCommandGap) {
        droppedSerial_ += unsigned(serialIn_.size());
        serialIn_.clear();
    }
    if (length > 0) lastSerialIn_ = now;
    size_t i = 0;
    while (i < length && !running_) {
        if (data_ != Data::None) {
            const size_t take = std::min<size_t>(length - i, dataSize_ - dataDone_);
            sData(p + i, take, replies);
            i += take;
            continue;
        }
        serialIn_ += char(p[i++]);
        // Matched only as the first four bytes where a command would begin, and echoed even while
        // the ROM is muted.
        if (serialIn_.size() == sizeof(kAssociation) &&
            memcmp(serialIn_.data(), kAssociation, sizeof(kAssociation)) == 0) {
            out.append(reinterpret_cast<const char*>(kAssociation), sizeof(kAssociation));
            serialIn_.clear();
        } else if (serialIn_.size() == kCommandBytes) {
            const std::string command = serialIn_;
            serialIn_.clear();
            // A muted ROM still consumes the command, but neither runs nor counts it.
            if (!mute_) sCommand(reinterpret_cast<const uint8_t*>(command.data()), replies);
        }
    }
    for (const Reply& r : replies) out.append(r.bytes.begin(), r.bytes.end());
    // Sent once per run, after the jump's status word; reset() arms it again.
    if (running_ && !bannerSent_) {
        out += config_.startBanner;
        bannerSent_ = true;
    }
    return out;
}

std::vector<std::vector<uint8_t>> ImxSdpRom::sReceiveReport(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint8_t>> reports;
    const auto* p = static_cast<const uint8_t*>(data);
    if (length < 1 || running_) return reports;
    std::vector<Reply> replies;
    // A command report during a data phase is ignored, as is a data report outside one.
    if (p[0] == 1 && length >= 1 + kCommandBytes && data_ == Data::None) {
        if (!mute_) sCommand(p + 1, replies);
    } else if (p[0] == 2 && data_ != Data::None) {
        dataReports_.push_back(length - 1);
        sData(p + 1, length - 1, replies);
    }
    for (const Reply& r : replies) {
        if (r.hab) {
            std::vector<uint8_t> report{3};
            report.insert(report.end(), r.bytes.begin(), r.bytes.end());
            reports.push_back(std::move(report));
            continue;
        }
        // Report 4 always carries 64 bytes; longer data takes several.
        size_t off = 0;
        // Runs at least once, so even an empty read gets a zeroed report. A 100-byte reply becomes
        // two reports, the second with 36 bytes and 28 zeros.
        do {
            std::vector<uint8_t> report(1 + kHidPayload, 0);
            report[0] = 4;
            const size_t n = std::min(kHidPayload, r.bytes.size() - off);
            std::copy(r.bytes.begin() + off, r.bytes.begin() + off + n, report.begin() + 1);
            reports.push_back(std::move(report));
            off += n;
        } while (off < r.bytes.size());
    }
    return reports;
}

unsigned ImxSdpRom::droppedSerialBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedSerial_;
}

// Returns to waiting for commands, but memory, the write log, the counters and the last jump
// address survive. waitForJump() therefore returns at once after a reset if there was an earlier
// jump.
void ImxSdpRom::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    bannerSent_ = false;
    jumpPending_ = false;
    data_ = Data::None;
    serialIn_.clear();
}

// Same range check as sMap(), but without allocating: an untouched region reads as zeros, and a
// range outside the regions gives an empty vector.
std::vector<uint8_t> ImxSdpRom::memory(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < 4; ++i) {
        const Region& r = kRegions[i];
        if (address >= r.base && address - r.base <= r.size &&
            length <= r.size - (address - r.base)) {
            if (memory_[i].empty()) return std::vector<uint8_t>(length, 0);
            const auto from = memory_[i].begin() + (address - r.base);
            return std::vector<uint8_t>(from, from + length);
        }
    }
    return {};
}

std::optional<uint32_t> ImxSdpRom::waitForJump(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    jumpedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return jumped_.has_value(); });
    return jumped_;
}

std::optional<uint32_t> ImxSdpRom::jumpedTo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jumped_;
}

std::vector<ImxSdpRom::WriteRecord> ImxSdpRom::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<size_t> ImxSdpRom::dataReportSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataReports_;
}

unsigned ImxSdpRom::commandCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Holds for one write with a nonzero size; the refusal clears it.
void ImxSdpRom::rejectNextWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    rejectNext_ = true;
}

void ImxSdpRom::setMute(bool mute) {
    std::lock_guard<std::mutex> lock(mutex_);
    mute_ = mute;
}

}  // namespace bootromsim
