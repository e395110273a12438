// HID_SDPLoader and SDPLoader against simulated i.MX boot ROMs that
// umockdev's testbed presents to hidapi's hidraw back end as real hidraw
// nodes (the test runs under umockdev-wrapper).

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "HidRomTestbed.h"
#include "ImxSdpRom.h"
#include "Log.h"
#include "log_capture.h"
#include "tests_support.h"

namespace {

using bootromsim::HidRomTestbed;
using bootromsim::ImxSdpRom;

constexpr int kWaitMs = 10000;  // bound for waits on the simulator
// Reads that wait long enough for any reply here.
constexpr int kLongWaitMs = 20000;
constexpr uint32_t kCfg0 = 0x8E3D2C1B;
constexpr uint32_t kCfg1 = 0x71605F0A;

bool sUnderPreload() {
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "umockdev-preload");
}

// A testbed with one or more HID boot ROMs in it.
struct Bench {
    explicit Bench(unsigned count = 1) : testbed(umockdev_testbed_new()) {
        bootromsim::ImxSdpConfig config;
        config.cfg0 = kCfg0;
        config.cfg1 = kCfg1;
        for (unsigned i = 0; i < count; ++i) {
            roms.push_back(std::make_unique<ImxSdpRom>(config));
            devices.push_back(std::make_unique<HidRomTestbed>(testbed, *roms.back(), i));
        }
    }
    ~Bench() {
        devices.clear();
        g_object_unref(testbed);
    }
    ::testing::AssertionResult start() {
        for (auto& d : devices)
            if (!d->start()) return ::testing::AssertionFailure() << d->error();
        return ::testing::AssertionSuccess();
    }
    ImxSdpRom& rom() { return *roms.front(); }
    HidRomTestbed& device() { return *devices.front(); }

    UMockdevTestbed* testbed;
    std::vector<std::unique_ptr<ImxSdpRom>> roms;
    std::vector<std::unique_ptr<HidRomTestbed>> devices;
};

// SDPLoader over HID_SDPLoader on the bench's one device.
std::unique_ptr<SDPLoader> sLoader() {
    auto loader = std::make_unique<SDPLoader>();
    if (!loader->setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID)))
        return nullptr;
    if (loader->init() != 0) return nullptr;
    return loader;
}

// Every byte value, the tty control characters among them, with an image
// vector table tag where the jump will look.
ByteBuffer sImage(size_t size) {
    ByteBuffer image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 7 + i / 256);
    if (size > 0x400) image[0x400] = 0xD1;
    return image;
}

// A read that must end because its reply is whole, not because its wait
// ran out; the count read, or -1 when the wait ran out.
ssize_t sReadWhole(HID_SDPLoader& hid, ByteBuffer& data) {
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n = hid.readData(data, kLongWaitMs);
    const auto took = std::chrono::steady_clock::now() - start;
    return took < std::chrono::milliseconds(kLongWaitMs) ? n : -1;
}

ByteBuffer sCommand(void (*build)(ByteBuffer&)) {
    ByteBuffer b;
    build(b);
    return b;
}

class HidBootRom : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!sUnderPreload())
            GTEST_SKIP() << "needs umockdev's preload (run under umockdev-wrapper)";
    }
};

}  // namespace

TEST_F(HidBootRom, AppearsToHidapiAsRt1050BootRom) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    ASSERT_EQ(hid_init(), 0);
    hid_device_info* list = hid_enumerate(0, 0);
    int found = 0;
    std::string path;
    for (hid_device_info* d = list; d; d = d->next) {
        if (d->vendor_id != IMX1050::VID || d->product_id != IMX1050::PID) continue;
        ++found;
        path = d->path ? d->path : "";
        EXPECT_EQ(d->interface_number, 0);
    }
    hid_free_enumeration(list);
    ASSERT_EQ(found, 1);
    EXPECT_EQ(path, bench.device().devnode());
    hid_device* handle = hid_open_path(path.c_str());
    ASSERT_NE(handle, nullptr);
    // The string calls look the device up through the node's own number.
    wchar_t product[64] = {};
    EXPECT_EQ(hid_get_product_string(handle, product, 64), 0);
    std::string narrow;
    for (const wchar_t* c = product; *c; ++c) narrow += char(*c);
    EXPECT_EQ(narrow, HidRomTestbed::kProductName);
    hid_close(handle);
    hid_exit();
}

