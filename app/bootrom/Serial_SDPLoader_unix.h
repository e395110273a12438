#ifndef UPDATER_SERIAL_SDP_LOADER_UNIX_H
#define UPDATER_SERIAL_SDP_LOADER_UNIX_H

// SDP over a serial port (the library's serial stream, 115200 8N1).
// The boot ROM's UART replies carry no report IDs: 4 status bytes (the
// security mode word), then the reply word.

#include <string>

#include "SDPLoader.h"
#include "aStream.h"

class Serial_SDPLoader : public SDPLoader_Interface {
   public:
    // Bytes handed to the port at a time: a write that stalls reports the
    // pieces that went out.
    static constexpr size_t kWritePiece = 256;
    // A whole reply: status and reply word. A jump that succeeds answers
    // with the status alone, because the image runs next.
    static constexpr ssize_t kReplyBytes = 8;
    static constexpr ssize_t kStatusBytes = 4;
    // Security mode words that open every reply (open and closed chip).
    static constexpr uint32_t kSecurityOpen = 0x56787856;
    static constexpr uint32_t kSecurityClosed = 0x12343412;

    explicit Serial_SDPLoader(const std::string& path);
    ~Serial_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const ByteBuffer& data) override;
    // Returns as soon as the reply to the last command is whole, else when
    // the wait ends.
    ssize_t readData(ByteBuffer& data, int waitMs) override;
    bool getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) override;

   private:
    // Reads what the port holds now and appends it to data; before the
    // first reply, bytes ahead of a security mode word are dropped.
    // Returns the bytes appended; `got` tells whether the port gave any.
    ssize_t _take(ByteBuffer& data, bool& got);
    // Reads what the port holds now into data (when given); the count.
    ssize_t _drain(ByteBuffer* data);

    std::string path_;
    aStream* stream_ = nullptr;
    // Until the first reply, the line may carry what an adapter held from
    // before the port was opened.
    bool aligned_ = false;
    ByteBuffer unaligned_;
    ssize_t expected_ = kReplyBytes;
};

#endif
