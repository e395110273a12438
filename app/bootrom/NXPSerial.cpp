/*
 * Drives an LPC chip's serial boot ROM through its text protocol, from the opening handshake to
 * reading, erasing and writing memory. Connect opens the stream and records the actual baud rate,
 * from which reply deadlines are computed; Sync then brings the ROM to where it takes commands.
 * SendCommand writes a command and consumes its echo while echo_ is on, after which GetLine and
 * ReturnCodeOK pick up the result. Write and Read follow that with uuencoded blocks confirmed by
 * checksums. echo_ must match what the ROM really does, or echo and replies get mixed up.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "aStream.h"
#include "aTime.h"

// Indexed by the ROM's numeric return code, so the order is fixed. The entry at MAX_ERROR serves
// codes outside the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

#define SECTOR_4K(n) \
    { (n) * 0x1000u, 0x1000u, (n) }
// The 32 KB sectors begin after sixteen 4 KB ones, hence the 0x10000 base: sector 17 starts at
// 0x10000 + 1 * 0x8000 = 0x18000.
#define SECTOR_32K(n) \
    { 0x10000u + ((n)-16) * 0x8000u, 0x8000u, (n) }
// Ordered so that a sector's index equals its number. The closing entry has size 0, which ends the
// search in SectorFromAddress.
const NXPSector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    SECTOR_4K(0),         SECTOR_4K(1),   SECTOR_4K(2),   SECTOR_4K(3),   SECTOR_4K(4),
    SECTOR_4K(5),         SECTOR_4K(6),   SECTOR_4K(7),   SECTOR_4K(8),   SECTOR_4K(9),
    SECTOR_4K(10),        SECTOR_4K(11),  SECTOR_4K(12),  SECTOR_4K(13),  SECTOR_4K(14),
    SECTOR_4K(15),        SECTOR_32K(16), SECTOR_32K(17), SECTOR_32K(18), SECTOR_32K(19),
    SECTOR_32K(20),       SECTOR_32K(21), SECTOR_32K(22), SECTOR_32K(23), SECTOR_32K(24),
    SECTOR_32K(25),       SECTOR_32K(26), SECTOR_32K(27), SECTOR_32K(28), SECTOR_32K(29),
    {0xFFFFFFFFu, 0, 30},
};
#undef SECTOR_4K
#undef SECTOR_32K

namespace {

// Enlarging this also lengthens timeouts, because GetLine allows for the transfer time of a full
// buffer.
constexpr size_t kLineSize = 256;
// Signed distance from the clock to a deadline; the tick count wraps.
int32_t sMsLeft(uint32_t deadline) {
    // The unsigned subtraction wraps along with the clock: deadline 5 at tick 0xFFFFFFFB gives 10
    // ms left. The result is right only while the two are less than 2^31 ms apart.
    return static_cast<int32_t>(deadline - aTime_GetMSTicks());
}

std::string _hex(const char* data, size_t n) {
    std::string s;
    char item[4];
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps a negative char from being widened to FFFFFFxx. A blank, two digits and
        // the terminator just fill item.
        snprintf(item, sizeof(item), "%s%02X", i ? " " : "", static_cast<uint8_t>(data[i]));
        s += item;
    }
    return s;
}

std::string _printable(const char* data, size_t n) {
    std::string s(data, n);
    for (char& c : s)
        if (!isprint(static_cast<unsigned char>(c))) c = ' ';
    return s;
}

// CR and LF spelled out, other non-printables as blanks.
std::string _escaped(const char* data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // isprint is undefined for negative char values, so bytes from 0x80 up have to become
        // unsigned first.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else
            s += isprint(c) ? static_cast<char>(c) : ' ';
    }
    return s;
}

// Zero becomes a backquote rather than the blank that v + 32 would give. Callers pass values of at
// most 63.
char _uuChar(unsigned v) {
    return static_cast<char>(v == 0 ? '`' : v + 32);
}

unsigned _uuValue(char c) {
    // The mask makes both spellings of zero decode alike: blank is 32 - 32 = 0, and backquote is
    // 96 - 32 = 64, which the mask turns into 0.
    return (static_cast<unsigned>(static_cast<uint8_t>(c)) - 32) & 0x3F;
}

// The text of a reply line up to its CR LF, as a number of the given kind;
// false unless the whole text is one number.
bool _lineNumber(const char* line, size_t length, bool isSigned, unsigned long long* value) {
    if (length < 3 || line[length - 2] != '\r' || line[length - 1] != '\n') return false;
    const std::string text(line, length - 2);
    // strtol and its relatives skip leading white space, so it is refused here to keep the
    // whole-text rule.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    // The conversion sets errno on overflow but does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    if (isSigned)
        *value = static_cast<unsigned long long>(strtoll(text.c_str(), &end, 0));
    else
        *value = strtoul(text.c_str(), &end, 0);
    // Base 0 accepts hexadecimal and octal too: "0x1F" gives 31 and "010" gives 8. Trailing text
    // such as "12a" leaves end short of the terminator and fails.
    return errno == 0 && end && *end == '\0' && end != text.c_str();
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// Picks the first code whose rate is at least the one asked for, so an in-between rate is rounded
// up. This relies on the codes running from slow to fast. A rate above them all falls back to code
// 2.
int NXPSerialClass::BaudIndex(uint32_t rate) {
    for (uint32_t code = 0; code < aSTREAM_BAUD_CODES; ++code)
        if (aStream_BaudRate(code) >= rate) return static_cast<int>(code);
    return 2;  // 9600
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t count, uint32_t rate) {
    if (rate == 0) rate = aStream_BaudRate(0);  // not connected yet: assume the slowest line
    // Counts nine bit times per byte, in milliseconds, plus two spare bytes and a final 1 to round
    // up. For 14 bytes at 9600 that is (126000 + 18000) / 9600 + 1 = 16 ms. The 64-bit product
    // keeps large counts from overflowing.
    return static_cast<uint32_t>((uint64_t(count) * 9000 + 18000) / rate + 1);
}

// Rounds up to a block size CopyToFlash accepts, so 300 becomes 512. A count above 4096 comes back
// unchanged, and CopyToFlash then refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (count <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPSector& s : NXP_LPC17XX_sectors) {
        if (s.size == 0) break;
        // Comparing the offset rather than start + size cannot overflow. Address 0x12345 lies
        // 0x2345 into the sector starting at 0x10000, so the answer is 16.
        if (address >= s.start && address - s.start < s.size) return s.sector;
    }
    // One past the last real sector, meaning the address is outside the flash described by the
    // table.
    return 30;
}

const char* NXPSerialClass::GetErrorText(const char* reply) {
    if (!reply) return ERROR_TEXT[MAX_ERROR];
    const long code = strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// Writes one length character and then four characters for each started group of three bytes,
// without a terminator; the return value is the length. The bytes 01 02 03 become "#`0(#": '#' for
// length 3, then the 6-bit values 0, 16, 8 and 3.
size_t NXPSerialClass::UUEncode(const uint8_t* data, size_t n, char* out) {
    size_t k = 0;
    out[k++] = _uuChar(static_cast<unsigned>(n) & 0x3F);
    for (size_t i = 0; i < n; i += 3) {
        const unsigned b0 = data[i];
        // Missing bytes of the last group are padded with zeros. The length character tells the
        // receiver how many to drop.
        const unsigned b1 = i + 1 < n ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? data[i + 2] : 0;
        out[k++] = _uuChar(b0 >> 2);
        out[k++] = _uuChar(((b0 << 4) | (b1 >> 4)) & 0x3F);
        out[k++] = _uuChar(((b1 << 2) | (b2 >> 6)) & 0x3F);
        out[k++] = _uuChar(b2 & 0x3F);
    }
    return k;
}

bool NXPSerialClass::ReturnCodeOK(const char* line, size_t length, long* code) {
    if (code) *code = -1;
    // The number just before the CR LF is the code; "10" is not "0".
    if (!line || length < 3 || line[length - 2] != '\r' || line[length - 1] != '\n') return false;
    // Walks back over the digits only, so text in front of the code does no harm: "J\r0\r\n" still
    // yields 0.
    size_t start = length - 2;
    while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    // No digits means no code, and nine digits at most keep the value within a 32-bit long.
    if (start == length - 2 || length - 2 - start > 9) return false;
    const long value = strtol(std::string(line + start, length - 2 - start).c_str(), nullptr, 10);
    if (code) *code = value;
    return value == 0;
}

aErr NXPSerialClass::Connect(const char* port, uint32_t rate) {
    if (!port) return aErrParam;
    // Closes an earlier port before the new one is opened, so a failed Connect leaves the object
    // disconnected.
    Disconnect();
    const int index = BaudIndex(rate);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
             static_cast<int>(aStream_BaudRate(static_cast<uint32_t>(index))));
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSerial(port, static_cast<uint32_t>(index), 0, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(err));
        return err;
    }
    stream_ = stream;
    // Records the rate of the chosen code, not the one requested, since deadlines must follow the
    // real line speed.
    baud_ = aStream_BaudRate(static_cast<uint32_t>(index));
    snprintf(port_, sizeof(port_), "%s", port);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream_) aStream_Destroy(&stream_);
    // Cleared so that a second Disconnect, such as the destructor's, does not destroy the stream
    // twice.
    stream_ = nullptr;
    return aErrNone;
}

aErr NXPSerialClass::ReadByte(uint8_t* byte) {
    return aStream_Read(stream_, byte, 1);
}

// Adds the time the bytes need on the wire to the time the ROM may think, so a slow line does not
// eat into waitMs.
uint32_t NXPSerialClass::ReplyDeadline(size_t bytes, uint32_t waitMs) const {
    return aTime_GetMSTicks() + WAIT_TIME_MS(static_cast<uint32_t>(bytes), baud_) + waitMs;
}

// Reads before looking at the clock, so a byte already waiting is taken even when the deadline has
// passed. Running out of time returns aErrNotReady; other stream errors end the wait at once.
aErr NXPSerialClass::AwaitByte(uint8_t* byte, uint32_t deadline) {
    while (true) {
        const aErr err = ReadByte(byte);
        if (err != aErrNotReady) return err;
        const int32_t left = sMsLeft(deadline);
        if (left <= 0) return err;
        Log::log(DEBUG_NXPSerial_E, ".");
        // Sleep on the port, not on the clock: the byte is taken as soon as
        // it is there, and a busy host cannot use the budget up early.
        if (aStream_Await(stream_, static_cast<uint32_t>(left)) == aErrMode) aTime_MSSleep(1);
    }
}

// Returns the result of the write alone. A missing or wrong echo is only logged, because the reply
// that follows decides whether the command worked. The optional sleep comes before the echo is
// read.
aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t n = strlen(text);
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, n).c_str(),
                 _printable(text, n).c_str());
    const aErr err = aStream_Write(stream_, text, n);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    if (echo_ && err == aErrNone && n > 1) {
        size_t matched = 0;
        // Leaves out the final LF. If the ROM echoes that as well, GetLine and Response drop it as
        // a leading LF of the reply.
        GetEcho(text, n - 1, &matched);
        if (matched < n - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(matched), static_cast<int>(n));
    }
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
}

// Unlike SendCommand, lets the caller decide about the echo instead of consulting echo_, which the
// handshake needs before echo_ has been settled.
aErr NXPSerialClass::Send(const char* text, bool checkEcho) {
    const size_t n = strlen(text);
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, n).c_str(),
                 _escaped(text, n).c_str());
    const aErr err = aStream_Write(stream_, text, n);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (checkEcho && n > 1) {
        size_t matched = 0;
        // Reads the echo mainly to get it out of the way of the reply; the number of matching
        // bytes is not used.
        GetEcho(text, n - 1, &matched);
    }
    return err;
}

// Consumes input until the expected bytes have come in order. Others are skipped without resetting
// the match, so with "J\r" expected, the input "0\nJ\r" still matches 2. On a timeout, matched
// tells how far it got.
aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matched) {
    const bool trace = Log::IsActive(DEBUG_NXPSerial_E);
    if (trace) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", _hex(expected, count).c_str(),
                 static_cast<int>(count));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    size_t got = 0;
    aErr err = aErrNone;
    // One deadline for the whole echo, so bytes that do not match cannot
    // keep the wait going.
    const uint32_t deadline = ReplyDeadline(count, ECHO_WAIT_MS);
    while (got < count) {
        uint8_t b = 0;
        err = AwaitByte(&b, deadline);
        if (err != aErrNone) break;
        const uint8_t want = static_cast<uint8_t>(expected[got]);
        if (b == want) {
            ++got;
            Log::log(DEBUG_NXPSerial_E, " %02X", b);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", b, want);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    if (matched) *matched = got;
    return err;
}

// Collects one line including its CR LF and terminates it with a zero. A full buffer also ends it,
// with aErrNone but no CR LF, so callers check the ending themselves. On a timeout the partial
// line is kept and the error returned.
aErr NXPSerialClass::GetLine(char* buffer, size_t capacity, size_t* length, uint32_t waitMs) {
    size_t n = 0;
    aErr err = aErrNone;
    if (capacity == 0) return aErrParam;
    // The allowance covers a full buffer: 255 bytes at 9600 baud take 241 ms, to which waitMs is
    // added.
    const uint32_t deadline = ReplyDeadline(capacity - 1, waitMs);
    while (n + 1 < capacity) {
        uint8_t b = 0;
        err = AwaitByte(&b, deadline);
        if (err != aErrNone) break;
        // This is typically the LF left over when SendCommand stopped one byte short of the echo.
        // Kept, it would be taken for part of the reply.
        if (n == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[n++] = static_cast<char>(b);
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
    }
    buffer[n] = '\0';
    if (length) *length = n;
    if (Log::IsActive(DEBUG_NXPSerial_SR)) {
        const bool term = n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 _hex(buffer, n).c_str(), _escaped(buffer, n).c_str(), static_cast<int>(n),
                 term ? "term" : "non-term", aError_GetErrorText(err));
    }
    return err;
}

// Reads a handshake reply, ending at CR LF, at expectedCount bytes or at the deadline. The
// expected text limits the length and feeds the log, but a mismatch is no error here: the bytes
// are stored as received and the caller compares them.
aErr NXPSerialClass::Response(char* buffer, size_t capacity, size_t* length, const char* expected,
                              size_t expectedCount) {
    if (capacity == 0) return aErrParam;
    size_t limit = expected ? expectedCount : capacity - 1;
    // Leaves room for the terminating zero, even if the expected text is longer than the buffer.
    if (limit > capacity - 1) limit = capacity - 1;
    // The reply is taken as it arrives; its transfer time and the settling
    // time the ROM gets are part of the deadline instead of a sleep.
    const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedCount), baud_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedCount), static_cast<int>(baud_), static_cast<int>(wait));
    const uint32_t deadline = aTime_GetMSTicks() + wait + LINE_WAIT_MS;

    size_t n = 0;
    aErr err = aErrNone;
    while (n < limit) {
        uint8_t b = 0;
        err = AwaitByte(&b, deadline);
        if (err != aErrNone) break;
        if (n == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        // Together with the LF test above, this strips line ends left from an echo, which would
        // otherwise shift the comparison.
        if (n == 0 && b == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped until three real ones have been stored; later ones are kept.
        if (b == 0 && n < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected && n < expectedCount && b != static_cast<uint8_t>(expected[n])) {
            const uint8_t want = static_cast<uint8_t>(expected[n]);
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(n), b, isprint(b) ? b : ' ', isprint(want) ? want : ' ',
                     want);
        }
        buffer[n++] = static_cast<char>(b);
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
    }
    buffer[n] = '\0';
    if (length) *length = n;
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", _hex(buffer, n).c_str(),
                 _escaped(buffer, n).c_str());
    return err;
}

// Performs the opening handshake: "?" is answered by "Synchronized", which is sent back and
// confirmed with OK, and then the crystal frequency is confirmed the same way. A ROM already past
// this stage just echoes the "?" and is taken over by ResumeCommandMode.
aErr NXPSerialClass::Sync() {
    static const char kSynchronized[] = "Synchronized\r\n";
    char reply[kLineSize];
    size_t n = 0;

    // The result of the write is not needed, since a failed send shows up as a missing reply.
    Send("?", false);
    aErr err = Response(reply, sizeof(reply), &n, kSynchronized, 14);
    // Has to come before the error check: a lone "?" is followed by silence, so Response has
    // returned a timeout along with it.
    if (n == 1 && reply[0] == '?') {
        Log::log(DEBUG_NXPSerial, "The ROM echoed the sync request; it may be synchronised.\n");
        return ResumeCommandMode();
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 "?", _escaped(reply, n).c_str());
        return err;
    }
    // Any chatty port would get this far: without the exact answers it is
    // not an LPC boot ROM.
    if (strncmp(reply, kSynchronized, 14) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 _escaped(reply, n).c_str());
        return aErrParse;
    }

    // The echo of this text is read inside, before the OK. Otherwise the echo would be compared
    // with "OK" and fail.
    err = SendExpectingOK(kSynchronized);
    if (err != aErrNone) return err;

    char crystal[32];
    // Adding 0.5 rounds to the nearest whole number, so a product of 11999.9 would be sent as
    // 12000 and not cut to 11999.
    snprintf(crystal, sizeof(crystal), "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    return SendExpectingOK(crystal);
}

aErr NXPSerialClass::SendExpectingOK(const char* line) {
    static const char kOK[] = "OK\r\n";
    char reply[kLineSize];
    size_t n = 0;
    // The echo is consumed whatever echo_ says, because the ROM echoes during the handshake.
    Send(line, true);
    reply[0] = '\0';
    const aErr err = Response(reply, sizeof(reply), &n, kOK, 4);
    if (err != aErrNone) return err;
    if (strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 _escaped(reply, n).c_str(), "OK");
        return aErrParse;
    }
    return aErrNone;
}

// Finds out whether a port that merely echoed "?" is an LPC ROM in command mode. Any failure
// becomes aErrParse, the same answer Sync gives for a wrong reply.
aErr NXPSerialClass::ResumeCommandMode() {
    // Ends the line the stray "?" began. The ROM's answer to it is of no interest and is drained,
    // so that it is not mistaken for the next return code.
    Send("\r\n", false);
    Drain();
    // Must be set before the query below, or SendCommand would leave the echo in front of the
    // return code.
    echo_ = true;  // it echoed the "?"
    int64_t part = 0;
    // Serves as a probe: a port that only repeats what it gets cannot supply a return code of 0
    // followed by a number. The part number itself is dropped.
    const aErr err = GetPartNumber(part);
    Drain();
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "The port echoes but does not answer as an LPC ROM.\n");
    return err == aErrNone ? aErrNone : aErrParse;
}

void NXPSerialClass::Drain() {
    // Bounded in bytes as well, so a port that never stops talking ends it.
    for (size_t dropped = 0; dropped < 4 * kLineSize; ++dropped) {
        uint8_t b = 0;
        // The quiet period starts anew with each byte, so draining ends after a pause of kQuietMs
        // or on a stream error.
        if (AwaitByte(&b, aTime_GetMSTicks() + kQuietMs) != aErrNone) return;
    }
}

// Sends one command and requires return code 0. ROM errors, garbled lines and timeouts are
// reported alike as aErrParam; a caller that needs the reply passes its own line buffer. Data
// lines after the code stay unread for ReadNumbers or Read.
aErr NXPSerialClass::Command(const char* text, bool logError, char* line, size_t lineSize,
                             uint32_t waitMs) {
    char local[kLineSize];
    if (!line) {
        line = local;
        lineSize = sizeof(local);
    }
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) return err;
    size_t n = 0;
    // The error is not checked here, because a timeout leaves a line without CR LF, which
    // ReturnCodeOK rejects.
    GetLine(line, lineSize, &n, waitMs);
    if (!ReturnCodeOK(line, n)) {
        if (logError) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }
    return aErrNone;
}

// Reads the values that follow a return code, one per line, and stops at the first bad line.
// Signed values are stored as their 64-bit pattern, so the caller has to cast them back, as
// GetPartNumber does.
aErr NXPSerialClass::ReadNumbers(int count, unsigned long long* values, bool isSigned) {
    char line[kLineSize];
    for (int i = 0; i < count; ++i) {
        size_t n = 0;
        GetLine(line, sizeof(line), &n, LINE_WAIT_MS);
        if (!_lineNumber(line, n, isSigned, &values[i])) {
            Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", _escaped(line, n).c_str());
            return aErrParam;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    // The return code and all four numbers must be there: anything less is
    // not a chip's serial number.
    aErr err = Command("N\r\n", true);
    if (err != aErrNone) return err;
    unsigned long long words[4];
    // Goes into a local array first, so that a missing or malformed line leaves device_id_
    // untouched.
    err = ReadNumbers(4, words, false);
    if (err != aErrNone) return err;
    for (int i = 0; i < 4; ++i) {
        // Tested before the narrowing, which would otherwise turn an oversized number into a
        // plausible word.
        if (words[i] > 0xFFFFFFFFull) return aErrParam;
        device_id_[i] = static_cast<uint32_t>(words[i]);
    }
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
    aErr err = Command("J\r\n", true);
    if (err != aErrNone) return err;
    unsigned long long value = 0;
    // Read as signed, so a ROM that prints a part number above 0x7FFFFFFF as a negative decimal is
    // still understood.
    err = ReadNumbers(1, &value, true);
    if (err != aErrNone) return err;
    partNumber = static_cast<int64_t>(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    aErr err = Command("K\r\n", true);
    if (err != aErrNone) return err;
    // The outputs are assigned only after both lines have parsed, so a failure leaves the caller's
    // values alone.
    unsigned long long values[2] = {0, 0};
    err = ReadNumbers(2, values, false);
    if (err != aErrNone) return err;
    major = static_cast<uint8_t>(values[0]);
    minor = static_cast<uint8_t>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof(text), "A %d\r\n", on ? 1 : 0);
    const aErr err = Command(text, true);
    // Changed only after the ROM agreed: the "A" command itself still runs under the old setting,
    // and a refusal leaves that in force.
    if (err == aErrNone) echo_ = on;
    return err;
}

// Asks the ROM alone to switch. stream_ and baud_ keep the values Connect gave them. The trailing
// 1 is the number of stop bits.
aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[48];
    snprintf(text, sizeof(text), "B %d %d\r\n", static_cast<int>(rate), 1);
    return Command(text, true);
}

// An LPC ROM refuses erase, copy to flash and go until this has succeeded.
aErr NXPSerialClass::Unlock() {
    char text[32];
    snprintf(text, sizeof(text), "U %d\r\n", static_cast<int>(UNLOCK_CODE));
    return Command(text, true);
}

// Needed before an Erase or CopyToFlash, and again before the next one, since the ROM protects the
// sectors again after a successful operation. Both ends are included, so first == last means one
// sector.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    char text[48];
    snprintf(text, sizeof(text), "P %d %d\r\n", static_cast<int>(first), static_cast<int>(last));
    return Command(text, true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    char text[48];
    snprintf(text, sizeof(text), "E %d %d\r\n", static_cast<int>(first), static_cast<int>(last));
    // The ROM replies only when the erase has finished, hence a wait of its own. No line buffer is
    // passed, so Command uses its local one.
    return Command(text, true, nullptr, 0, ERASE_WAIT_MS);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    // These are the ROM's limits: a destination on a 256-byte boundary and one of four block
    // sizes. CopyLength supplies a suitable count up to 4096.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "C %d %d %d\r\n", static_cast<int>(flashAddress),
             static_cast<int>(ramAddress), static_cast<int>(count));
    return Command(text, true);
}

// Starts code in Thumb mode. No return code is awaited, since the started program may take over
// the port, so aErrNone says only that the command was sent.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[32];
    snprintf(text, sizeof(text), "G %d T\r\n", static_cast<int>(address));
    return SendCommand(text, 0);
}

// Sends data to the chip's RAM in checksummed blocks. acked counts the bytes the ROM has
// confirmed, while position runs ahead within the current block. A RESEND simply leaves acked
// where it is, and the next pass encodes the same bytes again.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (!data || count == 0 || count % 4 != 0) return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "W %d %d\r\n", static_cast<int>(address), static_cast<int>(count));
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n",
                 _escaped(text, strlen(text)).c_str(), aError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    size_t n = 0;
    GetLine(line, sizeof(line), &n, LINE_WAIT_MS);
    if (!ReturnCodeOK(line, n)) {
        Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }

    // Shared by the whole transfer and not renewed after a good block.
    int budget = MAX_READ_RETRY;
    uint32_t acked = 0;
    uint32_t position = 0;
    // Room for the length character, four characters per started group and the terminator. With 45
    // bytes a line that would be 1 + 4 * 15 + 1 = 62.
    char encoded[1 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 1];
    while (acked < count) {
        position = acked;
        uint32_t sum = 0;
        // Without echo nothing has to be read between the lines: the block
        // and its checksum go out in one write.
        std::string block;
        for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
            const uint32_t chunk =
                count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
            const size_t len = UUEncode(data + position, chunk, encoded);
            encoded[len] = '\0';
            // The checksum covers the raw bytes, not their encoded form, and starts from zero with
            // each block.
            for (uint32_t i = 0; i < chunk; ++i) sum += data[position + i];
            if (echo_) {
                // The echo is read line by line, so that it does not pile up in front of the ROM's
                // verdict on the block.
                if ((err = Send(encoded, true)) != aErrNone) return err;
                if ((err = Send("\r\n", true)) != aErrNone) return err;
            } else {
                block.append(encoded, len).append("\r\n");
            }
            position += chunk;
        }
        snprintf(text, sizeof(text), "%d\r\n", static_cast<int>(sum));
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", sum, static_cast<int>(sum));
        // With echo on, the lines are already out and only the checksum is left; otherwise it is
        // appended and the whole block goes at once.
        if ((err = Send(echo_ ? text : block.append(text).c_str(), echo_)) != aErrNone) return err;
        const uint32_t started = aTime_GetMSTicks();
        GetLine(line, sizeof(line), &n, CHECKSUM_WAIT_MS);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - started));
        // The whole line must match, so a cut-off "OK" is not accepted as confirmation. A timeout
        // leaves the text incomplete and ends in the aErrIO branch.
        if (strcmp(line, "OK\r\n") == 0) {
            acked = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acked), static_cast<int>(count), 100.0 * acked / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            if (--budget <= 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                     _escaped(line, n).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

// Receives blocks in the mirror image of Write: decoded bytes go straight into buffer, and acked
// moves on only when the checksum agrees. After an error, bytes past the last confirmed block may
// already have been overwritten.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    if (!buffer || count == 0 || count % 4 != 0) return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "R %d %d\r\n", static_cast<int>(address), static_cast<int>(count));
    aErr err = Command(text, true);
    if (err != aErrNone) return err;

    int budget = MAX_READ_RETRY;
    uint32_t acked = 0;
    char line[kLineSize];
    size_t n = 0;
    while (acked < count) {
        uint32_t position = acked;
        uint32_t sum = 0;
        for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
            // A ROM that stops sending must not keep this loop alive.
            if ((err = GetLine(line, sizeof(line), &n, LINE_WAIT_MS)) != aErrNone) return err;
            size_t textLength = n;
            while (textLength > 0 && (line[textLength - 1] == '\r' || line[textLength - 1] == '\n'))
                --textLength;
            if (textLength == 0) continue;
            const size_t claimed = _uuValue(line[0]);
            // Keeps position from ever passing count. A skipped line also lowers the sum, so the
            // checksum normally fails and the block is requested again.
            if (claimed > count - position) continue;  // no room: the line yields nothing
            const size_t groups = (claimed + 2) / 3;
            // A line shorter than its length character promises would be decoded past its end.
            // Three bytes need 1 + 4 = 5 characters.
            if (textLength < 1 + groups * 4) {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                continue;
            }
            for (size_t g = 0; g < groups; ++g) {
                const unsigned c0 = _uuValue(line[1 + g * 4]), c1 = _uuValue(line[2 + g * 4]);
                const unsigned c2 = _uuValue(line[3 + g * 4]), c3 = _uuValue(line[4 + g * 4]);
                // Reverses UUEncode: the values 0, 16, 8 and 3 give 01, 02 and 03, with the casts
                // cutting off bits above the eighth.
                const uint8_t bytes[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                                          static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                                          static_cast<uint8_t>((c2 << 6) | c3)};
                // Stops at the claimed length to drop padding: with 4 bytes claimed, the second
                // group yields just one.
                for (size_t k = 0; k < 3 && g * 3 + k < claimed; ++k) {
                    buffer[position++] = bytes[k];
                    sum += bytes[k];
                }
            }
        }
        if ((err = GetLine(line, sizeof(line), &n, LINE_WAIT_MS)) != aErrNone) return err;
        unsigned long long received = 0;
        // An unreadable checksum line is treated like a wrong sum and leads to a RESEND.
        if (_lineNumber(line, n, false, &received) && received == sum) {
            if ((err = Send("OK\r\n", false)) != aErrNone) return err;
            if (echo_) {
                // After the last block nothing may stay behind for the next command.
                size_t matched = 0;
                // Between blocks the last LF may stay, since the next GetLine skips it; after the
                // final block all four bytes are consumed.
                GetEcho("OK\r\n", position >= count ? 4 : 3, &matched);
            }
            acked = position;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acked), static_cast<int>(count), 100.0 * acked / count);
        } else {
            if (--budget <= 0) return aErrTimeout;
            // acked has not moved, so the repeated block overwrites the same part of buffer.
            if ((err = Send("RESEND\r\n", echo_)) != aErrNone) return err;
        }
    }
    return aErrNone;
}