TEST_F(HidBootRom, RefusesToChooseBetweenBootRoms) {
    for (unsigned count : {1u, 2u, 3u}) {
        Bench bench(count);
        ASSERT_TRUE(bench.start());
        bool opened;
        std::string text;
        {
            // Package 0: the operator sees it without any -X.
            LogCapture trace(0);
            HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
            opened = hid.init();
            text = trace.text();
        }
        EXPECT_EQ(opened, count == 1) << count;
        const std::string refusal =
            std::to_string(count) + " i.MX boot ROM devices (1FC9:0130) are attached";
        EXPECT_EQ(text.find(refusal) != std::string::npos, count > 1) << count << ": " << text;
    }
}

TEST_F(HidBootRom, WritesLoaderInDataReportsAndStartsIt) {
    const struct {
        size_t size;
        std::vector<size_t> reports;
    } cases[] = {
        {1024, {1023, 1}},
        {2046, {1023, 1023}},
        {5000, {1023, 1023, 1023, 1023, 908}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bench bench;
        ASSERT_TRUE(bench.start());
        auto loader = sLoader();
        ASSERT_NE(loader, nullptr);
        const ByteBuffer image = sImage(c.size);
        EXPECT_EQ(loader->writeLoader(image, 0x20000000), SDPLoader::kOK);
        EXPECT_EQ(bench.rom().memory(0x20000000, uint32_t(image.size())), image);
        EXPECT_EQ(bench.rom().dataReportSizes(), c.reports);
        ASSERT_EQ(bench.rom().writes().size(), 1u);
        EXPECT_EQ(bench.rom().writes()[0].address, 0x20000000u);
        EXPECT_EQ(bench.rom().writes()[0].size, c.size);
        // A status query, the write-file command and the data reports.
        const uint64_t sent = 2 + c.reports.size();
        EXPECT_EQ(bench.device().outputReports(), sent);

        loader->startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
        ASSERT_TRUE(bench.device().waitOutputReports(sent + 1, kWaitMs));
        if (c.size > 0x400) {
            EXPECT_EQ(bench.rom().jumpedTo(), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
        } else {
            // Nothing at the entry: the ROM refuses the jump.
            EXPECT_FALSE(bench.rom().jumpedTo().has_value());
        }
    }
}

TEST_F(HidBootRom, ReadsFingerprintFromFuseWords) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    auto loader = sLoader();
    ASSERT_NE(loader, nullptr);
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader->getFingerprint(fingerprint), SDPLoader::kOK);
    EXPECT_EQ(fingerprint, (uint64_t(kCfg1) << 32) | kCfg0);
}

TEST_F(HidBootRom, SilentRomIsNotAcknowledged) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    bench.rom().setMute(true);
    auto loader = sLoader();
    ASSERT_NE(loader, nullptr);
    // Each of the five queries waits its 100 ms for a reply, and no longer
    // than a read is ever allowed to take.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader->writeLoader(sImage(2048), 0x20000000), SDPLoader::kNoAck);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(5 * 100));
    EXPECT_LT(took, std::chrono::milliseconds(5 * HID_SDPLoader::kReadLimitMs));
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader->getFingerprint(fingerprint), SDPLoader::kNoAck);
    // Five status queries each time, and nothing else.
    EXPECT_TRUE(bench.device().waitOutputReports(10, kWaitMs));
    EXPECT_EQ(bench.device().outputReports(), 10u);
    EXPECT_TRUE(bench.rom().writes().empty());
}

