// The USB stream and device layer against simulated modules on an emulated
// USB bus (umockdev). Runs under umockdev's preload; skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UeventDelivery.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "emulated_usb.h"
#include "tests_support.h"
#include "tsusb_driver.h"
#include "unix_streamusb.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kEcho = 23;
constexpr uint8_t kUpgrade = 95;

// Reads exactly n bytes, waiting while the stream has nothing yet; stops at
// the deadline or at a failure (left in *err).
Bytes readBytes(aStream* s, size_t n, uint32_t deadlineMs = 3000, aErr* err = nullptr) {
    Bytes out;
    const uint32_t start = aTime_GetMSTicks();
    aErr last = aErrNone;
    for (uint32_t spent = 0; out.size() < n && spent < deadlineMs;
         spent = aTime_GetMSTicks() - start) {
        uint8_t b;
        last = aStream_Read(s, &b, 1);
        if (last == aErrNone)
            out.push_back(b);
        else if (last == aErrNotReady)
            aStream_Await(s, deadlineMs - spent);
        else
            break;
    }
    if (err) *err = last;
    return out;
}

// One packet out, one packet back: {address, data...} of the reply.
Bytes ask(aStream* s, uint8_t address, const Bytes& data) {
    // On the wire a packet is address, length, data, and the one-byte length limits data to 255
    // bytes. A call with 0xAD and no data sends AD 00; the reply 02 00 comes back as {02}, without
    // its length.
    Bytes wire{address, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    if (aStream_Write(s, wire.data(), wire.size()) != aErrNone) return {};
    Bytes head = readBytes(s, 2);
    if (head.size() != 2) return {};
    Bytes body = readBytes(s, head[1]);
    body.insert(body.begin(), head[0]);
    return body;
}

// Polls aStream_CreateUSB until it finds the module (the bus re-enumerates
// asynchronously); the last result is returned.
aErr openWithin(uint32_t serial, aStream** s, uint32_t deadlineMs) {
    // Only aErrNotFound is tried again; success, busy or any other result ends the loop at once.
    // On success the caller owns the raw stream and has to hand it to a Stream or destroy it.
    const uint32_t start = aTime_GetMSTicks();
    aErr err;
    while ((err = aStream_CreateUSB(serial, s)) == aErrNotFound &&
           aTime_GetMSTicks() - start < deadlineMs)
        aTime_MSSleep(20);
    return err;
}

struct StreamCloser {
    void operator()(aStream* s) const { aStream_Destroy(&s); }
};
using Stream = std::unique_ptr<aStream, StreamCloser>;

// A failed open is recorded and gives an empty Stream, so callers check with ASSERT_TRUE before
// using it.
Stream openStream(uint32_t serial) {
    aStream* s = nullptr;
    const aErr err = aStream_CreateUSB(serial, &s);
    EXPECT_EQ(err, aErrNone) << aError_GetErrorText(err);
    return Stream(s);
}

class UsbEmulated : public usbtest::EmulatedUsb {
   protected:
    static tsim::DeviceConfig config(uint32_t serial, uint8_t address = 2) {
        tsim::DeviceConfig c = usbtest::quietModule(serial);
        c.module.address = address;
        c.restartDelay = tsim::Millis(50);
        return c;
    }
};

// The bus's uevents reach a listener that leaves at that moment as the
// kernel's do: umockdev aborted the process hosting the bus when a
// listener's socket went away before its connect or its send (a program on
// the bus that ended while a device came or went). Other sends keep their
// error.
TEST(UeventDelivery, AListenerThatLeftDoesNotFailTheBussUevents) {
    testing_support::TempDir dir;
    int listeners = 0;
    // As umockdev sends one uevent: a socket connected to the listener's,
    // one send; the listener closes in between. -1 with errno, or the
    // count sent.
    // `before`: the listener is gone before the connect (its socket file
    // removed), else between the connect and the send.
    auto sendToOneThatLeft = [&](bool before) -> std::pair<ssize_t, int> {
        const std::string path = dir.file("event" + std::to_string(listeners++));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
        if (listener < 0 || sender < 0 || bind(listener, at, sizeof(address)) != 0)
            return {-2, errno};
        if (before) {
            close(listener);
            unlink(path.c_str());
        }
        if (connect(sender, at, sizeof(address)) != 0) {
            const int error = errno;
            close(sender);
            return {-3, error};
        }
        if (!before) close(listener);
        char event[] = "remove@/devices/usb1/1-1";
        iovec part{event, sizeof(event)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        errno = 0;
        const ssize_t sent = sendmsg(sender, &message, 0);
        const int error = errno;
        close(sender);
        return {sent, sent < 0 ? error : 0};
    };
    const std::pair<ssize_t, int> refused{-1, ECONNREFUSED}, missing{-3, ENOENT};
    const std::pair<ssize_t, int> delivered{25, 0};
    EXPECT_EQ(sendToOneThatLeft(false), refused) << "outside the bus's uevents";
    EXPECT_EQ(sendToOneThatLeft(true), missing) << "outside the bus's uevents";
    {
        tsim::UeventDelivery delivery;
        EXPECT_EQ(sendToOneThatLeft(false), delivered);
        EXPECT_EQ(sendToOneThatLeft(true), delivered);
    }
    EXPECT_EQ(sendToOneThatLeft(false), refused);
    EXPECT_EQ(sendToOneThatLeft(true), missing);
}

TEST_F(UsbEmulated, OpensOnlyFamilyMembersByTheirExactSerialText) {
    struct Case {
        const char* what;
        tsim::UsbIdentity identity;
        uint32_t asked;
        aErr expected;
    };
    // asked is a number, but the match is on text of eight upper-case digits: 0x12AB finds
    // "000012AB" while 0x12CD does not find "12CD". Product ID 0x7FFF is accepted and 0x8001 is
    // not. A family member without the protocol interface is found and then refused, hence
    // aErrConfiguration and not aErrNotFound.
    const Case cases[] = {
        {"leading zeros written out", {0x24FF, 13, "000012AB", true}, 0x12AB, aErrNone},
        {"leading zeros missing", {0x24FF, 13, "12CD", true}, 0x12CD, aErrNotFound},
        {"product ID with bit 15 set", {0x24FF, 0x8001, "0000BEEF", true}, 0xBEEF, aErrNotFound},
        {"highest family product ID", {0x24FF, 0x7FFF, "0000BEF0", true}, 0xBEF0, aErrNone},
        {"other vendor", {0x1234, 13, "0000CAFE", true}, 0xCAFE, aErrNotFound},
        {"lower-case digits", {0x24FF, 13, "0000abcd", true}, 0xABCD, aErrNotFound},
        {"no protocol interface", {0x24FF, 13, "0000F00D", false}, 0xF00D, aErrConfiguration},
    };
    // All seven are on the bus before the first lookup, so each lookup has to pick its device
    // among the others. The module configurations share serial number 1, so only the USB identity
    // can tell them apart.
    for (const Case& c : cases) plug(config(0x1), c.identity);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aStream* s = nullptr;
        EXPECT_EQ(aStream_CreateUSB(c.asked, &s), c.expected);
        EXPECT_EQ(s != nullptr, c.expected == aErrNone);
        if (s) {
            EXPECT_EQ(ask(s, 0xAD, {}), (Bytes{0x02})) << "sync not answered";
            EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        }
    }
}

TEST_F(UsbEmulated, PacketsRoundTripAndEachModuleAnswersItsOwnStream) {
    plug(config(kSerial, 2));
    plug(config(0x0BADCAFE, 6));
    Stream a = openStream(kSerial);
    Stream b = openStream(0x0BADCAFE);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ask(a.get(), 0xAD, {}), (Bytes{0x02}));
    EXPECT_EQ(ask(b.get(), 0xAD, {}), (Bytes{0x06}));
    // Echo packets of every length a request can have.
    for (uint8_t n = 1; n <= 28; ++n) {
        // n counts the echo byte. The filler depends on n, so bytes left over from another length
        // would not match: n = 3 sends 22 and 23 after the echo byte. The highest value, 28 * 7 +
        // 27 = 223, still fits a byte.
        Bytes payload{kEcho};
        for (uint8_t i = 1; i < n; ++i) payload.push_back(static_cast<uint8_t>(n * 7 + i));
        Bytes want{0x02};
        want.insert(want.end(), payload.begin(), payload.end());
        ASSERT_EQ(ask(a.get(), 2, payload), want) << "length " << int(n);
    }
    EXPECT_EQ(ask(b.get(), 6, {kEcho, 1, 2, 3}), (Bytes{0x06, kEcho, 1, 2, 3}));
}

