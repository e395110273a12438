#ifndef UPDATER_SERIAL_SDP_LOADER_UNIX_H
#define UPDATER_SERIAL_SDP_LOADER_UNIX_H

// SDP over a serial port (POSIX terminal interface, 115200 8N1, raw).
// The boot ROM's UART replies carry no report IDs: 4 status bytes, then
// the reply word.

#include <string>

#include "SDPLoader.h"

class Serial_SDPLoader : public SDPLoader_Interface {
   public:
    // How long writeData keeps retrying while the port accepts nothing.
    static constexpr int kWriteStallLimitMs = 2000;
    // How long readData keeps collecting from a port that keeps talking.
    static constexpr int kReadLimitMs = 2000;
    // A reply is complete with its status and reply word, or once the line
    // has been quiet this long (over 100 byte times at 115200).
    static constexpr int kQuietMs = 10;
    static constexpr ssize_t kReplyBytes = 8;
    // init drops what the port sends on opening for at most this long.
    static constexpr int kSettleLimitMs = 1000;

    explicit Serial_SDPLoader(const std::string& path);
    ~Serial_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const ByteBuffer& data) override;
    ssize_t readData(ByteBuffer& data, int waitMs) override;
    bool getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) override;

   private:
    std::string path_;
    int fd_ = -1;
};

#endif
