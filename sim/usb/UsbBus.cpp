#include "UsbBus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "NodeServer.h"
#include "SimDevice.h"
#include "UeventDelivery.h"

namespace tsim {

namespace {

constexpr int kBusNumber = 1;
// A bus numbers its devices 1 to 127; 1 is its root hub.
constexpr int kFirstDevnum = 2;
constexpr int kLastDevnum = 127;
// Only advertised in the endpoint descriptors; feed() and bulkOut() work on whole URBs of whatever
// length the host chose.
constexpr uint16_t kMaxPacket = 512;
// Bit 7 gives the direction, so both endpoints have number 1 and differ only in that bit.
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x01;
// How long the bytes a restarting module sent last may wait for the host
// before the device leaves the bus.
constexpr Millis kVanishGrace{100};
// The longest the pump sleeps, so that a change nobody notifies it of is still noticed.
constexpr Millis kIdleWake{200};

// USB sends 16-bit fields low byte first: vendor 0x1234 becomes 0x34, 0x12. The string indexes 1,
// 2 and 3 near the end must match the strings control() answers.
std::vector<uint8_t> sDeviceDescriptor(uint16_t vendor, uint16_t product) {
    return {18,
            1,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            static_cast<uint8_t>(vendor),
            static_cast<uint8_t>(vendor >> 8),
            static_cast<uint8_t>(product),
            static_cast<uint8_t>(product >> 8),
            0x00,
            0x01,
            1,
            2,
            3,
            1};
}

// One block of configuration, interface and two endpoint descriptors. The total length in the
// third byte is 9 + 9 + 7 + 7 = 32 and must change with any descriptor added here.
std::vector<uint8_t> sConfigDescriptor(bool protocolInterface) {
    const uint8_t subclass = protocolInterface ? 0x88 : 0x42;
    return {9,
            2,
            32,
            0,
            1,
            1,
            0,
            0x80,
            50,
            9,
            4,
            0,
            0,
            2,
            0xFF,
            subclass,
            0x10,
            0,
            7,
            5,
            kEndpointIn,
            2,
            kMaxPacket & 0xFF,
            kMaxPacket >> 8,
            0,
            7,
            5,
            kEndpointOut,
            2,
            kMaxPacket & 0xFF,
            kMaxPacket >> 8,
            0};
}

// Widens each character to two bytes, low byte first: "AB" gives 6, 3, 'A', 0, 'B', 0. The length
// is a single byte, so the text may have at most 126 characters.
std::vector<uint8_t> sStringDescriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// Two lower-case digits per byte without separators, so {18, 1} gives "1201", the form appear()
// needs for the descriptors attribute.
std::string sHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// One URB the host submitted and has not reaped yet.
struct Urb {
    UMockdevIoctlData* data = nullptr;      // struct usbdevfs_urb (a reference is held)
    UMockdevIoctlData* buffer = nullptr;    // its buffer, when it has one
    unsigned long address = 0;              // the host's address of the URB
    UMockdevIoctlClient* client = nullptr;  // the open handle that submitted it
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;

    // A view into the held data, valid only until release().
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    // Copies of an Urb share the same references without counting them, so exactly one copy, the
    // last in use, may call this. Clearing the pointers protects only the copy it is called on.
    void release() {
        if (buffer) g_object_unref(buffer);
        if (data) g_object_unref(data);
        buffer = data = nullptr;
    }
};

}  // namespace

// One appearance of a device on the bus: a device node that lives from
// plug to unplug. Open handles keep talking to it after it is gone.
struct Node {
    int slot = -1;
    std::string devnode;  // "/dev/bus/usb/001/002"
    std::string syspath;
    bool gone = false;
    int fifo = -1;  // stands in for the node: writable while a URB can be reaped
    bool readySignalled = false;
    std::deque<Urb> pendingIn;
    std::deque<Urb> reapable;
    UMockdevIoctlClient* claimant = nullptr;
    std::unique_ptr<NodeServer> server;  // answers the node's requests
};

struct Slot {
    Device* module = nullptr;
    UsbIdentity given;
    uint16_t product = 0;
    std::string serialText;
    std::shared_ptr<Node> node;  // null while unplugged
    Device::SessionId session = 0;
    std::vector<uint8_t> assembly;
    std::deque<uint8_t> inBytes;
    std::vector<Device::Outgoing> outgoing;
    UsbFaults faults;
    UsbCounters counters;
    uint32_t restartsSeen = 0;
    int port = 0;    // held from plugging in to unplugging, restarts included
    int devnum = 0;  // of the current appearance
    // max() means nothing is scheduled, here and in replugAt.
    Clock::time_point vanishAt = Clock::time_point::max();
    Clock::time_point replugAt = Clock::time_point::max();
};

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<Slot> slots;
    std::map<std::string, std::shared_ptr<Node>> nodes;  // by device node
    // Like a real bus, each appearance takes the next free device number
    // after the last one given, round from 127 to 2, and a device plugged
    // in takes the lowest free port. Both stay held until the device's
    // sysfs entry is gone, and so do those reserved for other devices of
    // the testbed (a boot ROM's HID device).
    int lastDevnum = kFirstDevnum - 1;
    std::set<int> devnumsHeld;
    std::set<int> portsHeld;
    bool running = true;
    std::thread pump;