TEST_F(UsbEmulated, OneThreadReadsWhileAnotherWrites) {
    plug(config(kSerial));
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    constexpr int kRequests = 200;
    Bytes got;
    // 200 replies of five bytes each, with ten seconds for all of them. got belongs to the reader
    // until join() returns, so nothing else may touch it before.
    std::thread reader([&] { got = readBytes(s.get(), 5 * kRequests, 10000); });
    for (int i = 0; i < kRequests; ++i) {
        // Request number i carries i and its complement, for example 05 FA, so a lost, doubled or
        // swapped reply shows at its position.
        const uint8_t echo[] = {0x02, 0x03, kEcho, static_cast<uint8_t>(i),
                                static_cast<uint8_t>(~i)};
        ASSERT_EQ(aStream_Write(s.get(), echo, sizeof echo), aErrNone) << i;
    }
    reader.join();
    ASSERT_EQ(got.size(), 5u * kRequests);
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(Bytes(got.begin() + 5 * i, got.begin() + 5 * i + 5),
                  (Bytes{0x02, 0x03, kEcho, static_cast<uint8_t>(i), static_cast<uint8_t>(~i)}))
            << "reply " << i;
}

TEST_F(UsbEmulated, WritesGoOutInEndpointChunksNeverOfExactly512Bytes) {
    const int slot = plug(config(kSerial));
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    struct Case {
        size_t length;
        std::vector<size_t> chunks;
    };
    // Chunks hold up to 511 bytes: 1024 is sent as 511 + 511 + 2 and 512 as 511 + 1. The odd chunk
    // size cuts a two-byte request between AD and 00, so the module must join the halves again.
    const Case cases[] = {
        {512, {511, 1}}, {1024, {511, 511, 2}}, {1026, {511, 511, 4}}, {100, {100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Back-to-back sync requests, each answered by an empty packet.
        Bytes wire;
        while (wire.size() < c.length) wire.insert(wire.end(), {0xAD, 0x00});
        // The list of transfers grows over the whole test; only the entries behind this mark
        // belong to the current write.
        const size_t before = bus->counters(slot).outTransfers.size();
        ASSERT_EQ(aStream_Write(s.get(), wire.data(), wire.size()), aErrNone);
        const std::vector<size_t> all = bus->counters(slot).outTransfers;
        EXPECT_EQ(std::vector<size_t>(all.begin() + before, all.end()), c.chunks);
        Bytes replies = readBytes(s.get(), c.length);
        ASSERT_EQ(replies.size(), c.length) << "the module lost bytes of a split write";
        for (size_t i = 0; i < replies.size(); i += 2) ASSERT_EQ(replies[i], 0x02);
    }
}

// The chunks of one write are in flight together. When the first stalls
// while those behind it get through, sending it again would put its bytes
// after theirs: the write fails instead, and nothing is sent twice.
TEST_F(UsbEmulated, ChunkThatFellShortBehindDeliveredOnesIsNotSentAgain) {
    const int slot = plug(config(kSerial));
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    Bytes wire;
    while (wire.size() < 1024) wire.insert(wire.end(), {0xAD, 0x00});
    bus->setFaults(slot, {false, 1, false, 0});
    const size_t before = bus->counters(slot).outTransfers.size();
    EXPECT_EQ(aStream_Write(s.get(), wire.data(), wire.size()), aErrWrite);
    const std::vector<size_t> all = bus->counters(slot).outTransfers;
    EXPECT_EQ(std::vector<size_t>(all.begin() + before, all.end()),
              (std::vector<size_t>{511, 511, 2}))
        << "the stalled chunk went out again after the others";
}

TEST_F(UsbEmulated, ErrorToleranceHidesFourFailuresAndFailsTheDeviceOnTheFifth) {
    const int slot = plug(config(kSerial));
    const uint8_t sync[] = {0xAD, 0x00};
    {
        // Writes: a stall whose halt cannot be cleared is an I/O failure,
        // even though the retried chunk gets through.
        Stream s = openStream(kSerial);
        ASSERT_TRUE(s);
        tsusb_device* d = aStreamUSB_GetDevice(s.get());
        auto stalledWrite = [&] {
            bus->setFaults(slot, {false, 1, true, 0});
            return aStream_Write(s.get(), sync, 2);
        };
        for (int i = 0; i < 3; ++i) EXPECT_EQ(stalledWrite(), aErrNone) << i;
        EXPECT_EQ(readBytes(s.get(), 6), (Bytes{2, 0, 2, 0, 2, 0}))
            << "each retried chunk arrived once";
        // The good reads in between started the count again.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(stalledWrite(), aErrNone) << i;
        EXPECT_EQ(tsusb_get_state(d), kTsusbReady);
        EXPECT_EQ(stalledWrite(), aErrIO);
        EXPECT_EQ(tsusb_get_state(d), kTsusbFailed);
        // The device stays failed, faults or not, for writes and reads.
        bus->setFaults(slot, {});
        for (int i = 0; i < 6; ++i) EXPECT_EQ(aStream_Write(s.get(), sync, 2), aErrIO) << i;
        uint8_t b;
        EXPECT_EQ(aStream_Read(s.get(), &b, 1), aErrIO);
    }
    {
        // Reads: transfers that end in a protocol error.
        Stream s = openStream(kSerial);
        ASSERT_TRUE(s);
        bus->setFaults(slot, {false, 0, false, 5});
        uint8_t b;
        // Each read after a wait finds the next failed transfer.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(aStream_Await(s.get(), 3000), aErrNone) << i;
            EXPECT_EQ(aStream_Read(s.get(), &b, 1), aErrNotReady) << i;
        }
        EXPECT_EQ(aStream_Await(s.get(), 3000), aErrNone);
        EXPECT_EQ(aStream_Read(s.get(), &b, 1), aErrIO);
        EXPECT_EQ(tsusb_get_state(aStreamUSB_GetDevice(s.get())), kTsusbFailed);
    }
    // Reopening starts afresh.
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    EXPECT_EQ(ask(s.get(), 0xAD, {}), (Bytes{0x02}));
}

TEST_F(UsbEmulated, ClaimedInterfaceReportsBusy) {
    const int slot = plug(config(kSerial));
    bus->setFaults(slot, {true, 0, false, 0});
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &s), aErrBusy);
    EXPECT_EQ(s, nullptr);
    bus->setFaults(slot, {});
    Stream first = openStream(kSerial);
    ASSERT_TRUE(first);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &s), aErrBusy)
        << "a second claim while the first holds it";
    first.reset();
    Stream again = openStream(kSerial);
    EXPECT_TRUE(again) << "the released interface can be claimed again";
}

