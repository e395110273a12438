#ifndef UPDATER_HID_SDP_LOADER_H
#define UPDATER_HID_SDP_LOADER_H

// SDP over USB HID (hidapi, hidraw back end). Replies are report 3 (ID and
// 4 status bytes) followed by report 4 (ID and 64 bytes): 70 bytes kept.
// A jump that succeeds answers with report 3 alone, because the image runs
// next.

#include <cstdint>
#include <string>
#include <vector>

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
   public:
    static constexpr size_t kCompleteReply = 70;
    static constexpr uint8_t kReportStatus = 3;
    static constexpr uint8_t kReportReply = 4;
    // How long readData keeps collecting reports from a device that keeps sending.
    static constexpr int kReadLimitMs = 2000;

    // With a path, the device at that hidraw node; else the one device
    // with the IDs.
    HID_SDPLoader(uint16_t vendorId, uint16_t productId, std::string path = std::string());
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // Opens the device at the path, or the one device with the IDs
    // (refused when several are present).
    bool init() override;
    ssize_t writeData(const ByteBuffer& data) override;
    // Returns as soon as the reply to the last command is whole; otherwise
    // once no report came within waitMs of the previous one (or of the
    // call), or after kReadLimitMs of reports that never make a reply.
    ssize_t readData(ByteBuffer& data, int waitMs) override;
    bool getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) override;

    // The hidraw nodes of the devices with the IDs attached now, sorted.
    static std::vector<std::string> Attached(uint16_t vendorId, uint16_t productId);

   private:
    uint16_t vid_;
    uint16_t pid_;
    std::string path_;
    bool hidInitialised_ = false;
    hid_device_* handle_ = nullptr;
    // Whether the last command is answered by report 3 alone (a jump).
    bool statusOnly_ = false;
};

#endif
