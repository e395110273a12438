// SDPLoader and its transports against the simulated i.MX boot ROM: the
// serial transport over a real pseudo-terminal, the HID framing through a
// transport that hands reports straight to the simulator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "HID_SDPLoader.h"
#include "ImxSdpRom.h"
#include "PtyServer.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

using bootromsim::ImxSdpRom;
using bootromsim::PtyServer;

namespace {

ByteBuffer sImage(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    ByteBuffer v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    if (n >= 0x420) {
        // An image vector table at 0x400, so the ROM agrees to start it.
        const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41};
        memcpy(v.data() + 0x400, header, 4);
    }
    return v;
}

// The HID framing of the boot ROM without a USB bus: reports go straight
// to the simulator and come back as hidapi would deliver them.
class RomHid : public HID_SDPLoader {
   public:
    explicit RomHid(ImxSdpRom& rom) : HID_SDPLoader(IMX1050::VID, IMX1050::PID), rom_(rom) {}
    bool init() override { return true; }
    ssize_t writeData(const ByteBuffer& data) override {
        ++writes;
        sent.push_back(data);
        if (writes == failWrite) return -1;
        if (writes == shortWrite) return static_cast<ssize_t>(data.size() / 2);
        for (auto& r : rom_.receiveReport(data.data(), data.size())) pending_.push_back(r);
        return static_cast<ssize_t>(data.size());
    }
    ssize_t readData(ByteBuffer& data, int) override {
        ssize_t kept = 0;
        for (; !pending_.empty(); pending_.pop_front()) {
            const auto& r = pending_.front();
            const size_t keep = r[0] == 3 ? std::min<size_t>(5, r.size()) : r.size();
            data.insert(data.end(), r.begin(), r.begin() + static_cast<ptrdiff_t>(keep));
            kept += static_cast<ssize_t>(keep);
        }
        return kept;
    }
    int writes = 0;
    int failWrite = 0;   // this write (1-based) fails
    int shortWrite = 0;  // this write reports half the bytes
    std::vector<ByteBuffer> sent;

   private:
    ImxSdpRom& rom_;
    std::deque<std::vector<uint8_t>> pending_;
};

class FailingTransport : public SDPLoader_Interface {
   public:
    bool init() override { return false; }
    ssize_t writeData(const ByteBuffer&) override { return -1; }
    ssize_t readData(ByteBuffer&, int) override { return 0; }
    bool getDataFromBuffer(const ByteBuffer&, size_t, uint32_t&) override { return false; }
};

size_t sAttached(uint16_t vid, uint16_t pid) {
    size_t n = 0;
    hid_device_info* devices = hid_enumerate(vid, pid);
    for (hid_device_info* d = devices; d; d = d->next) ++n;
    hid_free_enumeration(devices);
    return n;
}