// Replies whose reports are cut, lengthened, swapped or followed by another.
TEST_F(HidBootRom, OnlyReplyOfSeventyBytesIsComplete) {
    using Reports = HidRomTestbed::Reports;
    const struct {
        const char* name;
        std::function<void(Reports&)> shape;
        size_t kept;   // bytes the read of the shaped reply keeps
        bool whole;    // they are report 3 and report 4 with the reply word
        size_t stray;  // bytes the following read finds
        uint8_t fingerprint;
        uint8_t write;
    } cases[] = {
        {"as sent", [](Reports&) {}, 70, true, 0, SDPLoader::kOK, SDPLoader::kOK},
        {"report 4 one byte short", [](Reports& r) { r[1].pop_back(); }, 69, false, 0,
         SDPLoader::kRegisterRead, SDPLoader::kNotComplete},
        // The reply is whole at report 4: a report after it is no part of it,
        // and spoils the exchange it lands in instead (the CFG1 read; after
        // the image, only the ignored answer to the jump).
        {"one byte more after report 4", [](Reports& r) { r.push_back({4}); }, 70, true, 1,
         SDPLoader::kRegisterRead, SDPLoader::kOK},
        // Only the ID and the four status bytes of report 3 count.
        {"report 3 one byte long", [](Reports& r) { r[0].push_back(0xEE); }, 70, true, 0,
         SDPLoader::kOK, SDPLoader::kOK},
        // Seventy bytes, but not a reply: the word would come from the status.
        {"report 4 ahead of report 3", [](Reports& r) { std::swap(r[0], r[1]); }, 70, false, 0,
         SDPLoader::kRegisterRead, SDPLoader::kNotComplete},
        {"report 3 alone", [](Reports& r) { r.pop_back(); }, 5, false, 0, SDPLoader::kRegisterRead,
         SDPLoader::kNotComplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The status query as the transport sees it.
            Bench bench;
            ASSERT_TRUE(bench.start());
            bench.device().setReplyShaper([&](unsigned, Reports& r) { c.shape(r); });
            HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
            ASSERT_TRUE(hid.init());
            const ByteBuffer command = sCommand(SDPLoader::_createStatusPacket);
            ASSERT_EQ(hid.writeData(command), ssize_t(command.size()));
            ByteBuffer reply;
            EXPECT_EQ(hid.readData(reply, 100), ssize_t(c.kept));
            EXPECT_EQ(reply.size(), c.kept);
            uint32_t word = 0;
            EXPECT_EQ(hid.getDataFromBuffer(reply, 0, word), c.whole);
            if (c.whole) {
                EXPECT_EQ(word, ImxSdpRom::kStatusOk);
            }
            ByteBuffer after;
            EXPECT_EQ(hid.readData(after, 100), ssize_t(c.stray));
        }
        {
            // The reply to the CFG0 read (reply 0 answers the status query).
            Bench bench;
            ASSERT_TRUE(bench.start());
            bench.device().setReplyShaper([&](unsigned reply, Reports& r) {
                if (reply == 1) c.shape(r);
            });
            auto loader = sLoader();
            ASSERT_NE(loader, nullptr);
            uint64_t fingerprint = 0;
            EXPECT_EQ(loader->getFingerprint(fingerprint), c.fingerprint);
            if (c.fingerprint == SDPLoader::kOK) {
                EXPECT_EQ(fingerprint, (uint64_t(kCfg1) << 32) | kCfg0);
            }
        }
        {
            // The reply after the image: the completion word must be read whole.
            Bench bench;
            ASSERT_TRUE(bench.start());
            bench.device().setReplyShaper([&](unsigned reply, Reports& r) {
                if (reply == 1) c.shape(r);
            });
            auto loader = sLoader();
            ASSERT_NE(loader, nullptr);
            EXPECT_EQ(loader->writeLoader(sImage(3000), 0x20000000), c.write);
            EXPECT_EQ(bench.rom().writes().size(), 1u);
        }
    }
}