    // Open handles whose end is watched. umockdev does not always report a
    // client that was killed (SIGKILL) as vanished; the kernel releases
    // such a process's interface and URBs, so the bus must too, or the
    // next program finds the interface still claimed. A weak reference
    // tells when umockdev drops the handle; those go to `ended` under their
    // own lock (the notification may come while `mutex` is held) and are
    // dealt with under `mutex` before the next request and by the pump.
    std::set<UMockdevIoctlClient*> watched;  // under mutex
    std::mutex endedMutex;
    std::vector<UMockdevIoctlClient*> ended;
    bool closing = false;  // under endedMutex

    // --- readiness of a node's FIFO ----------------------------------------
    void signal(Node& n) {
        // A gone node stays ready for good: the host's poll wakes, and its next reap learns that
        // the device has left.
        const bool ready = !n.reapable.empty() || n.gone;
        // Acts only on a change, so the FIFO holds one byte at most.
        if (ready == n.readySignalled || n.fifo < 0) return;
        n.readySignalled = ready;
        char scratch[64];
        if (ready) {
            // The FIFO is non-blocking, so the read fails once it is empty and ends the loop.
            while (read(n.fifo, scratch, sizeof scratch) > 0) {
            }
        } else {
            const char one = 1;
            ssize_t ignored = write(n.fifo, &one, 1);
            (void)ignored;
        }
    }

    // Hands the URB over to the host's next reap, with 0 or a negative errno as its status. The
    // caller must already have taken it out of pendingIn, because the copy stored here takes over
    // the references.
    void complete(Node& n, Urb& u, int status, int actual) {
        u.urb()->status = status;
        u.urb()->actual_length = actual;
        n.reapable.push_back(u);
        signal(n);
    }

    // --- the module's side -------------------------------------------------
    void queue(Slot& s, Device::Result&& r) {
        // Replies are kept even when the same result closes the link: run() gives a restarting
        // module's last bytes time to reach the host.
        for (Device::Outgoing& o : r.out) s.outgoing.push_back(std::move(o));
        if (r.close) s.session = 0;  // the device dropped the link (restart)
    }

    // Moves replies whose time has come into inBytes. The sort is stable so that replies due
    // together keep the order the module gave them: with due times 30, 10, 10 and now at 20, the
    // two tens move in order and the 30 stays.
    void moveDue(Slot& s, Clock::time_point now) {
        std::stable_sort(
            s.outgoing.begin(), s.outgoing.end(),
            [](const Device::Outgoing& a, const Device::Outgoing& b) { return a.due < b.due; });
        size_t n = 0;
        for (; n < s.outgoing.size() && s.outgoing[n].due <= now; ++n)
            s.inBytes.insert(s.inBytes.end(), s.outgoing[n].wire.begin(), s.outgoing[n].wire.end());
        s.outgoing.erase(s.outgoing.begin(), s.outgoing.begin() + n);
    }

    // Pairs waiting bytes with waiting IN URBs, oldest first. A URB completes with whatever is
    // there, up to its length: 600 bytes against two URBs of 512 complete them with 512 and 88.
    // With no bytes the URBs stay pending, so an IN transfer never completes empty here.
    void feed(Slot& s) {
        if (!s.node) return;
        Node& n = *s.node;
        while (!n.pendingIn.empty() && !s.inBytes.empty()) {
            Urb u = n.pendingIn.front();
            n.pendingIn.pop_front();
            const size_t count = std::min(static_cast<size_t>(u.length), s.inBytes.size());
            std::copy(s.inBytes.begin(), s.inBytes.begin() + count, u.buffer->data);
            s.inBytes.erase(s.inBytes.begin(), s.inBytes.begin() + count);
            complete(n, u, 0, static_cast<int>(count));
        }
    }

