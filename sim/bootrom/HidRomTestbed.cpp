/*
 * Emulates a USB HID device inside a umockdev testbed and serves it from one background thread
 * that joins a pty to a simulated boot ROM. start() adds the device and its ioctl handler, moves
 * the hidraw entry to the pty's number, and then launches sRun(). In that loop, bytes from the
 * host collect in input_, sTakeOutput() cuts them into reports for the ROM and queues its replies,
 * and sDeliver() writes them back one at a time. The queue, the counters, the shaper and the flood
 * flag are shared under mutex_, while changed_ wakes callers waiting on a count. A pipe wakes the
 * thread for a flood change or for stop(), which releases everything start() acquired.
 */
#include "HidRomTestbed.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aByteOrder.h"

namespace bootromsim {

namespace {

// Report ID plus the 16 bytes the descriptor gives report 1.
constexpr size_t kCommandReport = 17;
// Payload of one report 2, not counting its ID byte.
constexpr size_t kDataPayload = 1023;
// Report ID plus the 64 bytes the descriptor gives report 4; it sizes the flood filler.
constexpr size_t kInputReport = 65;
// Provisional major number for the description; start() replaces it once the pty's real number is
// known.
constexpr int kHidrawMajor = 241;

// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in,
// 4: 64 bytes in.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,                                      // usage page (vendor 0xFF00)
    0x09, 0x01,                                            // usage 1
    0xA1, 0x01,                                            // collection (application)
    0x15, 0x00,                                            //   logical minimum 0
    0x26, 0xFF, 0x00,                                      //   logical maximum 255
    0x75, 0x08,                                            //   report size 8
    0x85, 0x01, 0x09, 0x01, 0x95, 0x10, 0x91, 0x02,        // report 1: 16 out
    0x85, 0x02, 0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,  // report 2: 1024 out
    0x85, 0x03, 0x09, 0x01, 0x95, 0x04, 0x81, 0x02,        // report 3: 4 in
    0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,        // report 4: 64 in
    0xC0,
};

// umockdev's preload takes every ioctl on the pty behind the node for the
// emulated device, ours too; the simulator asks the kernel directly.
int sRawIoctl(int fd, unsigned long request, void* arg) {
    return int(syscall(SYS_ioctl, fd, request, arg));
}

// Writes the bytes into the client's argument at the offset.
bool sReply(UMockdevIoctlClient* client, size_t length, size_t offset, const void* bytes,
            size_t count) {
    // The argument is a pointer in the client's process, so it has to be resolved to `length`
    // bytes before anything can be written at `offset`.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, length, &error);
    // An argument that cannot be resolved fails the client's call with EFAULT. The result is still
    // true, because the request has been answered.
    if (!data) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return true;
    }
    umockdev_ioctl_data_update(data, offset, static_cast<guint8*>(const_cast<void*>(bytes)),
                               gint(count));
    umockdev_ioctl_data_unref(data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

}  // namespace

const char* const HidRomTestbed::kProductName = "SE Blank RT Family";

HidRomTestbed::HidRomTestbed(UMockdevTestbed* testbed, ImxSdpRom& rom, unsigned index,
                             HidRomPlace place)
    : testbed_(testbed),
      rom_(rom),
      index_(index),
      place_(place),
      devnode_("/dev/hidraw" + std::to_string(index)) {}

HidRomTestbed::~HidRomTestbed() {
    stop();
}

// Returning true means the request was completed here, with success or EFAULT; false leaves it
// unanswered by this handler. The replies depend on constants alone, so the object pointer
// connected in start() goes unused.
int HidRomTestbed::sHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void*) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (request == HIDIOCGRDESCSIZE) {
        const int size = int(sizeof(kReportDescriptor));
        return sReply(client, sizeof(int), 0, &size, sizeof(size));
    }
    if (request == HIDIOCGRDESC) {
        const uint32_t size = sizeof(kReportDescriptor);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* error = nullptr;
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        if (!data) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        // The size and the descriptor bytes are written as two separate updates, so the rest of
        // the client's value array stays as it was.
        umockdev_ioctl_data_update(data, offsetof(hidraw_report_descriptor, size),
                                   reinterpret_cast<guint8*>(const_cast<uint32_t*>(&size)),
                                   sizeof(size));
        umockdev_ioctl_data_update(data, offsetof(hidraw_report_descriptor, value),
                                   const_cast<guint8*>(kReportDescriptor),
                                   sizeof(kReportDescriptor));
        umockdev_ioctl_data_unref(data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{};
        info.bustype = 3;  // BUS_USB
        // The hidraw struct holds signed 16-bit IDs; both values here fit without changing sign.
        info.vendor = int16_t(kVendorId);
        info.product = int16_t(kProductId);
        return sReply(client, sizeof(info), 0, &info, sizeof(info));
    }
    return false;
}