TEST_F(UsbEmulated, VanishedDeviceFailsReadsAndWritesAndIsFoundWhenItComesBack) {
    const int slot = plug(config(kSerial));
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    ASSERT_EQ(ask(s.get(), 0xAD, {}), (Bytes{0x02}));
    bus->unplug(slot);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(s.get(), sync, 2), aErrWrite);
    aErr err = aErrNone;
    EXPECT_TRUE(readBytes(s.get(), 1, 3000, &err).empty());
    EXPECT_EQ(err, aErrIO);
    EXPECT_EQ(tsusb_get_state(aStreamUSB_GetDevice(s.get())), kTsusbFailed);
    s.reset();

    aStream* raw = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &raw), aErrNotFound);
    std::string error;
    ASSERT_TRUE(bus->plug(slot, &error)) << error;
    // The device reappears some time after plug() returns, so the open is polled. raw goes into a
    // Stream right after the assertion, which then owns it.
    ASSERT_EQ(openWithin(kSerial, &raw, 3000), aErrNone);
    Stream back(raw);
    EXPECT_EQ(ask(back.get(), 0xAD, {}), (Bytes{0x02}));
}

TEST_F(UsbEmulated, RestartingModuleLeavesTheBusAndReturnsInItsLoader) {
    const int slot = plug(config(kSerial));
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    ASSERT_EQ(ask(s.get(), 2, {kUpgrade, 0}), (Bytes{2, kUpgrade, 0, 0x10, 0, 0, 0}));
    EXPECT_EQ(ask(s.get(), 2, {kUpgrade, 2}), (Bytes{2, kUpgrade, 2})) << "LOAD is confirmed first";
    // The link is lost: reads end in aErrIO within a bounded time.
    aErr err = aErrNone;
    // No further byte may arrive: one would satisfy this request for a single byte and leave err
    // at aErrNone.
    readBytes(s.get(), 1, 5000, &err);
    EXPECT_EQ(err, aErrIO);
    s.reset();
    aStream* raw = nullptr;
    ASSERT_EQ(openWithin(kSerial, &raw, 3000), aErrNone);
    Stream back(raw);
    EXPECT_EQ(ask(back.get(), 0xAD, {}), (Bytes{0x02}));
    EXPECT_EQ(devices[0]->status(2).mode, tsim::SimModule::Mode::Loader);
    EXPECT_EQ(bus->counters(slot).plugs, 2u);
}