    // Takes one OUT transfer. Packets need not line up with transfers, so the bytes are collected
    // in assembly and a packet's tail may come with the next URB.
    void bulkOut(Slot& s, Node& n, Urb& u) {
        // Recorded before the fault check, so stalled transfers are listed as well.
        s.counters.outTransfers.push_back(static_cast<size_t>(u.length));
        // A countdown: each stalled transfer uses up one, then traffic flows again.
        if (s.faults.stallOut) {
            --s.faults.stallOut;
            complete(n, u, -EPIPE, 0);
            return;
        }
        s.assembly.insert(s.assembly.end(), u.buffer->data, u.buffer->data + u.length);
        // The host's write succeeds here, whatever the module makes of the bytes.
        complete(n, u, 0, u.length);
        // Bare packets: address, length, data. A zero address or an
        // impossible length means the host is out of step: skip a byte.
        size_t at = 0;
        // For 00 05 02 AA BB the zero is skipped, then address 5 with length 2 takes AA BB, and at
        // ends at 5 with nothing left over. Advancing an index and erasing once after the loop
        // avoids shifting the buffer for every packet.
        while (s.assembly.size() - at >= 2) {
            const uint8_t address = s.assembly[at], length = s.assembly[at + 1];
            if (address == 0 || length > 28) {
                ++at;
                continue;
            }
            // The rest of this packet has not arrived; its start stays in assembly for the next
            // transfer.
            if (s.assembly.size() - at < 2u + length) break;
            SimPacket p;
            p.address = address;
            p.data.assign(s.assembly.begin() + at + 2, s.assembly.begin() + at + 2 + length);
            at += 2u + length;
            // Tested for every packet because queue() may end the session in mid-loop when the
            // module restarts; the packets after that are dropped.
            if (s.session && s.module) queue(s, s.module->receive(s.session, p));
        }
        s.assembly.erase(s.assembly.begin(), s.assembly.begin() + at);
        // Replies due at once go straight to IN URBs already waiting, without a detour through the
        // pump.
        moveDue(s, Clock::now());
        feed(s);
        // The pump must work out its sleep again, as a new reply may be due earlier than it
        // planned for.
        wake.notify_all();
    }

    void control(Slot& s, Node& n, Urb& u) {
        if (!u.buffer || u.length < 8) {
            complete(n, u, -EINVAL, 0);
            return;
        }
        const uint8_t* setup = u.buffer->data;
        const uint16_t value = setup[2] | setup[3] << 8;
        const uint16_t wanted = setup[6] | setup[7] << 8;
        if (!(setup[0] & 0x80)) {
            complete(n, u, 0, wanted);
            return;
        }
        std::vector<uint8_t> reply;
        if (setup[1] == 6) {  // GET_DESCRIPTOR
            const uint8_t type = value >> 8, index = value & 0xFF;
            if (type == 1)
                reply = sDeviceDescriptor(s.given.vendor, s.product);
            else if (type == 2)
                reply = sConfigDescriptor(s.given.protocolInterface);
            else if (type == 3 && index == 0) {
                ++s.counters.languageReads;
                reply = {4, 3, 0x09, 0x04};
            } else if (type == 3 && index == 1)
                reply = sStringDescriptor("Quorvane");
            else if (type == 3 && index == 2)
                reply = sStringDescriptor("Tessaroid module");
            else if (type == 3 && index == 3) {
                ++s.counters.serialReads;
                if (s.faults.serialReadFails)
                    --s.faults.serialReadFails;  // left empty: the request stalls
                else
                    reply = sStringDescriptor(s.serialText);
            }
        } else if (setup[1] == 0) {  // GET_STATUS
            reply = {0, 0};
        }
        if (reply.empty()) {
            complete(n, u, -EPIPE, 0);
            return;
        }
        const size_t count = std::min(
            {reply.size(), static_cast<size_t>(wanted), static_cast<size_t>(u.length - 8)});
        std::copy(reply.begin(), reply.begin() + count, u.buffer->data + 8);
        complete(n, u, 0, static_cast<int>(count));
    }