bool HidRomTestbed::start() {
    // A second call while the thread runs changes nothing and counts as success.
    if (thread_.joinable()) return true;
    const std::string n = std::to_string(index_);
    // Without a place, ports and device numbers from 50 and 100 up stay
    // clear of the first modules of an emulated USB bus in the testbed.
    const std::string port = "1-" + std::to_string(place_.port ? place_.port : index_ + 50);
    char hidName[32];
    // Bus, vendor, product and a one-based instance: index 0 gives 0003:1FC9:0130.0001.
    snprintf(hidName, sizeof(hidName), "0003:%04X:%04X.%04X", kVendorId, kProductId, index_ + 1);
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
    const std::string intf = usb + "/" + port + ":1.0";
    const std::string hid = intf + "/" + hidName;
    sysfs_ = hid + "/hidraw/hidraw" + n;
    const std::string devnum = std::to_string(place_.devnum ? place_.devnum : index_ + 100);
    const std::string minor = std::to_string(index_);

    // Four nested devices: USB device, interface, HID device and hidraw node. Each path extends
    // the one before, so a lookup starting at the hidraw node can climb to the USB attributes such
    // as the product name.
    const std::string description =
        "P: " + usb + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" + devnum + "\n" +
        "A: idVendor=1fc9\nA: idProduct=0130\nA: bcdDevice=0001\nA: busnum=1\nA: devnum=" + devnum +
        "\n" + "A: manufacturer=NXP\nA: product=" + kProductName +
        "\nA: speed=480\nA: bConfigurationValue=1\n\n" + "P: " + intf + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
        "A: bInterfaceNumber=00\nA: bInterfaceClass=03\n\n" + "P: " + hid + "\n" +
        "E: SUBSYSTEM=hid\nE: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=NXP " + kProductName +
        "\n" + "E: HID_UNIQ=\n\n" + "P: " + sysfs_ + "\n" + "N: hidraw" + n + "\n" +
        "E: SUBSYSTEM=hidraw\nE: DEVNAME=" + devnode_ +
        "\nE: MAJOR=" + std::to_string(kHidrawMajor) + "\nE: MINOR=" + minor + "\n" +
        "A: dev=" + std::to_string(kHidrawMajor) + ":" + minor + "\n";

    GError* gerror = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &gerror)) {
        error_ = std::string("cannot add the device: ") + (gerror ? gerror->message : "?");
        g_clear_error(&gerror);
        return false;
    }
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(sHandleIoctl), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &gerror)) {
        error_ =
            std::string("cannot attach the ioctl handler: ") + (gerror ? gerror->message : "?");
        g_clear_error(&gerror);
        g_object_unref(handler_);
        handler_ = nullptr;
        return false;
    }
    // The testbed keeps ownership of this descriptor, so stop() forgets it without closing it.
    master_ = umockdev_testbed_get_dev_fd(testbed_, devnode_.c_str());
    const char* slaveName = master_ >= 0 ? ptsname(master_) : nullptr;
    if (!slaveName) {
        error_ = "the node has no pty behind it";
        stop();
        return false;
    }
    // Our own slave descriptor keeps the master from seeing a hang-up while
    // the host has the node closed, and tells how much the host left unread.
    slave_ = open(slaveName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio;
    if (slave_ < 0 || sRawIoctl(slave_, TCGETS, &tio) != 0) {
        error_ = std::string("cannot open ") + slaveName + ": " + strerror(errno);
        stop();
        return false;
    }
    // Reports are binary: no line discipline processing in either direction.
    cfmakeraw(&tio);
    // Without raw mode the pty would echo input reports back to the master, where they would be
    // read as host output, and would hold them back until a newline byte.
    sRawIoctl(slave_, TCSETS, &tio);

    // hidapi looks the device up by the number of the node it has open,
    // which is the pty's, and udev insists the device has that number: the
    // hidraw device takes the pty's number.
    struct stat st;
    // If fstat fails, the device simply keeps its provisional number and start() goes on.
    if (fstat(slave_, &st) == 0) {
        const std::string majorText = std::to_string(major(st.st_rdev));
        const std::string minorText = std::to_string(minor(st.st_rdev));
        const std::string devpath = "/sys" + sysfs_;
        umockdev_testbed_set_attribute(testbed_, devpath.c_str(), "dev",
                                       (majorText + ":" + minorText).c_str());
        umockdev_testbed_set_property(testbed_, devpath.c_str(), "MAJOR", majorText.c_str());
        umockdev_testbed_set_property(testbed_, devpath.c_str(), "MINOR", minorText.c_str());
        gchar* sys = umockdev_testbed_get_sys_dir(testbed_);
        const std::string dir = std::string(sys) + "/dev/char";
        g_mkdir_with_parents(dir.c_str(), 0755);
        const std::string link = dir + "/" + majorText + ":" + minorText;
        // Pty numbers get reused, and symlink() fails on an existing name, so an old link for this
        // number has to go first.
        unlink(link.c_str());
        // Drops the entry for the provisional number, leaving the device reachable under the pty's
        // number alone.
        unlink((dir + "/" + std::to_string(kHidrawMajor) + ":" + std::to_string(index_)).c_str());
        // The target is relative to dev/char: two levels up is the sys root, and sysfs_ continues
        // from there with /devices.
        if (symlink(("../.." + sysfs_).c_str(), link.c_str()) != 0) {
            error_ = "cannot map " + link + ": " + strerror(errno);
            g_free(sys);
            stop();
            return false;
        }
        g_free(sys);
    }

    // Non-blocking, so a caller poking the thread cannot hang on a full pipe.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        stop();
        return false;
    }
    // Comes last because the thread uses master_, slave_ and wake_ without a lock; they must all
    // be set by now.
    thread_ = std::thread(&HidRomTestbed::sRun, this);
    return true;
}