TEST_F(UsbEmulated, ExitingTheContextSparesAnOpenDevice) {
    plug(config(kSerial));
    const unsigned before = Tessaroid_libusb_holders();
    Stream s = openStream(kSerial);
    ASSERT_TRUE(s);
    EXPECT_EQ(Tessaroid_libusb_holders(), before + 1);
    // The exit retires the shared context but must not free it under an open device: s keeps its
    // hold until it is closed.
    Tessaroid_libusb_exit();
    EXPECT_NE(Tessaroid_libusb_context(), nullptr);
    // The open device still works on the retired context...
    EXPECT_EQ(ask(s.get(), 0xAD, {}), (Bytes{0x02}));
    // ...while a second device opens on the fresh one.
    plug(config(0x00C0FFEE, 4));
    aStream* raw = nullptr;
    ASSERT_EQ(openWithin(0x00C0FFEE, &raw, 3000), aErrNone);
    Stream other(raw);
    EXPECT_EQ(ask(other.get(), 0xAD, {}), (Bytes{0x04}));
    // The count covers holders of the retired context and of the fresh one together: s on the
    // first, other on the second.
    EXPECT_EQ(Tessaroid_libusb_holders(), before + 2);
    s.reset();  // the last holder of the retired context releases it
    other.reset();
    EXPECT_EQ(Tessaroid_libusb_holders(), before);
}

