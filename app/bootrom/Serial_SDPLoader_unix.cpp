#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Log.h"
#include "aByteOrder.h"

namespace {

constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kCommandJump = 0x0B;

int64_t _nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until the port has a byte or the deadline passes; true for a byte
// (or a hang-up, which the next read reports).
bool _awaitByte(int fd, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - _nowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Waits until the port takes bytes again or the deadline passes.
bool _awaitRoom(int fd, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - _nowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return (p.revents & POLLOUT) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads what the port holds now; the count appended.
ssize_t _drain(int fd, ByteBuffer* data) {
    ssize_t count = 0;
    uint8_t buffer[256];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            if (data) data->insert(data->end(), buffer, buffer + n);
            count += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return count;
    }
}

bool _isSecurityWord(const uint8_t* p) {
    const uint32_t word = aByteOrder_GetLE32(p);
    return word == Serial_SDPLoader::kSecurityOpen || word == Serial_SDPLoader::kSecurityClosed;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : path_(path) {}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (fd_ >= 0) {
        tcflush(fd_, TCIOFLUSH);
        close(fd_);
    }
}

bool Serial_SDPLoader::init() {
    if (fd_ >= 0) return true;
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error opening %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    struct termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", path_.c_str());
        close(fd);
        return false;
    }
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Error configuring %s: %s\n", path_.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    // Both queues start empty. What an adapter still holds from before the
    // port was opened may arrive a little later, ahead of the first reply;
    // the first read drops it (see _take), so no quiet time is waited here.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    aligned_ = false;
    unaligned_.clear();
    expected_ = kReplyBytes;
    return true;
}

ssize_t Serial_SDPLoader::writeData(const ByteBuffer& data) {
    if (fd_ < 0) return -1;
    if (data.size() <= 1) return 0;
    if (data[0] == kReportCommand) {
        // The ROM answers only what it is asked: whatever is on the line
        // before a command (a late answer to an earlier one, noise) is not
        // the answer to this one.
        ByteBuffer stale;
        _drain(fd_, &stale);
        stale.insert(stale.begin(), unaligned_.begin(), unaligned_.end());
        unaligned_.clear();
        if (!stale.empty())
            Log::log(DEBUG_iMXSerial, "Dropped %zu bytes ahead of a command\n", stale.size());
        expected_ = data[1] == kCommandJump ? kStatusBytes : kReplyBytes;
    }
    // The report ID has no meaning on the UART.
    const uint8_t* p = data.data() + 1;
    const size_t length = data.size() - 1;
    size_t done = 0;
    int64_t stallEnd = _nowMs() + kWriteStallLimitMs;
    while (done < length) {
        const ssize_t n = write(fd_, p + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stallEnd = _nowMs() + kWriteStallLimitMs;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Log::log(DEBUG_iMXSerial, "Error writing %s: %s\n", path_.c_str(), strerror(errno));
            break;
        }
        // A port that takes nothing for this long is not coming back.
        if (!_awaitRoom(fd_, stallEnd)) {
            Log::log(DEBUG_iMXSerial, "Error writing %s: port accepted nothing for %d ms\n",
                     path_.c_str(), kWriteStallLimitMs);
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::_take(ByteBuffer& data, bool& got) {
    if (aligned_) {
        const ssize_t n = _drain(fd_, &data);
        got = n > 0;
        return n;
    }
    got = _drain(fd_, &unaligned_) > 0;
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
    if (fd_ < 0) return -1;
    // The reply is taken as it arrives: done once the reply to the last
    // command is whole, otherwise when the wait runs out.
    const int64_t deadline = _nowMs() + (waitMs > 0 ? waitMs : 0);
    bool got = false;
    ssize_t count = _take(data, got);
    if (waitMs <= 0) return count;
    while (count < expected_ && _awaitByte(fd_, deadline)) {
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