// Also cleans up after a start() that failed halfway, and may be called repeatedly: each resource
// is checked before release and reset afterwards. The thread is joined first because it still uses
// the descriptors closed below.
void HidRomTestbed::stop() {
    if (thread_.joinable()) {
        // In the wake pipe a zero byte means stop; setFlood() sends 1, which merely wakes the
        // loop.
        const char stopByte = 0;
        (void)!write(wake_[1], &stopByte, 1);
        thread_.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
    if (handler_) {
        umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
        g_object_unref(handler_);
        handler_ = nullptr;
    }
    master_ = -1;
}

void HidRomTestbed::setReplyShaper(Shaper shaper) {
    std::lock_guard<std::mutex> lock(mutex_);
    shaper_ = std::move(shaper);
}

void HidRomTestbed::setFlood(bool flood) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flood_ = flood;
    }
    // An idle thread sleeps in ppoll without a timeout, so it would not notice the new flag until
    // the host wrote something.
    if (wake_[1] >= 0) {
        const char poke = 1;
        (void)!write(wake_[1], &poke, 1);
    }
}

uint64_t HidRomTestbed::outputReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

uint64_t HidRomTestbed::inputReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}

uint64_t HidRomTestbed::droppedReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Counts run from construction, so wait for an absolute total. On timeout the result is false.
// Once a report is counted, the ROM has handled it and its replies have been queued or dropped.
bool HidRomTestbed::waitOutputReports(uint64_t atLeast, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return outputs_ >= atLeast; });
}

// Counts reports written to the node; the host may not have read the last one yet.
bool HidRomTestbed::waitInputReports(uint64_t atLeast, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return inputs_ >= atLeast; });
}

