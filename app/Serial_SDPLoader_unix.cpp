#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Error configuring %s: %s\n", path_.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    // Let the line settle, then start from empty queues.
    _sleepMs(1000);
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
            Log::log(DEBUG_iMXSerial, "Error writing %s: port accepted nothing for %d ms\n", path_.c_str(),
                     kWriteStallLimitMs);
            break;
        }
        _sleepMs(1);
    }
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::readData(ByteBuffer& data, int waitMs) {
    if (fd_ < 0) return -1;
    _sleepMs(waitMs);
    ssize_t count = 0;
    uint8_t byte;
    // A port that never falls silent must not hold the caller forever.
    const int64_t deadline = _nowMs() + kReadLimitMs;
    while (_nowMs() < deadline) {
        const ssize_t n = read(fd_, &byte, 1);
        if (n == 1) {
            data.push_back(byte);
            ++count;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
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