    // Answers a submission. The URB and its buffer are read from the
    // client before the lock is taken: each read waits on the client.
    bool submit(Node& n, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto done = [client](int err) {
            umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
            return TRUE;
        };
        GError* error = nullptr;
        Urb u;
        u.client = client;
        u.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!u.data) {
            g_clear_error(&error);
            return done(EFAULT);
        }
        g_object_ref(u.data);
        u.address = u.data->client_addr;
        u.type = u.urb()->type;
        u.endpoint = u.urb()->endpoint;
        u.length = u.urb()->buffer_length;
        if (u.length > 0) {
            u.buffer = umockdev_ioctl_data_resolve(u.data, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<gsize>(u.length), &error);
            if (!u.buffer) {
                g_clear_error(&error);
                u.release();
                return done(EFAULT);
            }
            g_object_ref(u.buffer);
        }
        int err = 0;
        bool queueIn = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Slot& s = slots[n.slot];
            if (n.gone) {
                err = ENODEV;
            } else if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
                control(s, n, u);
            } else if (u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == kEndpointOut && u.buffer) {
                bulkOut(s, n, u);
            } else if (u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == kEndpointIn && u.buffer) {
                if (s.faults.failIn) {
                    --s.faults.failIn;
                    complete(n, u, -EPROTO, 0);
                } else {
                    queueIn = true;
                }
            } else {
                err = EINVAL;
            }
        }
        if (err) u.release();
        done(err);
        if (!queueIn) return TRUE;
        // Queued once the submission is answered: from here on the pump
        // writes into the buffer, which the answer reads.
        std::lock_guard<std::mutex> lock(mutex);
        if (n.gone) {
            complete(n, u, -ESHUTDOWN, 0);
        } else {
            n.pendingIn.push_back(u);
            feed(slots[n.slot]);
        }
        return TRUE;
    }

    // Call with the lock held.
    int discard(Node& n, UMockdevIoctlData* arg) {
        // The argument is the URB's address itself: read it raw.
        unsigned long address = 0;
        std::memcpy(&address, arg->data,
                    std::min(sizeof address, static_cast<size_t>(arg->data_len)));
        // Only a URB still waiting can be cancelled. One that has finished gives EINVAL and is
        // reaped with its own result.
        for (auto it = n.pendingIn.begin(); it != n.pendingIn.end(); ++it) {
            if (it->address != address) continue;
            // Copied out before the erase, which invalidates the iterator. A cancelled URB still
            // has to be reaped, so it goes through complete() with ENOENT as its status.
            Urb u = *it;
            n.pendingIn.erase(it);
            complete(n, u, -ENOENT, 0);
            return 0;
        }
        return EINVAL;
    }

    bool reap(Node& n, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        Urb u;
        int none = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Each open handle reaps only its own URBs; handing one to
            // another handle would give the host a transfer it does not own.
            auto mine = std::find_if(n.reapable.begin(), n.reapable.end(),
                                     [client](const Urb& r) { return r.client == client; });
            if (mine == n.reapable.end()) {
                none = n.gone ? ENODEV : EAGAIN;
            } else {
                // Taken off the list as the kernel does: a URB whose pointer
                // cannot be handed back is lost with the error.
                u = *mine;
                n.reapable.erase(mine);
                signal(n);
            }
        }
        if (none) {
            umockdev_ioctl_client_complete(client, -1, none);
            return true;
        }
        // The argument points at the host's URB pointer.
        GError* error = nullptr;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (!slot) {
            g_clear_error(&error);
            u.release();
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u.data);
        umockdev_ioctl_client_complete(client, 0, 0);
        u.release();
        return true;
    }

    // The object is on its way out, so its pointer serves only as an identity and must not be used
    // as a live client. Only endedMutex is taken, because this thread may already hold `mutex`.
    static void sHandleEnded(gpointer self, GObject* gone) {
        auto* impl = static_cast<Impl*>(self);
        {
            std::lock_guard<std::mutex> lock(impl->endedMutex);
            if (impl->closing) return;
            impl->ended.push_back(reinterpret_cast<UMockdevIoctlClient*>(gone));
        }
        impl->wake.notify_all();
    }

    void watch(UMockdevIoctlClient* client) {
        // One weak reference per handle: a second would report the end twice, and the destructor
        // takes back only one.
        if (!watched.insert(client).second) return;
        g_object_weak_ref(G_OBJECT(client), sHandleEnded, this);
    }

    // Call with `mutex` held.
    void releaseEnded() {
        std::vector<UMockdevIoctlClient*> gone;
        {
            std::lock_guard<std::mutex> lock(endedMutex);
            // Emptied by a swap, so a notification arriving during the clean-up below finds
            // endedMutex free.
            gone.swap(ended);
        }
        for (UMockdevIoctlClient* client : gone) {
            // Forgotten first, so that a later handle at the same address is watched afresh.
            watched.erase(client);
            vanishedLocked(client);
        }
    }

    // Grants the interface to one handle at a time; the holder may claim again. The first claim
    // opens the link to the module, which then stays until the claim is released, the device
    // leaves or the module closes it.
    int claim(Node& n, UMockdevIoctlClient* client) {
        Slot& s = slots[n.slot];
        if (n.gone) return ENODEV;
        // Done before the busy check, so a handle that is refused is watched as well.
        watch(client);
        if (s.faults.claimedElsewhere || (n.claimant && n.claimant != client)) return EBUSY;
        n.claimant = client;
        ++s.counters.claims;
        if (s.module && !s.session) s.session = s.module->open("usb");
        wake.notify_all();
        return 0;
    }

    void releaseClaim(Node& n, UMockdevIoctlClient* client) {
        if (n.claimant != client) return;
        n.claimant = nullptr;
        Slot& s = slots[n.slot];
        // A late release on an old node must not close the session of the node that has since
        // taken its place in the slot.
        if (s.session && s.node.get() == &n) {
            s.module->close(s.session, "interface released");
            s.session = 0;
            // Bytes left from this session would otherwise be taken for the start of the next
            // one's traffic.
            s.assembly.clear();
            s.inBytes.clear();
            s.outgoing.clear();
        }
    }

    bool handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::shared_ptr<Node> keep;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A new handle may have the address of one that just ended: what
            // the old one left must go before the new one's first request.
            releaseEnded();
            const char* devnode = umockdev_ioctl_client_get_devnode(client);
            auto found = nodes.find(devnode ? devnode : "");
            if (found == nodes.end()) return FALSE;
            keep = found->second;
            UsbCounters& counted = slots[keep->slot].counters;
            ++counted.requests;
            if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) ++counted.reaps;
        }
        Node& n = *keep;
        // The client's memory is read and written without the lock held:
        // each access waits on the client, and other devices go on meanwhile.
        auto done = [client](int err) {
            umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
            return TRUE;
        };
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                GError* error = nullptr;
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
                if (!d) {
                    g_clear_error(&error);
                    return done(EFAULT);
                }
                *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                bool gone;
                {
                    // libusb asks for them once as it opens the node.
                    std::lock_guard<std::mutex> lock(mutex);
                    ++slots[n.slot].counters.opens;
                    gone = n.gone;
                }
                return done(gone ? ENODEV : 0);
            }
            case USBDEVFS_SUBMITURB:
                return submit(n, client, arg);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return reap(n, client, arg);
            default:
                break;
        }
        int err;
        {
            std::lock_guard<std::mutex> lock(mutex);
            switch (request) {
                case USBDEVFS_GETDRIVER:
                    err = ENODATA;
                    break;
                case USBDEVFS_CLAIMINTERFACE:
                case USBDEVFS_DISCONNECT_CLAIM:
                    err = claim(n, client);
                    break;
                case USBDEVFS_RELEASEINTERFACE:
                    releaseClaim(n, client);
                    err = n.gone ? ENODEV : 0;
                    break;
                case USBDEVFS_CLEAR_HALT:
                    err = n.gone ? ENODEV : slots[n.slot].faults.clearHaltFails ? EIO : 0;
                    break;
                case USBDEVFS_IOCTL:
                case USBDEVFS_SETINTERFACE:
                case USBDEVFS_RESETEP:
                case USBDEVFS_RESET:
                    err = n.gone ? ENODEV : 0;
                    break;
                case USBDEVFS_DISCARDURB:
                    err = discard(n, arg);
                    break;
                default:
                    err = ENOTTY;
                    break;
            }
        }
        return done(err);
    }

    void vanished(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mutex);
        vanishedLocked(client);
    }

    // Does what the kernel does when a handle closes: gives up its claims and frees its URBs. It
    // visits gone nodes as well, since a handle may still have finished URBs there.
    void vanishedLocked(UMockdevIoctlClient* client) {
        for (auto& entry : nodes) {
            Node& n = *entry.second;
            releaseClaim(n, client);
            for (std::deque<Urb>* q : {&n.pendingIn, &n.reapable}) {
                for (auto it = q->begin(); it != q->end();) {
                    if (it->client != client) {
                        ++it;
                        continue;
                    }
                    it->release();
                    it = q->erase(it);
                }
            }
            // The node may have lost its last finished URB.
            signal(n);
        }
    }

    // --- plugging -----------------------------------------------------------
    // What leaving the bus frees once its sysfs entry is removed.
    struct Removal {
        std::string syspath;
        int devnum = 0;
        int port = 0;
    };

    // Call with the lock held; 0 when all are taken.
    int takeDevnumLocked() {
        const int count = kLastDevnum - kFirstDevnum + 1;
        for (int step = 1; step <= count; ++step) {
            const int candidate = (lastDevnum - kFirstDevnum + step) % count + kFirstDevnum;
            if (!devnumsHeld.insert(candidate).second) continue;
            lastDevnum = candidate;
            return candidate;
        }
        return 0;
    }

    int takePortLocked() {
        int port = 1;
        while (portsHeld.count(port)) ++port;
        portsHeld.insert(port);
        return port;
    }

    // Called without the lock: testbed calls talk to umockdev's own thread.
    bool appear(int index, std::string* error) {
        std::string syspath, devnode, text;
        std::shared_ptr<Node> stale;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Slot& s = slots[index];
            if (s.node) return true;
            if (s.module) {
                const ModuleStatus st = s.module->status(s.module->address());
                uint8_t model = 0;
                s.module->withModule(s.module->address(), [&](SimModule& m) { model = m.model(); });
                s.product = s.given.product ? s.given.product : model;
                char serial[16];
                std::snprintf(serial, sizeof serial, "%08X", st.serial);
                s.serialText = s.given.serialText.empty() ? serial : s.given.serialText;
                s.restartsSeen = s.module->restarts();
            } else {
                s.product = s.given.product;
                s.serialText = s.given.serialText;
            }
            const int devnum = takeDevnumLocked();
            if (devnum == 0) {
                if (error) *error = "no free device number: the bus has 126 devices";
                return false;
            }
            if (s.port == 0) s.port = takePortLocked();
            s.devnum = devnum;
            char buf[512];
            std::snprintf(buf, sizeof buf, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d",
                          kBusNumber, kBusNumber, s.port);
            syspath = buf;
            std::snprintf(buf, sizeof buf, "bus/usb/%03d/%03d", kBusNumber, devnum);
            devnode = std::string("/dev/") + buf;
            std::vector<uint8_t> descriptors = sDeviceDescriptor(s.given.vendor, s.product);
            const std::vector<uint8_t> config = sConfigDescriptor(s.given.protocolInterface);
            descriptors.insert(descriptors.end(), config.begin(), config.end());
            char head[1024];
            std::snprintf(
                head, sizeof head,
                "P: %s\nN: %s\n"
                "E: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                "E: PRODUCT=%x/%x/100\nE: TYPE=0/0/0\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
                "E: MAJOR=189\nE: MINOR=%d\nE: SUBSYSTEM=usb\n"
                "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=0100\n"
                "A: busnum=%d\nA: devnum=%d\nA: dev=189:%d\nA: speed=480\n"
                "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces= 1\n"
                "A: bDeviceClass=00\nA: bMaxPacketSize0=64\n"
                "A: manufacturer=Quorvane\nA: product=Tessaroid module\nA: serial=%s\n"
                "H: descriptors=%s\n",
                syspath.c_str(), buf, devnode.c_str(), s.given.vendor, s.product, kBusNumber,
                devnum, devnum - 1, s.given.vendor, s.product, kBusNumber, devnum, devnum - 1,
                s.serialText.c_str(), sHex(descriptors).c_str());
            text = head;
            // The number came round: what its last appearance left goes.
            auto old = nodes.find(devnode);
            if (old != nodes.end()) {
                stale = old->second;
                nodes.erase(old);
            }
        }
        if (stale) forget(*stale);
        GError* gerror = nullptr;
        // The handler is there before the device: a program that sees the
        // device appear (a walk or a hot-plug event) may open its node at
        // once, and the preload must find the node's ioctl socket then.
        auto server = std::make_unique<NodeServer>(handler, root, devnode, UsbBus::kNodeThreadName);
        bool added;
        {
            UeventDelivery delivery;  // the "add" uevent
            added = umockdev_testbed_add_from_string(testbed, text.c_str(), &gerror);
        }
        if (!added) {
            if (error) *error = std::string("testbed: ") + (gerror ? gerror->message : "?");
            g_clear_error(&gerror);
            return false;
        }
        // A regular file would always poll ready, and the host would spin on
        // reaping: a FIFO with one byte in it is writable only when drained.
        auto n = std::make_shared<Node>();
        n->server = std::move(server);
        n->slot = index;
        n->devnode = devnode;
        n->syspath = "/sys" + syspath;  // the testbed names devices by their /sys path
        // Renamed over the node, so that the node is never missing while a
        // program may be opening it.
        const std::string file = root + devnode;
        const std::string fresh = file + ".fifo";
        unlink(fresh.c_str());
        if (mkfifo(fresh.c_str(), 0666) != 0 ||
            (n->fifo = open(fresh.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
            rename(fresh.c_str(), file.c_str()) != 0) {
            if (error) *error = "fifo " + file + ": " + std::strerror(errno);
            return false;
        }
        fcntl(n->fifo, F_SETPIPE_SZ, 4096);
        n->readySignalled = true;
        signal(*n);
        {
            std::lock_guard<std::mutex> lock(mutex);
            nodes[devnode] = n;
        }
        std::lock_guard<std::mutex> lock(mutex);
        Slot& s = slots[index];
        s.node = n;
        s.replugAt = Clock::time_point::max();
        s.vanishAt = Clock::time_point::max();
        ++s.counters.plugs;
        return true;
    }

    // An earlier appearance whose device number is given again: its
    // handles are long closed, its node goes. Called without the lock.
    void forget(Node& n) {
        n.server.reset();
        std::lock_guard<std::mutex> lock(mutex);
        for (std::deque<Urb>* q : {&n.pendingIn, &n.reapable})
            for (Urb& u : *q) u.release();
        n.pendingIn.clear();
        n.reapable.clear();
        if (n.fifo >= 0) close(n.fifo);
        n.fifo = -1;
    }

    // Takes the slot's node off the bus; call with the lock held. A device
    // that restarts keeps its port. Returns what to remove and free once
    // the lock is dropped (finishRemoval).
    Removal goneLocked(Slot& s, const char* reason, bool keepPort) {
        Removal r;
        if (!keepPort) {
            r.port = s.port;
            s.port = 0;
        }
        std::shared_ptr<Node> n = s.node;
        if (!n) return r;
        r.devnum = s.devnum;
        s.devnum = 0;
        s.node.reset();
        n->gone = true;
        if (s.session && s.module) s.module->close(s.session, reason);
        s.session = 0;
        s.assembly.clear();
        s.inBytes.clear();
        s.outgoing.clear();
        while (!n->pendingIn.empty()) {
            Urb u = n->pendingIn.front();
            n->pendingIn.pop_front();
            complete(*n, u, -ESHUTDOWN, 0);
        }
        signal(*n);
        r.syspath = n->syspath;
        return r;
    }

    // Called without the lock.
    void finishRemoval(const Removal& r) {
        if (!r.syspath.empty()) {
            UeventDelivery delivery;
            umockdev_testbed_uevent(testbed, r.syspath.c_str(), "remove");
            umockdev_testbed_remove_device(testbed, r.syspath.c_str());
        }
        std::lock_guard<std::mutex> lock(mutex);
        devnumsHeld.erase(r.devnum);
        portsHeld.erase(r.port);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (running) {
            releaseEnded();
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + kIdleWake;
            std::vector<Removal> removals;
            std::vector<int> returns;
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.node && s.module && s.module->restarts() != s.restartsSeen) {
                    if (s.vanishAt == Clock::time_point::max()) s.vanishAt = now + kVanishGrace;
                    moveDue(s, now);
                    feed(s);
                    if (s.inBytes.empty() || now >= s.vanishAt) {
                        removals.push_back(goneLocked(s, "device restarting", true));
                        s.replugAt = std::max(now, s.module->offlineUntil());
                    } else {
                        next = std::min(next, s.vanishAt);
                    }
                }
                if (!s.node && s.replugAt != Clock::time_point::max()) {
                    if (now >= s.replugAt)
                        returns.push_back(static_cast<int>(i));
                    else
                        next = std::min(next, s.replugAt);
                }
                if (s.node && s.session && s.module) {
                    queue(s, s.module->tick(s.session, now));
                    if (s.session) next = std::min(next, s.module->nextDue(s.session));
                }
                moveDue(s, now);
                feed(s);
                for (const Device::Outgoing& o : s.outgoing) next = std::min(next, o.due);
            }
            if (!removals.empty() || !returns.empty()) {
                lock.unlock();
                for (const Removal& r : removals) finishRemoval(r);
                for (int i : returns) {
                    std::string error;
                    if (!appear(i, &error)) std::fprintf(stderr, "usb bus: %s\n", error.c_str());
                }
                lock.lock();
                continue;
            }
            wake.wait_until(lock, std::max(next, now + Millis(1)));
        }
    }
};