std::string sHex(const ByteBuffer& b) {
    std::string s;
    char item[4];
    for (uint8_t x : b) {
        snprintf(item, sizeof(item), "%02X ", x);
        s += item;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace

TEST(SDPLoader, CommandPacketsByteForByte) {
    ByteBuffer b{0xAA};
    struct Case {
        const char* name;
        std::function<void(ByteBuffer&)> build;
        const char* bytes;
    } cases[] = {
        {"status", [](ByteBuffer& x) { SDPLoader::_createStatusPacket(x); },
         "01 05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"write file",
         [](ByteBuffer& x) { SDPLoader::_createWriteFilePacket(x, 0x20000000, 4096); },
         "01 04 04 20 00 00 00 20 00 00 10 00 00 00 00 00 00"},
        {"read CFG0",
         [](ByteBuffer& x) {
             SDPLoader::_create4ByteReadRegisterPacket(
                 x, IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET);
         },
         "01 01 01 40 1F 44 10 20 00 00 00 04 00 00 00 00 00"},
        {"jump",
         [](ByteBuffer& x) {
             x.clear();
             SDPLoader::_createJumpPacket(x, 0x20000400);
         },
         "01 0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        b.assign(3, 0xAA);  // builders that clear must not keep old bytes
        c.build(b);
        EXPECT_EQ(sHex(b), c.bytes) << c.name;
    }
}

TEST(SDPLoader, ReplyExtraction) {
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Serial_SDPLoader serial("/nonexistent");
    ByteBuffer reply(70, 0);
    reply[0] = 3;
    reply[5] = 4;
    reply[6] = 0x88, reply[7] = 0x88, reply[8] = 0x88, reply[9] = 0x88;
    struct Case {
        SDPLoader_Interface* transport;
        size_t size;
        size_t index;
        bool ok;
    } cases[] = {
        {&hid, 69, 0, false},  {&hid, 70, 0, true},    {&hid, 71, 0, false},
        {&hid, 70, 16, false}, {&serial, 7, 0, false}, {&serial, 8, 0, true},
    };
    for (const Case& c : cases) {
        ByteBuffer data(reply.begin(), reply.begin() + std::min<size_t>(c.size, 70));
        data.resize(c.size, 0);
        if (c.transport == &serial)
            data = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88, 0, 0}, data.resize(c.size);
        uint32_t value = 0;
        EXPECT_EQ(c.transport->getDataFromBuffer(data, c.index, value), c.ok)
            << c.size << "/" << c.index;
        if (c.ok) {
            EXPECT_EQ(value, 0x88888888u);
        }
    }
    uint32_t value = 0x00000001;  // the word is ORed into what the caller holds
    ASSERT_TRUE(hid.getDataFromBuffer(reply, 0, value));
    EXPECT_EQ(value, 0x88888889u);

    // Over the UART a reply opens with the security mode word, open or
    // closed; eight other bytes (an echoed command, text) are no reply.
    const struct {
        ByteBuffer status;
        bool ok;
    } words[] = {{{0x56, 0x78, 0x78, 0x56}, true},
                 {{0x12, 0x34, 0x34, 0x12}, true},
                 {{0x05, 0x05, 0x00, 0x00}, false},
                 {{'O', 'K', '\r', '\n'}, false}};
    for (const auto& w : words) {
        ByteBuffer data = w.status;
        data.insert(data.end(), 4, 0x88);
        value = 0;
        EXPECT_EQ(serial.getDataFromBuffer(data, 0, value), w.ok) << sHex(w.status);
    }
}

TEST(SDPLoader, TransportOwnershipAndInit) {
    SDPLoader none;
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));

    SDPLoader failing;
    std::unique_ptr<SDPLoader_Interface> t(new FailingTransport);
    ASSERT_TRUE(failing.setLoader(std::move(t)));
    std::unique_ptr<SDPLoader_Interface> second(new FailingTransport);
    EXPECT_FALSE(failing.setLoader(std::move(second)));
    EXPECT_NE(second, nullptr);  // refused: still the caller's
    EXPECT_EQ(failing.init(), static_cast<int>(aErrIO));
    uint64_t fp = 0;
    EXPECT_EQ(failing.writeLoader(ByteBuffer(16), 0x20000000), SDPLoader::kNoAck);
    EXPECT_EQ(failing.getFingerprint(fp), SDPLoader::kNoAck);
}

TEST(SDPLoader, HidDataPacketsCarry1023Bytes) {
    struct Case {
        size_t image;
        std::vector<size_t> packets;
    } cases[] = {{2046, {1023, 1023}},
                 {1024, {1023, 1}},
                 {1023, {1023}},
                 {5000, {1023, 1023, 1023, 1023, 908}}};
    for (const Case& c : cases) {
        ImxSdpRom rom;
        auto hid = std::make_unique<RomHid>(rom);
        RomHid* raw = hid.get();
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::move(hid)));
        ASSERT_EQ(loader.init(), 0);
        const ByteBuffer image = sImage(c.image, unsigned(c.image));
        EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::kOK) << c.image;
        EXPECT_EQ(rom.dataReportSizes(), c.packets) << c.image;
        EXPECT_EQ(rom.memory(0x20000000, uint32_t(c.image)), image);
        for (const ByteBuffer& sent : raw->sent) EXPECT_LE(sent.size(), SDPLoader::MAX_WRITE_BYTES);
    }
}