// Every exchange ends the moment its last report is read, not when a wait
// runs out: report 3 and report 4, or report 3 alone after a jump.
TEST_F(HidBootRom, ReadEndsAsSoonAsTheReplyIsWhole) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    ASSERT_TRUE(hid.init());
    uint32_t word = 0;

    ASSERT_GT(hid.writeData(sCommand(SDPLoader::_createStatusPacket)), 0);
    ByteBuffer data;
    EXPECT_EQ(sReadWhole(hid, data), 70);
    EXPECT_TRUE(hid.getDataFromBuffer(data, 0, word));
    EXPECT_EQ(word, ImxSdpRom::kStatusOk);

    // A jump the ROM refuses (nothing at the address): report 3 ends the
    // read, and the refusal in report 4 stays for the next one.
    ByteBuffer jump;
    SDPLoader::_createJumpPacket(jump, 0x20000400);
    ASSERT_GT(hid.writeData(jump), 0);
    data.clear();
    EXPECT_EQ(sReadWhole(hid, data), 5);
    EXPECT_FALSE(hid.getDataFromBuffer(data, 0, word));
    data.clear();
    EXPECT_EQ(hid.readData(data, 1000), 65);
    ASSERT_EQ(data.size(), 65u);
    EXPECT_EQ(data[0], 4);

    // An image, its completion word, and a jump the ROM takes.
    const ByteBuffer image = sImage(2048);
    ByteBuffer write;
    SDPLoader::_createWriteFilePacket(write, 0x20000000, uint32_t(image.size()));
    ASSERT_GT(hid.writeData(write), 0);
    for (size_t at = 0; at < image.size(); at += 1023) {
        const size_t n = std::min<size_t>(1023, image.size() - at);
        ByteBuffer packet(1 + n, 2);
        std::copy(image.begin() + ptrdiff_t(at), image.begin() + ptrdiff_t(at + n),
                  packet.begin() + 1);
        ASSERT_GT(hid.writeData(packet), 0);
    }
    data.clear();
    EXPECT_EQ(sReadWhole(hid, data), 70);
    word = 0;
    EXPECT_TRUE(hid.getDataFromBuffer(data, 0, word));
    EXPECT_EQ(word, SDPLoader::WRITE_FILE_COMPLETE);
    ASSERT_GT(hid.writeData(jump), 0);
    data.clear();
    EXPECT_EQ(sReadWhole(hid, data), 5);
    EXPECT_EQ(bench.rom().jumpedTo(), 0x20000400u);
}

// A device that never stops sending: the read returns with what it kept,
// while the device still has reports for it.
TEST_F(HidBootRom, ReadStopsWhileReportsKeepComing) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    ASSERT_TRUE(hid.init());
    bench.device().setFlood(true);
    ASSERT_TRUE(bench.device().waitInputReports(1, kWaitMs));
    ByteBuffer data;
    const ssize_t kept = hid.readData(data, 100);
    const size_t reports = data.size() / SDPLoader::MAX_READ_BYTES;
    EXPECT_EQ(kept, ssize_t(data.size()));
    ASSERT_GT(reports, 1u);
    EXPECT_EQ(data.size() % SDPLoader::MAX_READ_BYTES, 0u);
    // Reports arrive whole and in order.
    for (size_t i = 0; i < reports; ++i) {
        const uint8_t* r = data.data() + i * SDPLoader::MAX_READ_BYTES;
        uint64_t n = 0;
        for (int k = 0; k < 8; ++k) n |= uint64_t(r[1 + k]) << (8 * k);
        ASSERT_EQ(r[0], 4) << i;
        ASSERT_EQ(n, i) << i;
    }
    // The device sends the next one regardless.
    EXPECT_TRUE(bench.device().waitInputReports(reports + 1, kWaitMs));
    bench.device().setFlood(false);
}

// The simulator's own testbed, with a program of ours run inside it.
TEST_F(HidBootRom, SimulatorRunsCommandAgainstItsRom) {
    const testing_support::RunResult run = testing_support::runProgram(
        {BOOTROM_SIM_BIN, "imx", "--hid", "--", HID_SDP_CLIENT_BIN, "3000"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("hidraw /dev/hidraw0\n"), std::string::npos) << run.out;
    // The default fuse words of the simulated ROM.
    EXPECT_NE(run.out.find("fingerprint 0 0A5F60711B2C3D4E\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("writeLoader 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("write 0x20000000 3000\njump 0x20000400\n"), std::string::npos)
        << run.out;

    // The client's failure is the simulator's exit status.
    const testing_support::RunResult silent =
        testing_support::runProgram({BOOTROM_SIM_BIN, "imx", "--hid", "--", HID_SDP_CLIENT_BIN});
    EXPECT_EQ(silent.status, 2) << silent.err;
}