namespace {

gboolean sHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbBus::Impl*>(self)->handle(client);
}

void sClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UsbBus::Impl*>(self)->vanished(client);
}

}  // namespace

bool UsbBus::available(std::string* why) {
    // The testbed sets UMOCKDEV_DIR itself; what matters is the preload.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "umockdev-preload")) return true;
    if (why) *why = "not running under umockdev's preload (run it through umockdev-wrapper)";
    return false;
}

namespace {

// Programs started from here on (the product under test) take turns at
// opening and closing, in front of umockdev's own wrappers: see
// umockdev_open_lock.cpp. Done once, before they are started. Not in a
// ThreadSanitizer build: under that runtime a fleet run of the product with
// the turns hung (a device thread never came back from its open), so there
// the product runs without them, as it did before.
void sPreloadOpenLock() {
#if defined(__SANITIZE_THREAD__)
    return;
#endif
    static const bool done = [] {
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string lock = USBSIM_OPEN_LOCK;
        if (preload && std::strstr(preload, lock.c_str())) return true;
        const std::string value = preload && *preload ? lock + ":" + preload : lock;
        setenv("LD_PRELOAD", value.c_str(), 1);
        return true;
    }();
    (void)done;
}

}  // namespace

UsbBus::UsbBus() : impl_(new Impl) {
    sPreloadOpenLock();
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    impl_->handler = umockdev_ioctl_base_new();
    g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(sHandleIoctl), impl_.get());
    g_signal_connect(impl_->handler, "client-vanished", G_CALLBACK(sClientVanished), impl_.get());
    impl_->pump = std::thread([this] { impl_->run(); });
}