// Run as the command of usb-sim (the tests' CTest command line says which
// modules it puts on the bus): the bus belongs to another process.
TEST(UsbSimProgram, ModulesOfAnotherProcessAnswerOverUsb) {
    if (!getenv("USB_SIM_EXPECT")) GTEST_SKIP() << "only run as the command of usb-sim";
    // USB_SIM_EXPECT: SERIAL:PRODUCT:ADDRESS of each module, comma-separated.
    std::string spec = getenv("USB_SIM_EXPECT");
    size_t at = 0;
    while (at < spec.size()) {
        // Serial and product are read as hexadecimal, the address as decimal: 40F5849A:D:2 means
        // product 13 at address 2.
        unsigned serial = 0, product = 0, address = 0;
        ASSERT_EQ(sscanf(spec.c_str() + at, "%x:%x:%u", &serial, &product, &address), 3) << spec;
        SCOPED_TRACE(spec.substr(at));
        // The hold keeps the context alive while the list is in use; the list is freed before the
        // release, as its devices belong to the context.
        libusb_context* ctx = Tessaroid_libusb_hold();
        ASSERT_NE(ctx, nullptr);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        bool seen = false;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            // The descriptor is filled in only when the call returns 0, so that test must come
            // first. The product alone decides here; the serial number is checked by the open
            // below.
            if (libusb_get_device_descriptor(list[i], &d) == 0 && is_tessaroid_device(&d) &&
                d.idProduct == product)
                seen = true;
        }
        // A negative n is an error code; the loop is then skipped and there is no list to free.
        // The 1 also drops the reference the list holds on each device.
        if (n >= 0) libusb_free_device_list(list, 1);
        Tessaroid_libusb_release(ctx);
        EXPECT_TRUE(seen) << "no family device with product ID " << product;

        Stream s = openStream(serial);
        ASSERT_TRUE(s);
        EXPECT_EQ(ask(s.get(), 0xAD, {}), (Bytes{static_cast<uint8_t>(address)}));
        EXPECT_EQ(ask(s.get(), static_cast<uint8_t>(address), {kEcho, 9}),
                  (Bytes{static_cast<uint8_t>(address), kEcho, 9}));
        // Without another comma, at moves to the end of the text and the loop stops; a trailing
        // comma ends it the same way.
        const size_t comma = spec.find(',', at);
        at = comma == std::string::npos ? spec.size() : comma + 1;
    }
}

