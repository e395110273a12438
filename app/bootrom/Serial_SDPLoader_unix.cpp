#include "Serial_SDPLoader_unix.h"

#include <algorithm>

#include "Log.h"
#include "aByteOrder.h"
#include "aTime.h"

namespace {

constexpr uint32_t kLineRate = 115200;

// Waits until the port has a byte or the deadline passes; true for a byte
// (or a hang-up, which the next read reports).
bool _awaitByte(aStream* stream, uint32_t deadline) {
    const int32_t left = static_cast<int32_t>(deadline - aTime_GetMSTicks());
    return left > 0 && aStream_Await(stream, static_cast<uint32_t>(left)) == aErrNone;
}

bool _isSecurityWord(const uint8_t* p) {
    const uint32_t word = aByteOrder_GetLE32(p);
    return word == Serial_SDPLoader::kSecurityOpen || word == Serial_SDPLoader::kSecurityClosed;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : path_(path) {}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (stream_) aStream_Destroy(&stream_);
}

bool Serial_SDPLoader::init() {
    if (stream_) return true;
    uint32_t code = 0;
    aErr err = aStream_BaudCode(kLineRate, &code);
    if (err == aErrNone) err = aStream_CreateSerial(path_.c_str(), code, 0, 0, 0, &stream_);
    if (err != aErrNone) {
        Log::log(DEBUG_iMXSerial, "Error opening %s: %s\n", path_.c_str(),
                 aError_GetErrorText(err));
        stream_ = nullptr;
        return false;
    }
    // Both queues start empty. What an adapter still holds from before the
    // port was opened may arrive a little later, ahead of the first reply;
    // the first read drops it (see _take), so no quiet time is waited here.
    aligned_ = false;
    unaligned_.clear();
    expected_ = kReplyBytes;
    return true;
}

ssize_t Serial_SDPLoader::_drain(ByteBuffer* data) {
    ssize_t count = 0;
    uint8_t byte = 0;
    while (aStream_Read(stream_, &byte, 1) == aErrNone) {
        if (data) data->push_back(byte);
        ++count;
    }
    return count;
}

ssize_t Serial_SDPLoader::writeData(const ByteBuffer& data) {
    if (!stream_) return -1;
    if (data.size() <= 1) return 0;
    if (data[0] == SDPLoader::REPORT_COMMAND) {
        // The ROM answers only what it is asked: whatever is on the line
        // before a command (a late answer to an earlier one, noise) is not
        // the answer to this one.
        ByteBuffer stale;
        _drain(&stale);
        stale.insert(stale.begin(), unaligned_.begin(), unaligned_.end());
        unaligned_.clear();
        if (!stale.empty())
            Log::log(DEBUG_iMXSerial, "Dropped %zu bytes ahead of a command\n", stale.size());
        expected_ = data[1] == SDPLoader::CMD_JUMP_ADDRESS ? kStatusBytes : kReplyBytes;
    }
    // The report ID has no meaning on the UART.
    const uint8_t* p = data.data() + 1;
    const size_t length = data.size() - 1;
    size_t done = 0;
    while (done < length) {
        const size_t piece = std::min(length - done, kWritePiece);
        const aErr err = aStream_Write(stream_, p + done, piece);
        if (err != aErrNone) {
            Log::log(DEBUG_iMXSerial, "Error writing %s: %s\n", path_.c_str(),
                     aError_GetErrorText(err));
            break;
        }
        done += piece;
    }
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::_take(ByteBuffer& data, bool& got) {
    if (aligned_) {
        const ssize_t n = _drain(&data);
        got = n > 0;
        return n;
    }
    got = _drain(&unaligned_) > 0;
    size_t at = 0;
    while (at + kStatusBytes <= unaligned_.size() && !_isSecurityWord(&unaligned_[at])) ++at;
    if (at + kStatusBytes > unaligned_.size()) {
        // No reply has begun yet; keep the tail, a word may be cut in two.
        const size_t keep = std::min<size_t>(unaligned_.size(), kStatusBytes - 1);
        if (unaligned_.size() > keep)
            Log::log(DEBUG_iMXSerial, "Dropped %zu bytes that are no reply\n",
                     unaligned_.size() - keep);
        unaligned_.erase(unaligned_.begin(), unaligned_.end() - static_cast<ptrdiff_t>(keep));
        return 0;
    }
    if (at > 0) Log::log(DEBUG_iMXSerial, "Dropped %zu bytes ahead of the first reply\n", at);
    aligned_ = true;
    data.insert(data.end(), unaligned_.begin() + static_cast<ptrdiff_t>(at), unaligned_.end());
    const ssize_t n = static_cast<ssize_t>(unaligned_.size() - at);
    unaligned_.clear();
    return n;
}

ssize_t Serial_SDPLoader::readData(ByteBuffer& data, int waitMs) {
    if (!stream_) return -1;
    // The reply is taken as it arrives: done once the reply to the last
    // command is whole, otherwise when the wait runs out.
    const uint32_t deadline = aTime_GetMSTicks() + static_cast<uint32_t>(waitMs > 0 ? waitMs : 0);
    bool got = false;
    ssize_t count = _take(data, got);
    if (waitMs <= 0) return count;
    while (count < expected_ && _awaitByte(stream_, deadline)) {
        const ssize_t n = _take(data, got);
        if (!got) break;  // readable without bytes: hung up
        count += n;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) {
    // The security mode word, then the reply words, little-endian. Bytes
    // that do not open with a security mode word are no boot ROM's answer.
    if (data.size() < index + 8 || !_isSecurityWord(data.data() + index)) return false;
    const size_t at = index + 4;
    value |= aByteOrder_GetLE32(&data[at]);
    return true;
}