TEST(SDPLoader, WriteLoaderFailures) {
    enum Fault { Mute, Reject, FailSecondPacket, ShortSecondPacket, NotInRam };
    struct Case {
        Fault fault;
        uint8_t result;
    } cases[] = {{Mute, SDPLoader::kNoAck},
                 {Reject, SDPLoader::kUnexpectedData},
                 {FailSecondPacket, SDPLoader::kNotComplete},
                 {ShortSecondPacket, SDPLoader::kNotComplete},
                 {NotInRam, SDPLoader::kUnexpectedData}};
    for (const Case& c : cases) {
        ImxSdpRom rom;
        auto hid = std::make_unique<RomHid>(rom);
        RomHid* raw = hid.get();
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::move(hid)));
        uint32_t address = 0x20000000;
        if (c.fault == Mute) rom.setMute(true);
        if (c.fault == Reject) rom.rejectNextWrite();
        // Writes: 1 status, 2 command, 3 first data packet, 4 second.
        if (c.fault == FailSecondPacket) raw->failWrite = 4;
        if (c.fault == ShortSecondPacket) raw->shortWrite = 4;
        if (c.fault == NotInRam) address = 0x60000000;
        EXPECT_EQ(loader.writeLoader(sImage(3000, 1), address), c.result) << int(c.fault);
        EXPECT_TRUE(rom.writes().empty()) << int(c.fault);
        if (c.fault == FailSecondPacket || c.fault == ShortSecondPacket) {
            // Nothing after the failed packet was sent as if it had gone out.
            EXPECT_EQ(raw->writes, 4);
            EXPECT_EQ(rom.dataReportSizes(), std::vector<size_t>{1023});
        }
    }
}

TEST(SDPLoader, FingerprintFromFuseWords) {
    bootromsim::ImxSdpConfig config;
    config.cfg0 = 0x89ABCDEF;
    config.cfg1 = 0x01234567;
    ImxSdpRom rom(config);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<RomHid>(rom)));
    uint64_t fp = 0;
    EXPECT_EQ(loader.getFingerprint(fp), SDPLoader::kOK);
    EXPECT_EQ(fp, 0x0123456789ABCDEFull);
}

class SerialSdp : public ::testing::Test {
   protected:
    void SetUp() override {
        server_ = std::make_unique<PtyServer>([this](const uint8_t* d, size_t n) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                raw_.append(reinterpret_cast<const char*>(d), n);
            }
            return rom_.receiveSerial(d, n);
        });
        ASSERT_TRUE(server_->start()) << server_->error();
    }
    ImxSdpRom rom_;
    std::mutex mutex_;
    std::string raw_;
    // Last, so its thread stops before the ROM and the capture it writes to go.
    std::unique_ptr<PtyServer> server_;
};

TEST_F(SerialSdp, LoaderWrittenStartedAndFingerprinted) {
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(server_->slavePath())));
    ASSERT_EQ(loader.init(), 0);
    const ByteBuffer image = sImage(60 * 1024 + 5, 9);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::kOK);
    EXPECT_EQ(rom_.memory(0x20000000, uint32_t(image.size())), image);
    uint64_t fp = 0;
    EXPECT_EQ(loader.getFingerprint(fp), SDPLoader::kOK);
    const bootromsim::ImxSdpConfig config;
    EXPECT_EQ(fp, (uint64_t(config.cfg1) << 32) | config.cfg0);
    loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    EXPECT_EQ(rom_.waitForJump(1000), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);

    // The UART carries commands without the report ID: 16 bytes each.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string writeFile("\x04\x04\x20\x00\x00\x00\x20\x00\x00\xF0\x05\x00\x00\x00\x00\x00",
                                16);
    EXPECT_EQ(raw_.substr(16, 16), writeFile);
    EXPECT_EQ(raw_.substr(32, image.size()), std::string(image.begin(), image.end()));
}