// The product probes many devices from many threads at once. Every node
// it opens must reach the bus: a descriptor that umockdev's preload failed
// to record answers ioctls with ENOTTY instead.
TEST(UsbSimProgram, NodesOpenedByManyThreadsAtOnceAllReachTheBus) {
    if (!getenv("USB_SIM_EXPECT")) GTEST_SKIP() << "only run as the command of usb-sim";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "usb-sim gives no open/close turns to programs built with ThreadSanitizer";
#endif
    std::vector<std::string> nodes;
    libusb_context* ctx = Tessaroid_libusb_hold();
    ASSERT_NE(ctx, nullptr);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list[i]),
                 libusb_get_device_address(list[i]));
        nodes.push_back(path);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    Tessaroid_libusb_release(ctx);
    ASSERT_FALSE(nodes.empty());

    // Unrecorded descriptors come about once in 10000 to 30000 opens here.
    // Each open's ioctl is a round trip to the bus process: on a loaded
    // 2-core machine the 24000 of them took longer than the test may run
    // (50 s of its 60), so the threads also stop at a deadline.
    constexpr int kThreads = 8, kOpens = 3000;
    const uint32_t start = aTime_GetMSTicks();
    constexpr uint32_t kOpeningMs = 20000;
    std::atomic<int> attempts{0}, opened{0}, unrecorded{0}, otherwise{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOpens && aTime_GetMSTicks() - start < kOpeningMs; ++i) {
                ++attempts;
                const int fd = open(nodes[(t + i) % nodes.size()].c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    ++otherwise;
                    continue;
                }
                ++opened;
                uint32_t caps = 0;
                if (ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps) != 0)
                    ++(errno == ENOTTY ? unrecorded : otherwise);
                close(fd);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_GE(attempts.load(), kThreads);
    EXPECT_EQ(opened.load(), attempts.load());
    EXPECT_EQ(unrecorded.load(), 0) << "opens whose ioctls missed the bus";
    EXPECT_EQ(otherwise.load(), 0);
    std::printf("[ figure ] %d opens of %d in %u ms\n", attempts.load(), kThreads * kOpens,
                aTime_GetMSTicks() - start);
}

}  // namespace
