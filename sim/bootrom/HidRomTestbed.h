#ifndef BOOTROMSIM_HID_ROM_TESTBED_H
#define BOOTROMSIM_HID_ROM_TESTBED_H

// Presents a simulated i.MX RT1050 boot ROM as a USB HID device
// (1FC9:0130) with a hidraw node inside a umockdev testbed, so that hidapi's
// hidraw back end in any process running under umockdev's preload finds,
// opens, writes and reads it.
//
// The node is a pty that umockdev hands us the master of. A thread reads
// output reports from it, cut by the sizes the SDP host writes (report 1:
// 17 bytes; report 2: the ID and up to 1023 bytes of what the write-file
// command announced), and writes the ROM's input reports back one at a
// time: the next only once the host has read the previous, so that every
// host read returns exactly one report as on a real hidraw node. Like the
// kernel's hidraw queue, at most kQueueLimit unread reports are kept; more
// are dropped. All public members are safe to call from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImxSdpRom.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace bootromsim {

// Where a board sits on the bus: its port and USB device number; 0 for
// either gives <index+50> and <index+100> (see HidRomTestbed).
struct HidRomPlace {
    unsigned port = 0;
    unsigned devnum = 0;
};

class HidRomTestbed {
   public:
    using Report = std::vector<uint8_t>;
    using Reports = std::vector<Report>;
    // Rewrites the input reports of one reply before they are queued; reply
    // counts the ROM's replies from 0 (a status query's report 3 and 4 are
    // one reply).
    using Shaper = std::function<void(unsigned reply, Reports& reports)>;

    static constexpr uint16_t kVendorId = 0x1FC9;
    static constexpr uint16_t kProductId = 0x0130;
    static constexpr size_t kQueueLimit = 64;
    static const char* const kProductName;

    // Device number `index` has node /dev/hidraw<index>; several can share
    // one testbed, and so can the modules of an emulated USB bus
    // (tsim::UsbBus::testbed, whose reserve() gives a place clear of them).
    // Neither the testbed nor the ROM is owned; both must outlive this
    // object.
    HidRomTestbed(UMockdevTestbed* testbed, ImxSdpRom& rom, unsigned index = 0,
                  HidRomPlace place = {});
    ~HidRomTestbed();
    HidRomTestbed(const HidRomTestbed&) = delete;
    HidRomTestbed& operator=(const HidRomTestbed&) = delete;

    // Adds the device to the testbed and starts serving; false (with
    // error()) on failure.
    bool start();
    // Stops the thread and detaches the ioctl handler; also done by the
    // destructor. The device stays in the testbed.
    void stop();

    const std::string& error() const { return error_; }
    const std::string& devnode() const { return devnode_; }
    const std::string& sysfsPath() const { return sysfs_; }

    void setReplyShaper(Shaper shaper);
    // While on, the device sends report 4 after report 4 without being
    // asked, each as soon as the host has read the one before.
    void setFlood(bool flood);

    // Output reports taken from the host, input reports handed to it
    // (written to the node), input reports dropped on a full queue.
    uint64_t outputReports() const;
    uint64_t inputReports() const;
    uint64_t droppedReports() const;
    // Wait (at most timeoutMs) until the counts reach the given values.
    bool waitOutputReports(uint64_t atLeast, int timeoutMs) const;
    bool waitInputReports(uint64_t atLeast, int timeoutMs) const;

   private:
    static int sHandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    void sRun();
    void sTakeOutput();
    bool sDeliver();

    UMockdevTestbed* testbed_;
    ImxSdpRom& rom_;
    unsigned index_;
    HidRomPlace place_;
    std::string devnode_;
    std::string sysfs_;
    std::string error_;
    UMockdevIoctlBase* handler_ = nullptr;
    int master_ = -1;  // owned by the testbed
    int slave_ = -1;   // ours: tells how much the host has not read yet
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // Thread-only state.
    std::vector<uint8_t> input_;
    uint32_t dataLeft_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Report> queue_;
    Shaper shaper_;
    bool flood_ = false;
    unsigned replies_ = 0;
    uint64_t floodCount_ = 0;
    uint64_t outputs_ = 0;
    uint64_t inputs_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace bootromsim

#endif