TEST_F(SerialSdp, SilentRomGivesNoAck) {
    rom_.setMute(true);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(server_->slavePath())));
    ASSERT_EQ(loader.init(), 0);
    EXPECT_EQ(loader.writeLoader(sImage(100, 2), 0x20000000), SDPLoader::kNoAck);
    EXPECT_EQ(rom_.commandCount(), 0u);
}

TEST_F(SerialSdp, ARefusedWriteIsNeverReportedDone) {
    // The ROM refuses the write at once; over the UART its answer races the
    // data, so it shows either during the transfer or in place of the
    // completion word.
    rom_.rejectNextWrite();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(server_->slavePath())));
    ASSERT_EQ(loader.init(), 0);
    const uint8_t result = loader.writeLoader(sImage(16 * 1024, 3), 0x20000000);
    EXPECT_TRUE(result == SDPLoader::kUnexpectedData || result == SDPLoader::kNotComplete)
        << int(result);
    EXPECT_TRUE(rom_.writes().empty());
}

TEST(SerialSdpRom, StaleBytesAtOpeningDoNotDisturbTheTransfer) {
    // The adapter still held bytes from before: they come out in front of
    // the ROM's first answer.
    ImxSdpRom rom;
    bool first = true;
    PtyServer server([&](const uint8_t* d, size_t n) {
        std::string out = rom.receiveSerial(d, n);
        if (first && !out.empty()) {
            first = false;
            out.insert(0, std::string("\x00\x56\x78\r\nU-Boot\x12\x34", 13));
        }
        return out;
    });
    ASSERT_TRUE(server.start()) << server.error();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(server.slavePath())));
    ASSERT_EQ(loader.init(), 0);
    const ByteBuffer image = sImage(8 * 1024, 4);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::kOK);
    EXPECT_EQ(rom.memory(0x20000000, uint32_t(image.size())), image);
    loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    EXPECT_EQ(rom.waitForJump(1000), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
}

TEST(SerialSdpRom, OnlyABootRomsWholeAnswersCount) {
    // Ports that talk back without being a boot ROM, and a ROM whose
    // register answers are cut: no loader goes out, no fingerprint comes.
    auto rom = std::make_shared<ImxSdpRom>();
    const struct Case {
        const char* name;
        PtyServer::Handler handler;
        uint8_t write;
        uint8_t fingerprint;
    } cases[] = {
        {"echoes every byte",
         [](const uint8_t* d, size_t n) {
             return std::string(reinterpret_cast<const char*>(d), n);
         },
         SDPLoader::kNoAck, SDPLoader::kNoAck},
        {"answers every command with eight bytes of text",
         [](const uint8_t*, size_t n) { return n >= 16 ? std::string("OK\r\nOK\r\n") : ""; },
         SDPLoader::kNoAck, SDPLoader::kNoAck},
        {"register answers without their data",
         [rom](const uint8_t* d, size_t n) {
             std::string out = rom->receiveSerial(d, n);
             if (n >= 16 && d[0] == 0x01) out.resize(std::min<size_t>(out.size(), 4));
             return out;
         },
         SDPLoader::kOK, SDPLoader::kRegisterRead},
    };
    for (const Case& c : cases) {
        PtyServer server(c.handler);
        ASSERT_TRUE(server.start()) << server.error();
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(server.slavePath())));
        ASSERT_EQ(loader.init(), 0) << c.name;
        EXPECT_EQ(loader.writeLoader(sImage(2000, 6), 0x20000000), c.write) << c.name;
        uint64_t fp = 0x1234;
        EXPECT_EQ(loader.getFingerprint(fp), c.fingerprint) << c.name;
        EXPECT_EQ(fp, 0x1234u) << c.name;
    }
}

TEST(SerialSdpTransport, RefusesWhatIsNotATerminal) {
    for (const char* path : {"/dev/null", "/nonexistent/tty"}) {
        Serial_SDPLoader serial(path);
        EXPECT_FALSE(serial.init()) << path;
        EXPECT_EQ(serial.writeData(ByteBuffer{1, 2, 3}), -1) << path;
    }
}

