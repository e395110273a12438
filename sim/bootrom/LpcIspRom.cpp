/*
 * Simulates the serial boot loader of a flash microcontroller as a line-based state machine fed
 * with the host's bytes. receive() takes the lock and hands bytes to sByte(), which assembles
 * lines; sLine() routes each line by state_: the handshake, a command, uuencoded data for a
 * running write, or the host's verdict on a block just read. Commands run from a rule table in
 * sCommand(), and W and R leave state_ in a transfer state that later lines carry on. Flash
 * changes by command need the sectors prepared first, and E, C and G also need the unlock code.
 * The private methods run with mutex_ already held, so they must not call the public ones that
 * lock it.
 */
#include "LpcIspRom.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace bootromsim {

namespace {

constexpr unsigned kBytesPerLine = 45;
// A checksum covers at most 20 * 45 = 900 data bytes. A transfer of 1000 bytes is therefore split
// into blocks of 900 and 100, each with its own checksum.
constexpr unsigned kLinesPerChecksum = 20;
// Characters past this length are dropped until the newline arrives, which bounds line_ when the
// host sends no line ends.
constexpr size_t kMaxLine = 256;

// Strict decimal: digits only, fits in 32 bits.
bool sNumber(const std::string& text, uint32_t& value) {
    // Ten digits are enough for 4294967295, and the cap keeps v far from overflowing 64 bits.
    // Leading zeros count towards it, so an eleven-character number is refused whatever its value.
    // On failure value is left untouched.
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

// Writes one length character and then four characters for every three bytes, with a last partial
// group padded by zero bytes. "Cat" becomes "#0V%T": '#' is 3 + 32, and the 24 data bits split
// into 16, 54, 5 and 52. The length must stay below 64 to fit its single character.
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

// Returns false for an empty line or one too short for the length it claims; characters beyond the
// needed groups are ignored. out is cleared first, so it is empty after a failure.
bool uuDecodeLine(const std::string& line, std::vector<uint8_t>& out) {
    out.clear();
    if (line.empty()) return false;
    // The mask maps both a space (32) and a backtick (96) to zero, so either form of a zero is
    // accepted.
    auto dec = [](char c) { return static_cast<unsigned>((static_cast<uint8_t>(c) - 32) & 0x3F); };
    const size_t n = dec(line[0]);
    // Rounds up to whole groups: 45 bytes need 15 groups, so at least 61 characters with the
    // length.
    const size_t groups = (n + 2) / 3;
    if (line.size() < 1 + groups * 4) return false;
    for (size_t g = 0; g < groups; ++g) {
        const unsigned c0 = dec(line[1 + g * 4]), c1 = dec(line[2 + g * 4]);
        const unsigned c2 = dec(line[3 + g * 4]), c3 = dec(line[4 + g * 4]);
        const uint8_t bytes[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                                  static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                                  static_cast<uint8_t>((c2 << 6) | c3)};
        // Stopping at n drops the padding bytes of the last group.
        for (unsigned k = 0; k < 3 && out.size() < n; ++k) out.push_back(bytes[k]);
    }
    return true;
}

// Flash starts out erased, which is all ones, while both RAM areas start as zeros.
LpcIspRom::LpcIspRom(const LpcIspConfig& config)
    : config_(config),
      flash_(kFlashSize, 0xFF),
      localRam_(kLocalRamSize, 0),
      ahbRam_(kAhbRamSize, 0) {}

// The first 64 KB hold sixteen 4 KB sectors, followed by 32 KB ones. Address 0x1A000 lies in
// sector 16 + 0xA000 / 0x8000 = 17, which starts at 0x18000. An address past the flash yields
// kSectorCount, which is not a valid sector index.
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

// Drops the session only: the host must synchronize, unlock and prepare sectors again. Flash, RAM,
// the command log, the counters and the last started address are kept.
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

// A lineRate of 0 means the caller does not model bit rates, and nothing is then treated as
// garbled.
std::string LpcIspRom::receive(const void* data, size_t length, uint32_t lineRate) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    if (silent_) return out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        // The rate is taken over before the comparison below, so a host whose handshake failed can
        // try again with "?" at another rate.
        if (state_ == State::Autobaud && p[i] == '?') rate_ = lineRate;
        if (lineRate != 0 && rate_ != 0 && lineRate != rate_) {
            // A byte at the wrong rate is only counted; it neither reaches the line buffer nor
            // gets echoed.
            ++garbled_;
            continue;
        }
        sByte(p[i], out);
        // The command that silences the ROM also discards the output gathered earlier in this same
        // call, echo included.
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
    // The echo goes out before the byte is acted on, so it precedes any answer. It covers data
    // lines and acknowledgements too, and the command that turns echo off is itself still echoed.
    if (echo_) out += static_cast<char>(byte);
    if (byte == '\n') {
        std::string line = line_;
        line_.clear();
        // Lines may end in "\r\n" or in a bare "\n".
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
                // A wrong reply gets no answer; the host has to start over with "?".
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
            // With a limit of 3, the first three lines are handled and the fourth silences the
            // ROM. Empty and unknown command lines count as well, but data lines and
            // acknowledgements do not.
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
                // The read position moves only on "OK". After "RESEND" sReadBlock() therefore
                // sends the same block again.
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
                // Any other answer abandons the read without a reply.
                state_ = State::Command;
            }
            return;
        default:
            return;
    }
}