UsbBus::~UsbBus() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->running = false;
    }
    impl_->wake.notify_all();
    impl_->pump.join();
    std::vector<Impl::Removal> removals;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (Slot& s : impl_->slots) removals.push_back(impl_->goneLocked(s, "bus stopped", false));
    }
    // No request is answered from here on; the servers' handlers take the
    // lock, so they end without it.
    for (auto& entry : impl_->nodes) entry.second->server.reset();
    {
        // Handles still open keep their weak references: take them back
        // before this bus goes.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        std::lock_guard<std::mutex> ended(impl_->endedMutex);
        impl_->closing = true;
        for (UMockdevIoctlClient* client : impl_->watched)
            if (std::find(impl_->ended.begin(), impl_->ended.end(), client) == impl_->ended.end())
                g_object_weak_unref(G_OBJECT(client), Impl::sHandleEnded, impl_.get());
        impl_->watched.clear();
    }
    g_object_unref(impl_->handler);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& entry : impl_->nodes) {
            for (Urb& u : entry.second->pendingIn) u.release();
            for (Urb& u : entry.second->reapable) u.release();
            if (entry.second->fifo >= 0) close(entry.second->fifo);
        }
        impl_->nodes.clear();
    }
    g_object_unref(impl_->testbed);
}

// Returns the new slot's index, or -1 when the device cannot appear. Slots are not removed, not
// even after a failure, so indexes already handed out stay valid. The module is not owned and must
// outlive the bus, whose destructor may still close its session.
int UsbBus::add(Device* module, const UsbIdentity& identity, std::string* error) {
    int index;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        index = static_cast<int>(impl_->slots.size());
        Slot s;
        s.module = module;
        s.given = identity;
        impl_->slots.push_back(std::move(s));
    }
    if (!impl_->appear(index, error)) return -1;
    impl_->wake.notify_all();
    return index;
}

