#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "Log.h"
#include "aByteOrder.h"

namespace {

int64_t _nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

constexpr size_t kStatusKeep = 5;

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId, std::string path)
    : vid_(vendorId), pid_(productId), path_(std::move(path)) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_) hid_close(handle_);
    if (hidInitialised_) hid_exit();
}

bool HID_SDPLoader::init() {
    if (handle_) return true;
    if (!hidInitialised_) {
        if (hid_init() != 0) return false;
        hidInitialised_ = true;
    }
    if (!path_.empty()) {
        handle_ = hid_open_path(path_.c_str());
        Log::log(DEBUG_iMXSerial, "handle of %s: %p\n", path_.c_str(), static_cast<void*>(handle_));
        return handle_ != nullptr;
    }
    // Which board would get the loader must not be left to enumeration
    // order: with two boot ROMs attached, refuse.
    const std::vector<std::string> paths = Attached(vid_, pid_);
    if (paths.size() > 1) {
        Log::log(0,
                 "Error: %zu i.MX boot ROM devices (%04X:%04X) are attached; attach only one for "
                 "recovery.\n",
                 paths.size(), vid_, pid_);
        return false;
    }
    handle_ = paths.empty() ? hid_open(vid_, pid_, nullptr) : hid_open_path(paths.begin()->c_str());
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

std::vector<std::string> HID_SDPLoader::Attached(uint16_t vendorId, uint16_t productId) {
    std::set<std::string> paths;
    hid_device_info* devices = hid_enumerate(0, 0);
    for (hid_device_info* d = devices; d; d = d->next)
        if (d->path && d->vendor_id == vendorId && d->product_id == productId)
            paths.insert(d->path);
    hid_free_enumeration(devices);
    return std::vector<std::string>(paths.begin(), paths.end());
}

ssize_t HID_SDPLoader::writeData(const ByteBuffer& data) {
    if (!handle_ || data.empty()) return -1;
    if (data[0] == SDPLoader::REPORT_COMMAND && data.size() > 1)
        statusOnly_ = data[1] == SDPLoader::CMD_JUMP_ADDRESS;
    return hid_write(handle_, data.data(), data.size());
}

ssize_t HID_SDPLoader::readData(ByteBuffer& data, int waitMs) {
    if (!handle_) return -1;
    const int wait = waitMs > 0 ? waitMs : 0;
    ssize_t kept = 0;
    bool status = false;  // report 3 of this reply has come
    uint8_t report[SDPLoader::MAX_READ_BYTES];
    const int64_t limit = _nowMs() + kReadLimitMs;
    int64_t deadline = _nowMs() + wait;
    for (;;) {
        // Each report gets the whole wait, as a slow device may pause
        // between the two of one reply.
        const int64_t now = _nowMs();
        if (now >= limit) break;
        const int64_t left = std::min(deadline, limit) - now;
        const int n = hid_read_timeout(handle_, report, sizeof(report),
                                       left > 0 ? static_cast<int>(left) : 0);
        if (n <= 0) break;
        const size_t keep =
            report[0] == kReportStatus ? std::min<size_t>(kStatusKeep, size_t(n)) : size_t(n);
        data.insert(data.end(), report, report + keep);
        kept += static_cast<ssize_t>(keep);
        // Whole: report 3, then report 4 unless the command was a jump. What
        // comes after it belongs to the next read.
        if (report[0] == kReportStatus) {
            status = true;
            if (statusOnly_) break;
        } else if (report[0] == kReportReply && status) {
            break;
        }
        deadline = _nowMs() + wait;
    }
    return kept;
}

bool HID_SDPLoader::getDataFromBuffer(const ByteBuffer& data, size_t index, uint32_t& value) {
    // Report 3 (5 bytes) and report 4 (65 bytes) in that order; the words
    // follow report 4's ID.
    if (data.size() != kCompleteReply || index > 15) return false;
    if (data[0] != kReportStatus || data[kStatusKeep] != kReportReply) return false;
    const size_t at = index + 6;
    value |= aByteOrder_GetLE32(&data[at]);
    return true;
}