// Cuts the bytes from the host into reports and hands them to the ROM.
void HidRomTestbed::sTakeOutput() {
    for (;;) {
        if (input_.empty()) return;
        // Full size including the ID byte. With 2000 bytes announced, the first report 2 is 1 +
        // 1023 = 1024 bytes and the second 1 + 977 = 978.
        size_t size;
        if (input_[0] == 1) {
            size = kCommandReport;
        } else if (input_[0] == 2) {
            // Outside a data phase the length is unknown: take what is there.
            size = dataLeft_ ? 1 + std::min<size_t>(kDataPayload, dataLeft_)
                             : std::min(input_.size(), 1 + kDataPayload);
        } else {
            input_.erase(input_.begin());  // not a report start
            continue;
        }
        // An incomplete report stays in input_ until a later read brings the rest.
        if (input_.size() < size) return;
        const Report report(input_.begin(), input_.begin() + ptrdiff_t(size));
        input_.erase(input_.begin(), input_.begin() + ptrdiff_t(size));
        if (report[0] == 1) {
            const uint16_t type = aByteOrder_GetBE16(&report[1]);
            // These two commands announce data to follow. Their big-endian count starts at byte 8:
            // 00 00 07 D0 sets dataLeft_ to 2000.
            if (type == 0x0404 || type == 0x0A0A) dataLeft_ = aByteOrder_GetBE32(&report[8]);
        } else {
            // The ID byte is not payload. Taking the minimum keeps the unsigned count from
            // wrapping when a report carries more than was announced.
            dataLeft_ -= std::min<uint32_t>(dataLeft_, uint32_t(size - 1));
        }
        // Called without mutex_, so the counters stay readable while the ROM works.
        Reports replies = rom_.receiveReport(report.data(), report.size());
        std::lock_guard<std::mutex> lock(mutex_);
        ++outputs_;
        if (!replies.empty()) {
            // Runs with mutex_ held, so a shaper must not call this object's counters, waits or
            // setters: they would deadlock. It may change the number of reports, even to none, and
            // the reply still counts.
            if (shaper_) shaper_(replies_, replies);
            ++replies_;
        }
        for (Report& r : replies) {
            // A full queue drops the newest report and keeps the older ones in order.
            if (queue_.size() >= kQueueLimit)
                ++dropped_;
            else
                queue_.push_back(std::move(r));
        }
        changed_.notify_all();
    }
}

// Writes the next queued report if the host has read the previous one;
// true when one is still waiting.
bool HidRomTestbed::sDeliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Filler is made only when nothing is queued, so at most one sits ahead of a real reply.
    if (queue_.empty() && flood_) {
        Report filler(kInputReport, 0);
        filler[0] = 4;
        const uint64_t n = floodCount_++;
        // The running number goes in least significant byte first: 258 gives 02 01 and then zeros.
        // A reader can spot gaps or repeats by it.
        for (size_t i = 0; i < 8; ++i) filler[1 + i] = uint8_t(n >> (8 * i));
        queue_.push_back(std::move(filler));
    }
    if (queue_.empty()) return false;
    // A poll on the slave first moves bytes still on their way into its
    // read queue, so the count below is what the host has not read.
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 0);
    int unread = 0;
    // Unread bytes hold the next report back, since two reports in the pty could merge into one
    // host read. A failed query is also treated as still waiting.
    if (sRawIoctl(slave_, FIONREAD, &unread) != 0 || unread > 0) return true;
    const Report report = std::move(queue_.front());
    queue_.pop_front();
    // The write happens outside the lock so that other threads are not held up by the pty.
    lock.unlock();
    const ssize_t n = write(master_, report.data(), report.size());
    lock.lock();
    if (n == ssize_t(report.size())) ++inputs_;
    changed_.notify_all();
    // True makes sRun() poll with a timeout; nothing signals the thread when the host finishes
    // reading.
    return !queue_.empty() || flood_;
}

void HidRomTestbed::sRun() {
    // While a report waits for the host, look again after a short pause
    // that grows up to 20 ms for a host that does not read.
    long pauseUs = 0;
    bool waiting = false;
    for (;;) {
        // Rebuilt on each pass, so after an interrupted ppoll both revents are zero and the loop
        // goes straight on to delivery.
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        timespec pause{0, pauseUs * 1000};
        if (ppoll(fds, 2, waiting ? &pause : nullptr, nullptr) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            char c[16];
            const ssize_t got = read(wake_[0], c, sizeof(c));
            // Several pokes may be read at once, so the whole batch is searched for the stop byte.
            if (got > 0 && std::find(c, c + got, 0) != c + got) return;
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t got = read(master_, buffer, sizeof(buffer));
            if (got > 0) input_.insert(input_.end(), buffer, buffer + got);
            sTakeOutput();
        }
        // sDeliver()'s result tells whether something waits, not whether something was written;
        // the change in the count shows that.
        const uint64_t before = inputReports();
        waiting = sDeliver();
        // A delivery resets the pause to 100 us. Each pass that finds the host still busy doubles
        // it: 200, 400 and so on to 12800, then 20000. With nothing waiting, the pause is not
        // used.
        if (inputReports() != before)
            pauseUs = 100;
        else if (waiting)
            pauseUs = std::min(pauseUs ? pauseUs * 2 : 100, 20000L);
    }
}

}  // namespace bootromsim
