// usb-sim's control socket: modules and i.MX boards plugged in and out while
// another program runs against the bus. The bus cases run as the command of
// `usb-sim --control SOCKET` (USB_SIM_CONTROL names the socket); the socket's
// own line handling is tested here directly.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ControlSocket.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "discover.h"

namespace {

using tsim::ControlSocket;

std::string controlPath() {
    const char* path = getenv("USB_SIM_CONTROL");
    return path ? path : "";
}

std::string send(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(ControlSocket::send(controlPath(), line, &reply)) << reply;
    return reply;
}

// Whether the module answers an echo over USB now.
bool answers(uint32_t serial) {
    aStream* s = nullptr;
    if (aStream_CreateUSB(serial, &s) != aErrNone) return false;
    const uint8_t echo[] = {2, 2, 23, 7};
    bool ok = aStream_Write(s, echo, sizeof echo) == aErrNone;
    uint8_t got[4] = {};
    size_t n = 0;
    const uint32_t start = aTime_GetMSTicks();
    while (ok && n < sizeof got && aTime_GetMSTicks() - start < 3000) {
        const aErr err = aStream_Read(s, got + n, 1);
        if (err == aErrNone)
            ++n;
        else if (err != aErrNotReady)
            ok = false;
    }
    aStream_Destroy(&s);
    return ok && n == sizeof got && got[2] == 23 && got[3] == 7;
}

class UsbSimControl : public ::testing::Test {
   protected:
    void SetUp() override {
        if (controlPath().empty()) GTEST_SKIP() << "only run as the command of usb-sim --control";
    }
};

TEST_F(UsbSimControl, PlugsModulesInAndOutWhileAProgramRuns) {
    EXPECT_FALSE(answers(0x40F5849A)) << "the bus starts empty";
    const std::string first = send("add --serial 40F5849A --model 13 --heartbeat 0");
    ASSERT_EQ(first.compare(0, 16, "ok usb 40F5849A "), 0) << first;
    EXPECT_TRUE(answers(0x40F5849A));
    EXPECT_EQ(
        send("add --serial 0000BEEF --model 7 --heartbeat 0").compare(0, 16, "ok usb 0000BEEF "),
        0);

    // An open stream sees its module go; the other module stays.
    aStream* open = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &open), aErrNone);
    EXPECT_EQ(send("remove 40F5849A"), "ok removed 40F5849A");
    const uint8_t echo[] = {2, 2, 23, 7};
    aErr err = aErrNone;
    const uint32_t start = aTime_GetMSTicks();
    while (err == aErrNone && aTime_GetMSTicks() - start < 3000) {
        err = aStream_Write(open, echo, sizeof echo);
        uint8_t b;
        if (err == aErrNone) err = aStream_Read(open, &b, 1);
        if (err == aErrNotReady) err = aErrNone;
    }
    EXPECT_NE(err, aErrNone) << "the stream of an unplugged module kept working";
    aStream_Destroy(&open);
    EXPECT_FALSE(answers(0x40F5849A));
    EXPECT_TRUE(answers(0x0000BEEF));

    // Plugged back in, it comes up under a new device number.
    const std::string again = send("plug 40F5849A");
    ASSERT_EQ(again.compare(0, 16, "ok usb 40F5849A "), 0) << again;
    EXPECT_NE(again, first);
    EXPECT_TRUE(answers(0x40F5849A));
}

TEST_F(UsbSimControl, BlankImxBoardComesUpInItsBootRom) {
    SDPLoader before;
    before.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    EXPECT_NE(before.init(), 0) << "a boot ROM before any board was plugged in";

    const std::string reply = send("add-imx --model 13 --chip-id 1,2,3,4");
    ASSERT_EQ(reply.compare(0, 16, "ok hidraw /dev/h"), 0) << reply;
    SDPLoader loader;
    loader.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    ASSERT_EQ(loader.init(), 0);
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), 0);
    EXPECT_NE(fingerprint, 0u);
}

TEST_F(UsbSimControl, RefusesWhatItCannotDoAndSaysWhy) {
    ASSERT_EQ(send("add --serial 0000CAFE --heartbeat 0").compare(0, 6, "ok usb"), 0);
    const struct {
        const char* line;
        const char* reply;  // its beginning
    } cases[] = {
        {"", "error empty line"},
        {"unplug 0000CAFE", "error unknown command unplug"},
        {"add --serial 0000CAFE", "error 0000CAFE is already on the bus"},
        {"add --no-such-option", "error "},
        {"remove 1234ABCD", "error no module 1234ABCD on the bus"},
        {"remove", "error remove takes one serial number"},
        {"remove 0000CAFE 0000BEEF", "error remove takes one serial number"},
        {"remove CAFE-1", "error remove takes one serial number"},
        {"plug 0000CAFE", "error no module 0000CAFE was removed"},
        {"add-imx --model 0", "error --model takes a model code"},
        {"add-imx --model", "error add-imx takes"},
        {"add-imx --chip-id 1,2,3", "error --chip-id takes four"},
        {"add-imx --chip-id 1,2,3,4,5", "error --chip-id takes four"},
        {"add-imx --chip-id 1,2,x,4", "error --chip-id takes four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string reply = send(c.line);
        EXPECT_EQ(reply.compare(0, strlen(c.reply), c.reply), 0) << reply;
    }
    EXPECT_TRUE(answers(0x0000CAFE)) << "a refused line changed the bus";
}

// The serial numbers a walk of the bus finds.
std::multiset<uint32_t> walk() {
    std::multiset<uint32_t> serials;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* found, void* reference) {
            static_cast<std::multiset<uint32_t>*>(reference)->insert(spec->serial_num);
            *found = true;
            return true;
        },
        &serials, 0);
    return serials;
}