// Translates a chip address range into a pointer into the simulated memory, or null unless the
// whole range lies in one area. With ramOnly set, flash counts as unmapped.
uint8_t* LpcIspRom::sMap(uint32_t address, uint32_t count, bool ramOnly) {
    auto in = [&](uint32_t base, uint32_t size) {
        // Comparing offsets instead of address + count keeps a range near the top of the 32-bit
        // space from wrapping round to a low address. The first test must come first, since it
        // keeps the subtraction from going below zero.
        return address >= base && address - base <= size && count <= size - (address - base);
    };
    if (in(kLocalRamBase, kLocalRamSize)) return localRam_.data() + (address - kLocalRamBase);
    if (in(kAhbRamBase, kAhbRamSize)) return ahbRam_.data() + (address - kAhbRamBase);
    if (!ramOnly && in(0, kFlashSize)) return flash_.data() + address;
    return nullptr;
}

// Both ends are included, and last must be below kSectorCount because the index is not checked
// here.
bool LpcIspRom::sPrepared(unsigned first, unsigned last) const {
    for (unsigned s = first; s <= last; ++s)
        if (!prepared_[s]) return false;
    return true;
}

void LpcIspRom::sCommand(const std::string& line, std::string& out) {
    // Every command passes the checks of its row in this order (arguments,
    // sector range, transfer range, lock) before its handler runs.
    static const CommandRule kCommands[] = {
        // letter, arguments, sector range, transfer, needs "U", handler
        {"U", &LpcIspRom::sNumbers<1>, false, Transfer::None, false, &LpcIspRom::sUnlock},
        {"A", &LpcIspRom::sNumbers<1>, false, Transfer::None, false, &LpcIspRom::sEcho},
        {"B", &LpcIspRom::sNumbers<2>, false, Transfer::None, false, &LpcIspRom::sBaudRate},
        {"J", nullptr, false, Transfer::None, false, &LpcIspRom::sPartId},
        {"K", nullptr, false, Transfer::None, false, &LpcIspRom::sBootVersion},
        {"N", nullptr, false, Transfer::None, false, &LpcIspRom::sSerialNumber},
        {"P", &LpcIspRom::sNumbers<2>, true, Transfer::None, false, &LpcIspRom::sPrepare},
        {"E", &LpcIspRom::sNumbers<2>, true, Transfer::None, true, &LpcIspRom::sErase},
        {"I", &LpcIspRom::sNumbers<2>, true, Transfer::None, false, &LpcIspRom::sBlankCheck},
        {"W", &LpcIspRom::sNumbers<2>, false, Transfer::Ram, false, &LpcIspRom::sWrite},
        {"R", &LpcIspRom::sNumbers<2>, false, Transfer::Any, false, &LpcIspRom::sRead},
        {"C", &LpcIspRom::sNumbers<3>, false, Transfer::None, true, &LpcIspRom::sCopy},
        {"M", &LpcIspRom::sNumbers<3>, false, Transfer::None, false, &LpcIspRom::sCompare},
        {"G", &LpcIspRom::sAddressAndMode, false, Transfer::None, true, &LpcIspRom::sGo},
    };
    IspCommand c;
    const std::vector<std::string> words = sSplit(line);
    // An empty line gets no return code at all.
    if (words.empty()) return;
    c.letter = words[0];
    c.words.assign(words.begin() + 1, words.end());
    for (const std::string& word : c.words) {
        uint32_t v = 0;
        // A word that is not a number still adds a zero, so c.n stays in step with c.words. That
        // lets G read its address from c.n[0] although its second word is a letter.
        if (!sNumber(word, v)) c.numeric = false;
        c.n.push_back(v);
    }
    const CommandRule* rule = nullptr;
    for (const CommandRule& r : kCommands)
        if (c.letter == r.letter) rule = &r;
    if (!rule) {
        out += sCode(INVALID_COMMAND);
        return;
    }
    unsigned code = CMD_SUCCESS;
    std::string more;  // lines that follow the return code
    // The argument check comes first because the later checks and the handlers index c.n without
    // looking at its size. Rows without an argument check accept and ignore extra words.
    if (rule->argsOk && !(this->*rule->argsOk)(c))
        code = PARAM_ERROR;
    else if (rule->sectorRange && (c.n[0] > c.n[1] || c.n[1] >= kSectorCount))
        code = INVALID_SECTOR;
    else if (rule->transfer != Transfer::None)
        code = sTransferCheck(c, rule->transfer == Transfer::Ram);
    // The lock is looked at only once the earlier checks have passed, so a malformed erase reports
    // its own error even while locked. Errors found inside a handler come after CMD_LOCKED.
    if (code == CMD_SUCCESS && rule->locked && !unlocked_) code = CMD_LOCKED;
    if (code == CMD_SUCCESS) code = (this->*rule->handler)(c, more);
    // The extra lines are sent on failure too; blank check and compare use them to say where they
    // stopped.
    out += sCode(code) + more;
}