// The client end of a bare pty whose master side the test plays.
class RawPort {
   public:
    RawPort() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
            close(master);
            master = -1;
        }
        // Raw from the start, so bytes queued before the client opens are
        // not echoed back; this end also shows when they have arrived.
        if (master >= 0) watch = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios t;
        if (watch >= 0 && tcgetattr(watch, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(watch, TCSANOW, &t);
        }
    }
    ~RawPort() {
        if (watch >= 0) close(watch);
        if (master >= 0) close(master);
    }
    // Waits (at most a second) until what was sent is waiting at the client end.
    bool queued() const {
        struct pollfd p = {watch, POLLIN, 0};
        return poll(&p, 1, 1000) == 1;
    }
    std::string path() const { return ptsname(master); }
    bool send(const ByteBuffer& bytes) const {
        return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads what the client sent, waiting at most a second for the count.
    ByteBuffer received(size_t count) const {
        ByteBuffer got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[256];
            const ssize_t n = read(master, buffer, std::min(sizeof(buffer), count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    int master = -1;
    int watch = -1;
};

ByteBuffer sCommand(void (*build)(ByteBuffer&)) {
    ByteBuffer b;
    build(b);
    return b;
}

ByteBuffer sJumpCommand() {
    ByteBuffer b;
    SDPLoader::_createJumpPacket(b, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    return b;
}

const ByteBuffer kOpenStatus = {0x56, 0x78, 0x78, 0x56};
const ByteBuffer kComplete = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};

ByteBuffer sJoin(std::initializer_list<ByteBuffer> parts) {
    ByteBuffer all;
    for (const ByteBuffer& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Reads that wait long enough for any reply here.
constexpr int kLongWaitMs = 20000;

// A read that must end because its reply is whole, not because its wait
// ran out; the count read, or -1 when the wait ran out.
ssize_t sReadWhole(Serial_SDPLoader& serial, ByteBuffer& data) {
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n = serial.readData(data, kLongWaitMs);
    const auto took = std::chrono::steady_clock::now() - start;
    return took < std::chrono::milliseconds(kLongWaitMs) ? n : -1;
}

TEST(SerialSdpTransport, ReadTakesAWholeReplyAsSoonAsItIsThere) {
    RawPort port;
    ASSERT_GE(port.watch, 0);
    Serial_SDPLoader serial(port.path());
    ASSERT_TRUE(serial.init());
    ByteBuffer data;
    // Nothing comes: nothing is read, with or without a wait.
    EXPECT_EQ(serial.readData(data, 0), 0);
    EXPECT_EQ(serial.readData(data, 30), 0);
    // Status and reply word are a whole reply; what follows stays for the
    // next read, which finds it without waiting.
    ASSERT_TRUE(port.send(kComplete));
    EXPECT_EQ(sReadWhole(serial, data), 8);
    uint32_t word = 0;
    EXPECT_TRUE(serial.getDataFromBuffer(data, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    ASSERT_TRUE(port.send({0x12}));
    ASSERT_TRUE(port.queued());
    data.clear();
    EXPECT_EQ(serial.readData(data, 0), 1);

    // After a jump the status alone is the whole answer: the image runs.
    ASSERT_EQ(serial.writeData(sJumpCommand()), 16);
    EXPECT_EQ(port.received(16).size(), 16u);
    ASSERT_TRUE(port.send(kOpenStatus));
    data.clear();
    EXPECT_EQ(sReadWhole(serial, data), 4);
    EXPECT_FALSE(serial.getDataFromBuffer(data, 0, word));

    // After any other command a bare status is cut short: what came is
    // returned when the wait is over.
    ASSERT_EQ(serial.writeData(sCommand(SDPLoader::_createStatusPacket)), 16);
    EXPECT_EQ(port.received(16).size(), 16u);
    ASSERT_TRUE(port.send(kOpenStatus));
    data.clear();
    EXPECT_EQ(serial.readData(data, 50), 4);
    EXPECT_FALSE(serial.getDataFromBuffer(data, 0, word));
}

TEST(SerialSdpTransport, StaleBytesAreNoReply) {
    // What a serial adapter may deliver around opening the port, or a late
    // answer still on the line: none of it may pass for the reply.
    const ByteBuffer junk = {0x00, 0xFF, 0x56, 0x78, 0x0D, 0x0A, 'O', 'K'};
    const ByteBuffer staleReply = {0x56, 0x78, 0x78, 0x56, 0x33, 0x33, 0x33, 0x33};
    const ByteBuffer fresh = {0x12, 0x34, 0x34, 0x12, 0xF0, 0xF0, 0xF0, 0xF0};
    struct Case {
        const char* name;
        ByteBuffer beforeOpen;  // already queued when the port opens
        ByteBuffer afterOpen;   // arrives after opening, before the command
        ByteBuffer ahead;       // arrives with the reply, in front of it
        bool splitReply;        // the reply comes in two pieces
    } cases[] = {
        {"queued before opening", sJoin({junk, staleReply}), {}, {}, false},
        {"in front of the first reply", {}, {}, junk, false},
        {"in front of a reply cut in two", {}, {}, junk, true},
        {"an old answer before the command", {}, staleReply, {}, false},
        {"everything at once", sJoin({junk, staleReply}), junk, junk, true},
    };
    const ByteBuffer status = sCommand(SDPLoader::_createStatusPacket);
    for (const Case& c : cases) {
        RawPort port;
        ASSERT_GE(port.watch, 0);
        if (!c.beforeOpen.empty()) {
            ASSERT_TRUE(port.send(c.beforeOpen)) << c.name;
            ASSERT_TRUE(port.queued()) << c.name;
        }
        Serial_SDPLoader serial(port.path());
        ASSERT_TRUE(serial.init()) << c.name;
        if (!c.afterOpen.empty()) {
            ASSERT_TRUE(port.send(c.afterOpen)) << c.name;
            ASSERT_TRUE(port.queued()) << c.name;  // on the line before the command goes out
        }
        ASSERT_EQ(serial.writeData(status), 16) << c.name;
        EXPECT_EQ(sHex(port.received(16)), sHex(ByteBuffer(status.begin() + 1, status.end())))
            << c.name;
        const ByteBuffer reply = sJoin({c.ahead, fresh});
        if (c.splitReply) {
            const size_t cut = c.ahead.size() + 2;  // inside the security mode word
            ASSERT_TRUE(port.send(ByteBuffer(reply.begin(), reply.begin() + cut))) << c.name;
            ASSERT_TRUE(port.send(ByteBuffer(reply.begin() + cut, reply.end()))) << c.name;
        } else {
            ASSERT_TRUE(port.send(reply)) << c.name;
        }
        ByteBuffer data;
        EXPECT_EQ(sReadWhole(serial, data), 8) << c.name;
        EXPECT_EQ(sHex(data), sHex(fresh)) << c.name;
        uint32_t word = 0;
        EXPECT_TRUE(serial.getDataFromBuffer(data, 0, word)) << c.name;
        EXPECT_EQ(word, 0xF0F0F0F0u) << c.name;
    }
}

TEST(SerialSdpTransport, WriteGivesUpOnAPortThatTakesNothing) {
    // A pty whose other end never reads: its buffer fills, then nothing moves.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    Serial_SDPLoader serial(ptsname(master));
    ASSERT_TRUE(serial.init());
    ByteBuffer big(1 << 20, 0x5A);
    big[0] = 2;
    const ssize_t written = serial.writeData(big);
    EXPECT_GE(written, 0);
    EXPECT_LT(written, static_cast<ssize_t>(big.size() - 1));
    close(master);
}

TEST(HidSdpTransport, NoDeviceMeansNoInit) {
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    if (sAttached(IMX1050::VID, IMX1050::PID) != 0)
        GTEST_SKIP() << "a boot ROM is attached to this machine";
    EXPECT_FALSE(hid.init());
    EXPECT_EQ(hid.writeData(ByteBuffer{1}), -1);
    ByteBuffer data;
    EXPECT_EQ(hid.readData(data, 0), -1);
}
