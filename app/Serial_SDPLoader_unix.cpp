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

namespace {

void _sleepMs(int ms) {
    if (ms <= 0) return;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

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
    // Let the line settle: whatever an adapter emits on opening is dropped
    // until the line has been quiet for a while (bounded), then both queues
    // start empty.
    const int64_t settleEnd = _nowMs() + kSettleLimitMs;
    while (_awaitByte(fd, std::min(settleEnd, _nowMs() + kQuietMs))) {
        if (_drain(fd, nullptr) == 0) break;  // hung up
    }
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

ssize_t Serial_SDPLoader::writeData(const ByteBuffer& data) {
    if (fd_ < 0) return -1;
    if (data.size() <= 1) return 0;
    // The report ID has no meaning on the UART.
    const uint8_t* p = data.data() + 1;
    const size_t length = data.size() - 1;
    size_t done = 0;
    int64_t lastProgress = _nowMs();
    while (done < length) {
        const ssize_t n = write(fd_, p + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = _nowMs();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Log::log(DEBUG_iMXSerial, "Error writing %s: %s\n", path_.c_str(), strerror(errno));
            break;
        }
        // A port that takes nothing for this long is not coming back.
        if (_nowMs() - lastProgress >= kWriteStallLimitMs) {
            Log::log(DEBUG_iMXSerial, "Error writing %s: port accepted nothing for %d ms\n",
                     path_.c_str(), kWriteStallLimitMs);
            break;
        }
        _sleepMs(1);
    }
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::readData(ByteBuffer& data, int waitMs) {
    if (fd_ < 0) return -1;
    // The reply is taken as it arrives: wait on the port for its first byte
    // (at most waitMs), then collect until it is whole or the line falls
    // quiet. A port that
    // never falls silent must not hold the caller forever.
    const int64_t start = _nowMs();
    const int64_t limit = start + kReadLimitMs;
    ssize_t count = _drain(fd_, &data);
    if (waitMs <= 0) return count;
    if (count == 0) {
        if (!_awaitByte(fd_, start + waitMs)) return 0;
        if ((count = _drain(fd_, &data)) == 0) return 0;  // readable without bytes: hung up
    }
    // Status and reply word make a whole answer; anything shorter (a bare
    // status, an answer still on the line) waits for the quiet gap.
    while (count < kReplyBytes && _nowMs() < limit &&
           _awaitByte(fd_, std::min(limit, _nowMs() + kQuietMs))) {
        const ssize_t n = _drain(fd_, &data);
        if (n == 0) break;
        count += n;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) {
    // Four status bytes, then the reply words, little-endian.
    if (data.size() < index + 8) return false;
    const size_t at = index + 4;
    value |= uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
             uint32_t(data[at + 3]) << 24;
    return true;
}