template <size_t Count>
bool LpcIspRom::sNumbers(const IspCommand& c) const {
    return c.n.size() == Count && c.numeric;
}

// c.numeric is ignored on purpose, as the mode letter always clears it; the address is parsed
// again here instead.
bool LpcIspRom::sAddressAndMode(const IspCommand& c) const {
    uint32_t address = 0;
    return c.words.size() == 2 && sNumber(c.words[0], address) &&
           (c.words[1] == "T" || c.words[1] == "A");
}

// W and R name a word-aligned address and a non-zero word count inside
// memory the command may touch.
unsigned LpcIspRom::sTransferCheck(const IspCommand& c, bool ramOnly) {
    if (c.n[0] % 4) return ADDR_ERROR;
    // The count is in bytes and must be a multiple of four.
    if (c.n[1] == 0 || c.n[1] % 4) return COUNT_ERROR;
    if (!sMap(c.n[0], c.n[1], ramOnly)) return ADDR_NOT_MAPPED;
    return CMD_SUCCESS;
}

// A wrong code does not take back an earlier unlock.
unsigned LpcIspRom::sUnlock(const IspCommand& c, std::string&) {
    if (c.n[0] != kUnlockCode) return INVALID_CODE;
    unlocked_ = true;
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sEcho(const IspCommand& c, std::string&) {
    if (c.n[0] > 1) return PARAM_ERROR;
    echo_ = c.n[0] == 1;
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sBaudRate(const IspCommand& c, std::string&) {
    static const uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(kRates), std::end(kRates), c.n[0]) == std::end(kRates))
        return INVALID_BAUD_RATE;
    if (c.n[1] != 1 && c.n[1] != 2) return INVALID_STOP_BIT;
    // The answer still goes out at the old rate; the next byte is expected
    // at the new one.
    if (rate_ != 0) rate_ = c.n[0];
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sPartId(const IspCommand&, std::string& more) {
    more = std::to_string(config_.partId) + "\r\n";
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sBootVersion(const IspCommand&, std::string& more) {
    more = std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n";
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sSerialNumber(const IspCommand&, std::string& more) {
    for (uint32_t word : config_.serial) more += std::to_string(word) + "\r\n";
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sPrepare(const IspCommand& c, std::string&) {
    // The sector range check in sCommand() keeps both numbers inside prepared_.
    for (uint32_t s = c.n[0]; s <= c.n[1]; ++s) prepared_[s] = true;
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sErase(const IspCommand& c, std::string&) {
    if (!sPrepared(c.n[0], c.n[1])) return SECTOR_NOT_PREPARED;
    const uint32_t from = sectorStart(c.n[0]);
    // The end is exclusive and uses the last sector's own size: erasing 15 to 16 clears 0xF000 up
    // to 0x18000.
    const uint32_t to = sectorStart(c.n[1]) + sectorSize(c.n[1]);
    std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
    // Preparation is used up by the erase, so the next erase or copy of these sectors needs a new
    // P command.
    for (uint32_t s = c.n[0]; s <= c.n[1]; ++s) prepared_[s] = false;
    return CMD_SUCCESS;
}

// Stops at the first word that is not all ones and reports its address and value in decimal.
unsigned LpcIspRom::sBlankCheck(const IspCommand& c, std::string& more) {
    const uint32_t from = sectorStart(c.n[0]);
    const uint32_t to = sectorStart(c.n[1]) + sectorSize(c.n[1]);
    for (uint32_t a = from; a < to; a += 4) {
        uint32_t word;
        memcpy(&word, flash_.data() + a, 4);
        if (word != 0xFFFFFFFFu) {
            more = std::to_string(a) + "\r\n" + std::to_string(word) + "\r\n";
            return SECTOR_NOT_BLANK;
        }
    }
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sWrite(const IspCommand& c, std::string&) {
    // The xfer fields advance with every data line, while the block fields keep the start of the
    // current block so that a RESEND can go back to it.
    xferAddress_ = blockAddress_ = c.n[0];
    xferLeft_ = blockLeft_ = c.n[1];
    blockSum_ = 0;
    blockLines_ = 0;
    blockBad_ = false;
    state_ = State::WriteData;
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sRead(const IspCommand& c, std::string& more) {
    readAddress_ = c.n[0];
    readLeft_ = c.n[1];
    // The first block travels in more, so it follows directly after the return code.
    sReadBlock(more);
    return CMD_SUCCESS;
}

// Programs flash from RAM. All checks come before the first byte changes, so a refused copy leaves
// flash and the prepared sectors as they were.
unsigned LpcIspRom::sCopy(const IspCommand& c, std::string&) {
    const uint32_t dst = c.n[0], src = c.n[1], count = c.n[2];
    if (dst % 256) return DST_ADDR_ERROR;
    if (src % 4) return SRC_ADDR_ERROR;
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
    // Testing dst first keeps the subtraction from wrapping.
    if (dst >= kFlashSize || count > kFlashSize - dst) return DST_ADDR_NOT_MAPPED;
    const uint8_t* from = sMap(src, count, true);
    if (!from) return SRC_ADDR_NOT_MAPPED;
    // The range may span sectors: 4096 bytes to 0x0F00 end at 0x1EFF, so sectors 0 and 1 must both
    // be prepared.
    const unsigned first = sectorOf(dst), last = sectorOf(dst + count - 1);
    if (!sPrepared(first, last)) return SECTOR_NOT_PREPARED;
    // Programming can only clear bits; writing unerased flash shows up.
    for (uint32_t i = 0; i < count; ++i) flash_[dst + i] &= from[i];
    for (unsigned s = first; s <= last; ++s) prepared_[s] = false;
    return CMD_SUCCESS;
}

unsigned LpcIspRom::sCompare(const IspCommand& c, std::string& more) {
    if (c.n[0] % 4 || c.n[1] % 4) return ADDR_ERROR;
    if (c.n[2] == 0 || c.n[2] % 4) return COUNT_ERROR;
    const uint8_t* a = sMap(c.n[0], c.n[2], false);
    const uint8_t* b = sMap(c.n[1], c.n[2], false);
    if (!a || !b) return ADDR_NOT_MAPPED;
    for (uint32_t i = 0; i < c.n[2]; i += 4) {
        if (memcmp(a + i, b + i, 4) != 0) {
            // Reports the byte offset of the first differing word, not an address: a difference in
            // byte 6 gives 4.
            more = std::to_string(i) + "\r\n";
            return COMPARE_ERROR;
        }
    }
    return CMD_SUCCESS;
}

// Nothing is executed; the address is recorded. The return code still goes out, because sCommand()
// adds it after this returns, but later bytes are ignored until reset().
unsigned LpcIspRom::sGo(const IspCommand& c, std::string&) {
    if (!sMap(c.n[0], 4, false)) return ADDR_NOT_MAPPED;
    started_ = c.n[0];
    state_ = State::Running;
    return CMD_SUCCESS;
}

void LpcIspRom::sWriteLine(const std::string& line, std::string& out) {
    // A checksum is due after 20 lines or once all bytes are in. For 1000 bytes that is after 20
    // full lines, then again after lines of 45, 45 and 10.
    const bool checksumDue = blockLines_ == kLinesPerChecksum || xferLeft_ == 0;
    if (checksumDue) {
        ++checksums_;
        uint32_t sum = 0;
        const bool ok =
            sNumber(line, sum) && sum == blockSum_ && !blockBad_ && !forceResend_.count(checksums_);
        if (ok) {
            out += "OK\r\n";
            // Commits the block: a later RESEND goes back no further than here.
            blockAddress_ = xferAddress_;
            blockLeft_ = xferLeft_;
            if (xferLeft_ == 0) state_ = State::Command;
        } else {
            ++resends_;
            out += "RESEND\r\n";
            // The refused data is already in RAM; the repeated block overwrites it from the same
            // start.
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
        // The flag forces a RESEND even if the zeros used as filler happen to match the checksum.
        blockBad_ = true;
    }
    if (bytes.size() > xferLeft_ || bytes.size() > kBytesPerLine) {
        blockBad_ = true;
        // Trimming keeps xferLeft_ from dropping below zero and the write inside the range that
        // was checked when the command arrived.
        bytes.resize(std::min<size_t>(xferLeft_, kBytesPerLine));
    }
    uint8_t* to = sMap(xferAddress_, static_cast<uint32_t>(bytes.size()), true);
    if (to) std::copy(bytes.begin(), bytes.end(), to);
    // The sum runs over the decoded bytes, not the characters. A full block adds up to at most 900
    // * 255 = 229500.
    for (uint8_t b : bytes) blockSum_ += b;
    xferAddress_ += static_cast<uint32_t>(bytes.size());
    xferLeft_ -= static_cast<uint32_t>(bytes.size());
}

// Sends up to 900 bytes as encoded lines followed by their decimal sum, then waits for the host's
// verdict. It does not move the read position, which is what makes a resend possible.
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
    // readBlocks_ also counts resends, so the repeat of a corrupted block carries the right sum
    // unless its number was registered as well.
    if (corruptRead_.count(readBlocks_)) sum += 1;
    out += std::to_string(sum) + "\r\n";
    readBlockBytes_ = blockBytes;
    state_ = State::ReadAck;
}

std::vector<uint8_t> LpcIspRom::flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_;
}

// Stores bytes directly, with no need for erased or prepared sectors, and ignores whatever would
// fall past the end of flash.
void LpcIspRom::setFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i)
        flash_[address + i] = bytes[i];
}

// True once the crystal frequency has been accepted, and it stays true during transfers and after
// G.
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

// The number counts checksums over the object's whole life, since neither a new write command nor
// reset() restarts it.
void LpcIspRom::forceResendAt(unsigned checksumNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    forceResend_.insert(checksumNumber);
}

void LpcIspRom::corruptReadChecksumAt(unsigned blockNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptRead_.insert(blockNumber);
}

}  // namespace bootromsim
