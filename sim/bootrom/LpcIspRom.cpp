#include "LpcIspRom.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace bootromsim {

namespace {

constexpr unsigned kBytesPerLine = 45;
constexpr unsigned kLinesPerChecksum = 20;
constexpr size_t kMaxLine = 256;

// Strict decimal: digits only, fits in 32 bits.
bool sNumber(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> sSplit(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::string sCode(unsigned code) {
    return std::to_string(code) + "\r\n";
}

}  // namespace

std::string uuEncodeLine(const uint8_t* data, size_t length) {
    auto enc = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
    std::string line;
    line += enc(static_cast<unsigned>(length) & 0x3F);
    for (size_t i = 0; i < length; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < length ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < length ? data[i + 2] : 0;
        line += enc(b0 >> 2);
        line += enc(((b0 << 4) | (b1 >> 4)) & 0x3F);
        line += enc(((b1 << 2) | (b2 >> 6)) & 0x3F);
        line += enc(b2 & 0x3F);
    }
    return line;
}

bool uuDecodeLine(const std::string& line, std::vector<uint8_t>& out) {
    out.clear();
    if (line.empty()) return false;
    auto dec = [](char c) { return static_cast<unsigned>((static_cast<uint8_t>(c) - 32) & 0x3F); };
    const size_t n = dec(line[0]);
    const size_t groups = (n + 2) / 3;
    if (line.size() < 1 + groups * 4) return false;
    for (size_t g = 0; g < groups; ++g) {
        const unsigned c0 = dec(line[1 + g * 4]), c1 = dec(line[2 + g * 4]);
        const unsigned c2 = dec(line[3 + g * 4]), c3 = dec(line[4 + g * 4]);
        const uint8_t bytes[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                                  static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                                  static_cast<uint8_t>((c2 << 6) | c3)};
        for (unsigned k = 0; k < 3 && out.size() < n; ++k) out.push_back(bytes[k]);
    }
    return true;
}

LpcIspRom::LpcIspRom(const LpcIspConfig& config)
    : config_(config),
      flash_(kFlashSize, 0xFF),
      localRam_(kLocalRamSize, 0),
      ahbRam_(kAhbRamSize, 0) {}

unsigned LpcIspRom::sectorOf(uint32_t address) {
    if (address < 0x10000) return address / 0x1000;
    if (address < kFlashSize) return 16 + (address - 0x10000) / 0x8000;
    return kSectorCount;
}

uint32_t LpcIspRom::sectorStart(unsigned sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t LpcIspRom::sectorSize(unsigned sector) {
    return sector < 16 ? 0x1000 : 0x8000;
}

void LpcIspRom::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Autobaud;
    echo_ = true;
    unlocked_ = false;
    rate_ = 0;
    line_.clear();
    std::fill(std::begin(prepared_), std::end(prepared_), false);
}

std::string LpcIspRom::receive(const void* data, size_t length) {
    return receive(data, length, 0);
}

std::string LpcIspRom::receive(const void* data, size_t length, uint32_t lineRate) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    if (silent_) return out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        if (state_ == State::Autobaud && p[i] == '?') rate_ = lineRate;
        if (lineRate != 0 && rate_ != 0 && lineRate != rate_) {
            ++garbled_;
            continue;
        }
        sByte(p[i], out);
        if (silent_) return std::string();
    }
    return out;
}

void LpcIspRom::sByte(uint8_t byte, std::string& out) {
    switch (state_) {
        case State::Running:
            return;
        case State::Autobaud:
            // The ROM measures the bit rate on "?"; anything else is noise.
            if (byte == '?') {
                out += "Synchronized\r\n";
                state_ = State::SyncLine;
                line_.clear();
            }
            return;
        default:
            break;
    }
    if (echo_) out += static_cast<char>(byte);
    if (byte == '\n') {
        std::string line = line_;
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        sLine(line, out);
        return;
    }
    if (line_.size() < kMaxLine) line_ += static_cast<char>(byte);
}