// The i.MX boot ROMs hidapi finds.
size_t bootRoms() {
    size_t count = 0;
    hid_device_info* devices = hid_enumerate(0, 0);
    for (hid_device_info* d = devices; d; d = d->next)
        count += d->vendor_id == IMX1050::VID && d->product_id == IMX1050::PID;
    hid_free_enumeration(devices);
    return count;
}

// The device number in an "ok usb SERIAL /dev/bus/usb/001/NNN" reply.
int devnum(const std::string& reply) {
    const size_t slash = reply.rfind('/');
    return slash == std::string::npos ? -1 : std::atoi(reply.c_str() + slash + 1);
}

std::string hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// A station's bus sees hundreds of appearances next to a board in its boot
// ROM: device numbers stay within the 127 a bus has and come round again,
// no module takes a port or a number the board holds, and each module is
// found under its own serial number.
TEST_F(UsbSimControl, LongRunsReuseDeviceNumbersAndPortsNextToBoards) {
    ASSERT_EQ(send("add-imx --model 13").compare(0, 10, "ok hidraw "), 0);
    const size_t roms = bootRoms();
    ASSERT_GE(roms, 1u);
    std::set<int> numbers;
    for (uint32_t i = 0; i < 260; ++i) {
        const uint32_t serial = 0x7A000000 + i;
        const std::string reply = send("add --serial " + hex8(serial) + " --heartbeat 0");
        ASSERT_EQ(reply.compare(0, 7, "ok usb "), 0) << reply;
        const int number = devnum(reply);
        ASSERT_TRUE(number >= 1 && number <= 127) << "appearance " << i << ": " << reply;
        numbers.insert(number);
        ASSERT_EQ(walk().count(serial), 1u) << "appearance " << i << ": " << reply;
        ASSERT_EQ(send("remove " + hex8(serial)), "ok removed " + hex8(serial));
    }
    EXPECT_GT(numbers.size(), 100u) << "numbers came round too soon";

    // More modules at once than the ports below the board's.
    std::vector<uint32_t> plugged;
    for (uint32_t i = 0; i < 60; ++i) {
        plugged.push_back(0x7B000000 + i);
        const std::string reply = send("add --serial " + hex8(plugged.back()) + " --heartbeat 0");
        ASSERT_EQ(reply.compare(0, 7, "ok usb "), 0) << reply;
    }
    const std::multiset<uint32_t> found = walk();
    for (uint32_t serial : plugged) EXPECT_EQ(found.count(serial), 1u) << hex8(serial);
    EXPECT_EQ(bootRoms(), roms) << "a module took the place of a board";
    for (uint32_t serial : plugged) send("remove " + hex8(serial));
}

// A socket path of this test's own under TMPDIR.
std::string scratchSocket(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/usbctl-" + std::to_string(getpid()) + "-" + name;
}

int connectTo(const std::string& path) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or `until` has arrived.
std::string readUntil(int fd, const std::string& until) {
    std::string got;
    char b[256];
    ssize_t n;
    while (got.find(until) == std::string::npos && (n = recv(fd, b, sizeof b, 0)) > 0)
        got.append(b, static_cast<size_t>(n));
    return got;
}

TEST(ControlSocket, AnswersEachLineInOrderAndEndsOverlongOnes) {
    const std::string path = scratchSocket("lines");
    ControlSocket socket(path, [](const std::string& line) { return "got " + line; });
    std::string error;
    ASSERT_TRUE(socket.start(&error)) << error;

    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // Two lines in one write, a third split across two, a CR LF ending.
    const std::string lines = "one\ntwo\nthr";
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    ASSERT_EQ(::send(fd, "ee\r\n", 4, 0), 4);
    EXPECT_EQ(readUntil(fd, "got three\n"), "got one\ngot two\ngot three\n");
    const std::string overlong(ControlSocket::kMaxLine + 10, 'x');
    ASSERT_EQ(::send(fd, overlong.data(), overlong.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(overlong.size()));
    EXPECT_EQ(readUntil(fd, "\n\n"),
              "error line longer than " + std::to_string(ControlSocket::kMaxLine) + " bytes\n");
    close(fd);

    // The next client is served as if nothing happened.
    std::string reply;
    EXPECT_TRUE(ControlSocket::send(path, "four", &reply)) << reply;
    EXPECT_EQ(reply, "got four");

    socket.stop();
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file outlived the socket";
    EXPECT_FALSE(ControlSocket::send(path, "five", &reply));
}

TEST(ControlSocket, TakesOverOnlyASocketNobodyAnswers) {
    const std::string path = scratchSocket("taken");
    std::string error;
    {
        ControlSocket live(path, [](const std::string&) { return "live"; });
        ASSERT_TRUE(live.start(&error)) << error;
        ControlSocket second(path, [](const std::string&) { return "second"; });
        EXPECT_FALSE(second.start(&error)) << "took the socket of a running simulator";
        std::string reply;
        EXPECT_TRUE(ControlSocket::send(path, "who", &reply));
        EXPECT_EQ(reply, "live") << "the refused socket removed the live one's file";
    }
    // A socket file left behind by a simulator that died.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(stale);
    {
        ControlSocket after(path, [](const std::string&) { return "after"; });
        EXPECT_TRUE(after.start(&error)) << error;
    }
    // A file that is not a socket is left alone.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ControlSocket onFile(path, [](const std::string&) { return ""; });
    EXPECT_FALSE(onFile.start(&error));
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(path.c_str());
}

}  // namespace