void UsbBus::unplug(int slot) {
    Impl::Removal removal;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (slot < 0 || static_cast<size_t>(slot) >= impl_->slots.size()) return;
        Slot& s = impl_->slots[slot];
        removal = impl_->goneLocked(s, "unplugged", false);
        s.replugAt = Clock::time_point::max();
    }
    impl_->finishRemoval(removal);
}

bool UsbBus::plug(int slot, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (slot < 0 || static_cast<size_t>(slot) >= impl_->slots.size()) return false;
    }
    const bool ok = impl_->appear(slot, error);
    impl_->wake.notify_all();
    return ok;
}

// Also false while a restarting module is off the bus, and for an index out of range.
bool UsbBus::present(int slot) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return slot >= 0 && static_cast<size_t>(slot) < impl_->slots.size() && impl_->slots[slot].node;
}

void UsbBus::setFaults(int slot, const UsbFaults& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= impl_->slots.size()) return;
    Slot& s = impl_->slots[slot];
    s.faults = faults;
    // IN transfers the host queued beforehand are the next to fail.
    while (s.node && s.faults.failIn && !s.node->pendingIn.empty()) {
        Urb u = s.node->pendingIn.front();
        s.node->pendingIn.pop_front();
        --s.faults.failIn;
        impl_->complete(*s.node, u, -EPROTO, 0);
    }
}

bool UsbBus::reserve(Place* place, std::string* error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const int devnum = impl_->takeDevnumLocked();
    if (devnum == 0) {
        if (error) *error = "no free device number: the bus has 126 devices";
        return false;
    }
    place->devnum = devnum;
    place->port = impl_->takePortLocked();
    return true;
}

// A copy taken under the lock. The counts run on across replugs, and an unknown slot gives empty
// counters.
UsbCounters UsbBus::counters(int slot) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= impl_->slots.size()) return {};
    return impl_->slots[slot].counters;
}

// Changes with every appearance, so ask again after a restart or replug; empty while the device is
// away.
std::string UsbBus::devnode(int slot) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (slot < 0 || static_cast<size_t>(slot) >= impl_->slots.size() || !impl_->slots[slot].node)
        return "";
    return impl_->slots[slot].node->devnode;
}

// Needs no lock, as the constructor sets it and nothing changes it later.
std::string UsbBus::root() const {
    return impl_->root;
}

UMockdevTestbed* UsbBus::testbed() const {
    return impl_->testbed;
}

}  // namespace tsim