void LpcIspRom::sLine(const std::string& line, std::string& out) {
    switch (state_) {
        case State::SyncLine:
            if (line == "Synchronized") {
                out += "OK\r\n";
                state_ = State::CrystalLine;
            } else {
                state_ = State::Autobaud;
            }
            return;
        case State::CrystalLine: {
            uint32_t khz = 0;
            if (sNumber(line, khz) && khz > 0) {
                crystal_ = khz;
                out += "OK\r\n";
                state_ = State::Command;
            } else {
                state_ = State::Autobaud;
            }
            return;
        }
        case State::Command:
            commands_.push_back(line);
            if (config_.silentAfterCommands != 0 &&
                commands_.size() > config_.silentAfterCommands) {
                silent_ = true;
                return;
            }
            sCommand(line, out);
            return;
        case State::WriteData:
            sWriteLine(line, out);
            return;
        case State::ReadAck:
            if (line == "OK") {
                readAddress_ += readBlockBytes_;
                readLeft_ -= readBlockBytes_;
                if (readLeft_ == 0)
                    state_ = State::Command;
                else
                    sReadBlock(out);
            } else if (line == "RESEND") {
                ++readResends_;
                sReadBlock(out);
            } else {
                state_ = State::Command;
            }
            return;
        default:
            return;
    }
}

uint8_t* LpcIspRom::sMap(uint32_t address, uint32_t count, bool ramOnly) {
    auto in = [&](uint32_t base, uint32_t size) {
        return address >= base && address - base <= size && count <= size - (address - base);
    };
    if (in(kLocalRamBase, kLocalRamSize)) return localRam_.data() + (address - kLocalRamBase);
    if (in(kAhbRamBase, kAhbRamSize)) return ahbRam_.data() + (address - kAhbRamBase);
    if (!ramOnly && in(0, kFlashSize)) return flash_.data() + address;
    return nullptr;
}

bool LpcIspRom::sPrepared(unsigned first, unsigned last) const {
    for (unsigned s = first; s <= last; ++s)
        if (!prepared_[s]) return false;
    return true;
}

void LpcIspRom::sCommand(const std::string& line, std::string& out) {
    const std::vector<std::string> w = sSplit(line);
    if (w.empty()) return;
    std::vector<uint32_t> n;
    bool numeric = true;
    for (size_t i = 1; i < w.size(); ++i) {
        uint32_t v = 0;
        if (!sNumber(w[i], v)) {
            numeric = false;
            v = 0;
        }
        n.push_back(v);
    }
    const std::string& cmd = w[0];
    auto args = [&](size_t count) { return n.size() == count && numeric; };
    // W and R name a word-aligned address and a non-zero word count inside
    // memory the command may touch: the code to answer them with.
    auto sTransferCheck = [&](bool ramOnly) -> unsigned {
        if (!args(2)) return PARAM_ERROR;
        if (n[0] % 4) return ADDR_ERROR;
        if (n[1] == 0 || n[1] % 4) return COUNT_ERROR;
        if (!sMap(n[0], n[1], ramOnly)) return ADDR_NOT_MAPPED;
        return CMD_SUCCESS;
    };

    if (cmd == "U") {
        if (!args(1)) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (n[0] != kUnlockCode) {
            out += sCode(INVALID_CODE);
            return;
        }
        unlocked_ = true;
        out += sCode(CMD_SUCCESS);
    } else if (cmd == "A") {
        if (!args(1) || n[0] > 1) {
            out += sCode(PARAM_ERROR);
            return;
        }
        out += sCode(CMD_SUCCESS);
        echo_ = n[0] == 1;
    } else if (cmd == "B") {
        static const uint32_t kRates[] = {1200,  2400,  4800,   9600,  19200,
                                          38400, 57600, 115200, 230400};
        if (!args(2)) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (std::find(std::begin(kRates), std::end(kRates), n[0]) == std::end(kRates)) {
            out += sCode(INVALID_BAUD_RATE);
            return;
        }
        if (n[1] != 1 && n[1] != 2) {
            out += sCode(INVALID_STOP_BIT);
            return;
        }
        // The answer still goes out at the old rate; the next byte is
        // expected at the new one.
        out += sCode(CMD_SUCCESS);
        if (rate_ != 0) rate_ = n[0];
    } else if (cmd == "J") {
        out += sCode(CMD_SUCCESS) + std::to_string(config_.partId) + "\r\n";
    } else if (cmd == "K") {
        out += sCode(CMD_SUCCESS) + std::to_string(config_.bootMajor) + "\r\n" +
               std::to_string(config_.bootMinor) + "\r\n";
    } else if (cmd == "N") {
        out += sCode(CMD_SUCCESS);
        for (uint32_t word : config_.serial) out += std::to_string(word) + "\r\n";
    } else if (cmd == "P" || cmd == "E" || cmd == "I") {
        if (!args(2)) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (n[0] > n[1] || n[1] >= kSectorCount) {
            out += sCode(INVALID_SECTOR);
            return;
        }
        if (cmd == "P") {
            for (uint32_t s = n[0]; s <= n[1]; ++s) prepared_[s] = true;
            out += sCode(CMD_SUCCESS);
        } else if (cmd == "E") {
            if (!unlocked_) {
                out += sCode(CMD_LOCKED);
                return;
            }
            if (!sPrepared(n[0], n[1])) {
                out += sCode(SECTOR_NOT_PREPARED);
                return;
            }
            const uint32_t from = sectorStart(n[0]);
            const uint32_t to = sectorStart(n[1]) + sectorSize(n[1]);
            std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
            for (uint32_t s = n[0]; s <= n[1]; ++s) prepared_[s] = false;
            out += sCode(CMD_SUCCESS);
        } else {
            const uint32_t from = sectorStart(n[0]);
            const uint32_t to = sectorStart(n[1]) + sectorSize(n[1]);
            for (uint32_t a = from; a < to; a += 4) {
                uint32_t word;
                memcpy(&word, flash_.data() + a, 4);
                if (word != 0xFFFFFFFFu) {
                    out += sCode(SECTOR_NOT_BLANK) + std::to_string(a) + "\r\n" +
                           std::to_string(word) + "\r\n";
                    return;
                }
            }
            out += sCode(CMD_SUCCESS);
        }
    } else if (cmd == "W") {
        const unsigned code = sTransferCheck(true);
        out += sCode(code);
        if (code != CMD_SUCCESS) return;
        xferAddress_ = blockAddress_ = n[0];
        xferLeft_ = blockLeft_ = n[1];
        blockSum_ = 0;
        blockLines_ = 0;
        blockBad_ = false;
        state_ = State::WriteData;
    } else if (cmd == "R") {
        const unsigned code = sTransferCheck(false);
        out += sCode(code);
        if (code != CMD_SUCCESS) return;
        readAddress_ = n[0];
        readLeft_ = n[1];
        sReadBlock(out);
    } else if (cmd == "C") {
        if (!args(3)) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (!unlocked_) {
            out += sCode(CMD_LOCKED);
            return;
        }
        const uint32_t dst = n[0], src = n[1], count = n[2];
        if (dst % 256) {
            out += sCode(DST_ADDR_ERROR);
            return;
        }
        if (src % 4) {
            out += sCode(SRC_ADDR_ERROR);
            return;
        }
        if (count != 256 && count != 512 && count != 1024 && count != 4096) {
            out += sCode(COUNT_ERROR);
            return;
        }
        if (dst >= kFlashSize || count > kFlashSize - dst) {
            out += sCode(DST_ADDR_NOT_MAPPED);
            return;
        }
        const uint8_t* from = sMap(src, count, true);
        if (!from) {
            out += sCode(SRC_ADDR_NOT_MAPPED);
            return;
        }
        const unsigned first = sectorOf(dst), last = sectorOf(dst + count - 1);
        if (!sPrepared(first, last)) {
            out += sCode(SECTOR_NOT_PREPARED);
            return;
        }
        // Programming can only clear bits; writing unerased flash shows up.
        for (uint32_t i = 0; i < count; ++i) flash_[dst + i] &= from[i];
        for (unsigned s = first; s <= last; ++s) prepared_[s] = false;
        out += sCode(CMD_SUCCESS);
    } else if (cmd == "M") {
        if (!args(3)) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (n[0] % 4 || n[1] % 4) {
            out += sCode(ADDR_ERROR);
            return;
        }
        if (n[2] == 0 || n[2] % 4) {
            out += sCode(COUNT_ERROR);
            return;
        }
        const uint8_t* a = sMap(n[0], n[2], false);
        const uint8_t* b = sMap(n[1], n[2], false);
        if (!a || !b) {
            out += sCode(ADDR_NOT_MAPPED);
            return;
        }
        for (uint32_t i = 0; i < n[2]; i += 4) {
            if (memcmp(a + i, b + i, 4) != 0) {
                out += sCode(COMPARE_ERROR) + std::to_string(i) + "\r\n";
                return;
            }
        }
        out += sCode(CMD_SUCCESS);
    } else if (cmd == "G") {
        if (w.size() != 3 || n.empty() || !sNumber(w[1], n[0])) {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (w[2] != "T" && w[2] != "A") {
            out += sCode(PARAM_ERROR);
            return;
        }
        if (!unlocked_) {
            out += sCode(CMD_LOCKED);
            return;
        }
        if (!sMap(n[0], 4, false)) {
            out += sCode(ADDR_NOT_MAPPED);
            return;
        }
        out += sCode(CMD_SUCCESS);
        started_ = n[0];
        state_ = State::Running;
    } else {
        out += sCode(INVALID_COMMAND);
    }
}

void LpcIspRom::sWriteLine(const std::string& line, std::string& out) {
    const bool checksumDue = blockLines_ == kLinesPerChecksum || xferLeft_ == 0;
    if (checksumDue) {
        ++checksums_;
        uint32_t sum = 0;
        const bool ok =
            sNumber(line, sum) && sum == blockSum_ && !blockBad_ && !forceResend_.count(checksums_);
        if (ok) {
            out += "OK\r\n";
            blockAddress_ = xferAddress_;
            blockLeft_ = xferLeft_;
            if (xferLeft_ == 0) state_ = State::Command;
        } else {
            ++resends_;
            out += "RESEND\r\n";
            xferAddress_ = blockAddress_;
            xferLeft_ = blockLeft_;
        }
        blockSum_ = 0;
        blockLines_ = 0;
        blockBad_ = false;
        return;
    }
    std::vector<uint8_t> bytes;
    ++blockLines_;
    if (!uuDecodeLine(line, bytes)) {
        // A short line still accounts for the bytes its length character
        // claims, so the checksum arrives where the host sends it.
        const size_t claimed = line.empty() ? 0 : ((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
        bytes.assign(claimed, 0);
        blockBad_ = true;
    }
    if (bytes.size() > xferLeft_ || bytes.size() > kBytesPerLine) {
        blockBad_ = true;
        bytes.resize(std::min<size_t>(xferLeft_, kBytesPerLine));
    }
    uint8_t* to = sMap(xferAddress_, static_cast<uint32_t>(bytes.size()), true);
    if (to) std::copy(bytes.begin(), bytes.end(), to);
    for (uint8_t b : bytes) blockSum_ += b;
    xferAddress_ += static_cast<uint32_t>(bytes.size());
    xferLeft_ -= static_cast<uint32_t>(bytes.size());
}

void LpcIspRom::sReadBlock(std::string& out) {
    ++readBlocks_;
    const uint32_t blockBytes = std::min<uint32_t>(readLeft_, kBytesPerLine * kLinesPerChecksum);
    const uint8_t* from = sMap(readAddress_, blockBytes, false);
    uint32_t sum = 0;
    for (uint32_t off = 0; off < blockBytes; off += kBytesPerLine) {
        const uint32_t n = std::min<uint32_t>(kBytesPerLine, blockBytes - off);
        out += uuEncodeLine(from + off, n) + "\r\n";
        for (uint32_t i = 0; i < n; ++i) sum += from[off + i];
    }
    if (corruptRead_.count(readBlocks_)) sum += 1;
    out += std::to_string(sum) + "\r\n";
    readBlockBytes_ = blockBytes;
    state_ = State::ReadAck;
}

std::vector<uint8_t> LpcIspRom::flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_;
}

void LpcIspRom::setFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i)
        flash_[address + i] = bytes[i];
}

bool LpcIspRom::synchronized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != State::Autobaud && state_ != State::SyncLine && state_ != State::CrystalLine;
}

bool LpcIspRom::echo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return echo_;
}

bool LpcIspRom::unlocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlocked_;
}

uint32_t LpcIspRom::crystalKHz() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crystal_;
}

uint32_t LpcIspRom::lineRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}

unsigned LpcIspRom::garbledBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return garbled_;
}

std::optional<uint32_t> LpcIspRom::startedAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

unsigned LpcIspRom::resendsSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resends_;
}

unsigned LpcIspRom::readResendsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readResends_;
}

unsigned LpcIspRom::checksumsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checksums_;
}

std::vector<std::string> LpcIspRom::commandLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void LpcIspRom::forceResendAt(unsigned checksumNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    forceResend_.insert(checksumNumber);
}

void LpcIspRom::corruptReadChecksumAt(unsigned blockNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptRead_.insert(blockNumber);
}

}  // namespace bootromsim
