// NXPSerialClass: the table-driven rules, and whole exchanges with the
// simulated LPC17xx boot ROM (and with ports that are not one) over real
// pseudo-terminals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ImxSdpRom.h"
#include "Log.h"
#include "LpcIspRom.h"
#include "NXPSerial.h"
#include "PtyServer.h"
#include "log_capture.h"
#include "nxp_flash_sequence.h"
#include "tests_support.h"

using bootromsim::LpcIspRom;
using bootromsim::PtyServer;

namespace {

std::vector<uint8_t> sRandom(size_t n, unsigned seed) {
    return nxpRandomBytes(n, seed);
}

// A ROM on a pty with a connected, synchronised client.
struct Bench {
    // The handler keeps a pointer to this object, so a Bench has to stay where it was built and
    // cannot be copied or moved while the server exists.
    explicit Bench(const bootromsim::LpcIspConfig& config = {})
        : rom(config), server([this](const uint8_t* d, size_t n) { return rom.receive(d, n); }) {}
    // Starts the server first, because the path of the terminal's slave side is needed to connect.
    // It opens the link only; tests that need a synchronised ROM call Sync themselves.
    aErr connect() {
        if (!server.start()) return aErrIO;
        return nxp.Connect(server.slavePath().c_str(), 115200);
    }
    // The order of these members matters. The ROM is built before the server that calls it and
    // destroyed after it, and the client, declared last, goes first while its port still exists.
    LpcIspRom rom;
    PtyServer server;
    NXPSerialClass nxp;
};

// Python's binascii as an independent UU encoder ("`" for zero).
bool sPythonUU(const std::vector<uint8_t>& data, std::string& out) {
    // False means that no comparison is possible, not that the encoding is wrong; the caller turns
    // it into a skip.
    if (access("/usr/bin/python3", X_OK) != 0) return false;
    std::string hex;
    // Two hex digits and the terminating zero.
    char item[3];
    for (uint8_t b : data) {
        snprintf(item, sizeof(item), "%02x", b);
        hex += item;
    }
    // The data travels as hex because a program argument cannot hold a zero byte. b2a_uu encodes
    // one line, at most 45 bytes, which is the longest case used here.
    auto r = testing_support::runProgram(
        {"/usr/bin/python3", "-c",
         "import binascii,sys; sys.stdout.write(binascii.b2a_uu(bytes.fromhex(sys.argv[1]), "
         "backtick=True).decode())",
         hex});
    if (r.status != 0) return false;
    out = r.out;
    // b2a_uu ends its line with a newline, which the class's encoder leaves out.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

}  // namespace

// The table picks the slowest supported rate that is not below the request: 2400 gives index 0 and
// 2401 already index 1. Anything above 230400 falls back to index 2, the one for 9600.
TEST(NXPSerialRules, RateChoice) {
    struct Case {
        uint32_t requested;
        int index;
    } cases[] = {{115200, 6}, {100000, 6}, {0, 0},      {2400, 0},  {2401, 1},
                 {9600, 2},   {230400, 7}, {230401, 2}, {460800, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::BaudIndex(c.requested), c.index) << c.requested;
}

// The expected values fit (count + 2) * 9000 / rate, rounded up. For 45 bytes at 2400 that is 47 *
// 9000 / 2400 = 176.25, so 177, and even a count of zero waits 1 ms.
TEST(NXPSerialRules, WaitTime) {
    struct Case {
        uint32_t count, rate, ms;
    } cases[] = {
        {14, 115200, 2}, {0, 115200, 1}, {1, 230400, 1}, {45, 2400, 177}, {4096, 9600, 3842}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(c.count, c.rate), c.ms)
            << c.count << " at " << c.rate;
}

// Rounds up to the next size the ROM's copy command accepts: 256, 512, 1024 or 4096. 1025
// therefore jumps to 4096, zero still gives 256, and a count above 4096 comes back unchanged.
TEST(NXPSerialRules, CopyLength) {
    struct Case {
        uint32_t count, length;
    } cases[] = {{0, 256},     {1, 256},     {256, 256},   {257, 512},
                 {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
}

// Sectors 0 to 15 hold 4 KiB each and 16 to 29 hold 32 KiB each, together 512 KiB. An address from
// 0x80000 on gives 30, one past the last sector, so callers can tell it from a real one.
TEST(NXPSerialRules, SectorFromAddress) {
    struct Case {
        uint32_t address, sector;
    } cases[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
    // Agrees with the simulated chip's own map at every 2 KiB step.
    for (uint32_t a = 0; a <= LpcIspRom::kFlashSize; a += 0x800)
        ASSERT_EQ(NXPSerialClass::SectorFromAddress(a), LpcIspRom::sectorOf(a)) << std::hex << a;
}

// Both functions read a number out of a reply, but differ in strictness. The text lookup accepts a
// reply without a line end and even hex, so "0x0A" is code 10, while the return code needs a
// complete line.
TEST(NXPSerialRules, ErrorTextAndReturnCodes) {
    struct Text {
        const char* reply;
        const char* text;
    } texts[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"19", "CODE_READ_PROTECTION_ENABLED"},
                 {"20", "Unknown error"},
                 {"-1", "Unknown error"},
                 {"0x0A", "COMPARE_ERROR"}};
    for (const Text& t : texts)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(t.reply), t.text) << t.reply;

    // Code -1 stands for a reply without a usable number. In the last case the echoed command
    // comes first, and the code is taken from the line after it.
    struct Code {
        const char* line;
        bool ok;
        long code;
    } codes[] = {{"0\r\n", true, 0},    {"10\r\n", false, 10},    {"00\r\n", true, 0},
                 {"8\r\n", false, 8},   {"0", false, -1},         {"\r\n", false, -1},
                 {"OK\r\n", false, -1}, {"A 0\r\n0\r\n", true, 0}};
    for (const Code& c : codes) {
        // Starts at a value no case expects, which shows that the code is written on failure too.
        long code = 99;
        EXPECT_EQ(NXPSerialClass::ReturnCodeOK(c.line, strlen(c.line), &code), c.ok) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
}

// The first character is the byte count plus 32, so three bytes give '#'. "Cat" splits into the
// six-bit values 16, 54, 5 and 52, which plus 32 are '0', 'V', '%' and 'T'.
TEST(NXPSerialRules, UUEncodingMatchesAnIndependentEncoder) {
    struct Case {
        std::vector<uint8_t> data;
        const char* expected;  // when known by heart
    } cases[] = {
        {{0, 0, 0}, "#````"},      {{'C', 'a', 't'}, "#0V%T"},
        {sRandom(45, 1), nullptr}, {std::vector<uint8_t>(45, 0xFF), nullptr},
        {sRandom(44, 2), nullptr}, {{0x7F}, nullptr},
    };
    for (const Case& c : cases) {
        char out[64];
        // UUEncode fills the buffer and returns the length before the string is built from both,
        // so no terminating zero is needed.
        const std::string ours(out, NXPSerialClass::UUEncode(c.data.data(), c.data.size(), out));
        if (c.expected) {
            EXPECT_EQ(ours, c.expected);
        }
        // A full line is the length character, 45 + 32 = 77 or 'M', and 60 characters for the 45
        // bytes, four for every three.
        if (c.data.size() == 45) {
            EXPECT_EQ(ours.size(), 61u);
            EXPECT_EQ(ours[0], 'M');
        }
        // The skip leaves the test at once. Without Python, only the first case's known text has
        // been compared by then.
        std::string python;
        if (!sPythonUU(c.data, python))
            GTEST_SKIP() << "python3 is not available for the cross-check";
        EXPECT_EQ(ours, python);
    }
}

TEST(NXPSerialLink, SyncAndDeviceSerialNumber) {
    Bench b;
    ASSERT_EQ(b.connect(), aErrNone);
    EXPECT_EQ(b.nxp.baud(), 115200u);
    EXPECT_EQ(b.nxp.Sync(), aErrNone);
    // The simulated ROM learns the crystal frequency from the client during synchronisation, so
    // this shows that the handshake went past its first answer.
    EXPECT_EQ(b.rom.crystalKHz(), 14746u);
    ASSERT_EQ(b.nxp.GetDeviceID(), aErrNone);
    // A default configuration, the same as the one the Bench was built with, serves as the
    // expected serial number.
    const bootromsim::LpcIspConfig config;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.nxp.device_id()[i], config.serial[i]);
    int64_t part = 0;
    EXPECT_EQ(b.nxp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(b.nxp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(b.nxp.SetBaudRate(57600), aErrNone);
    EXPECT_EQ(b.nxp.SetBaudRate(1000), aErrParam);  // INVALID_BAUD_RATE
}

// Opening works on any terminal, so Connect has to succeed in every case and only Sync can tell
// that no LPC ROM is there.
TEST(NXPSerialLink, PortsThatAreNotAnLpcBootRom) {
    // Declared ahead of the table because its handler refers to it for as long as a server runs.
    bootromsim::ImxSdpRom imx;
    struct Case {
        const char* name;
        PtyServer::Handler handler;
    } cases[] = {
        {"silent", [](const uint8_t*, size_t) { return std::string(); }},
        {"chatty", [](const uint8_t*, size_t) { return std::string("hello there\r\nOK\r\n"); }},
        {"i.MX boot ROM", [&](const uint8_t* d, size_t n) { return imx.receiveSerial(d, n); }},
        {"echoes everything",
         [](const uint8_t* d, size_t n) {
             // Returns the client's own bytes, so the question mark comes back but the expected
             // word never does.
             return std::string(reinterpret_cast<const char*>(d), n);
         }},
        {"synchronised, then nothing",
         [](const uint8_t* d, size_t n) {
             // Gives the right first answer and then falls silent, so a Sync that stopped at that
             // word would wrongly succeed.
             return d[0] == '?' ? std::string("Synchronized\r\n") : std::string();
         }},
    };
    for (const Case& c : cases) {
        PtyServer server(c.handler);
        ASSERT_TRUE(server.start());
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(server.slavePath().c_str(), 115200), aErrNone);
        EXPECT_NE(nxp.Sync(), aErrNone) << c.name;
    }
}

// A true ROM behind a port that answers one step of the synchronisation
// wrongly: that step alone must refuse the port, however right the later
// steps are.
TEST(NXPSerialLink, OneWrongSynchronisationAnswerRefusesThePort) {
    struct Case {
        const char* name;
        const char* right;  // the answer changed, at its `which`th occurrence
        int which;
        const char* wrong;
    } cases[] = {
        {"\"Synchronized\" misspelt", "Synchronized\r\n", 1, "Synchronizeq\r\n"},
        {"no OK for the echoed \"Synchronized\"", "OK\r\n", 1, "NO\r\n"},
        {"no OK for the crystal rate", "OK\r\n", 2, "NO\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspRom rom;
        std::atomic<int> seen{0};
        PtyServer server([&](const uint8_t* d, size_t n) {
            std::string out = rom.receive(d, n);
            for (size_t at = out.find(c.right); at != std::string::npos;
                 at = out.find(c.right, at + 1))
                if (++seen == c.which) out.replace(at, strlen(c.right), c.wrong);
            return out;
        });
        ASSERT_TRUE(server.start());
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(server.slavePath().c_str(), 115200), aErrNone);
        EXPECT_EQ(nxp.Sync(), aErrParse);
        EXPECT_GE(seen.load(), c.which) << "the answer to change never came";
    }
    // The same ROM unchanged synchronises.
    Bench b;
    ASSERT_EQ(b.connect(), aErrNone);
    EXPECT_EQ(b.nxp.Sync(), aErrNone);
}

// A serial number needs the return code 0 and then four numeric lines. A refusal, too few lines or
// a line that is no number all end in aErrParam. The commands are sent without Sync, which a
// canned port could not answer.
TEST(NXPSerialLink, RepliesThatAreNotASerialNumberOrSuccess) {
    // A port that echoes the command and then answers with a canned reply.
    struct Case {
        const char* reply;
        std::function<aErr(NXPSerialClass&)> call;
        aErr expected;
    } cases[] = {
        {"0\r\n1\r\n2\r\n3\r\n4\r\n", [](NXPSerialClass& n) { return n.GetDeviceID(); }, aErrNone},
        {"1\r\n", [](NXPSerialClass& n) { return n.GetDeviceID(); }, aErrParam},
        {"0\r\n1\r\n2\r\n", [](NXPSerialClass& n) { return n.GetDeviceID(); }, aErrParam},
        {"0\r\n1\r\nx\r\n3\r\n4\r\n", [](NXPSerialClass& n) { return n.GetDeviceID(); }, aErrParam},
        {"10\r\n", [](NXPSerialClass& n) { return n.Unlock(); }, aErrParam},
        {"0\r\n", [](NXPSerialClass& n) { return n.Unlock(); }, aErrNone},
        {"", [](NXPSerialClass& n) { return n.Unlock(); }, aErrParam},
        {"0\r\n",
         [](NXPSerialClass& n) {
             return n.Write(NXPSerialClass::WRITE_ADDRESS, 4, (const uint8_t*)"abcd");
         },
         aErrIO},  // the checksum answer "0" is neither OK nor RESEND
    };
    for (const Case& c : cases) {
        std::string reply = c.reply;
        // The handler owns a copy of the reply. It echoes whatever arrives, but adds the reply
        // only to a piece holding a newline, so a command that comes in several pieces is not
        // answered early.
        PtyServer server([reply](const uint8_t* d, size_t n) {
            std::string out(reinterpret_cast<const char*>(d), n);
            if (memchr(d, '\n', n)) out += reply;
            return out;
        });
        ASSERT_TRUE(server.start());
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(server.slavePath().c_str(), 115200), aErrNone);
        EXPECT_EQ(c.call(nxp), c.expected) << c.reply;
    }
}

// The first seven calls break one rule each: a length that is zero or not a multiple of four, a
// flash address off the 256-byte grid, a copy size the ROM does not know, or a first sector behind
// the last.
TEST(NXPSerialLink, BadArgumentsAreRefusedWithoutSending) {
    Bench b;
    ASSERT_EQ(b.connect(), aErrNone);
    ASSERT_EQ(b.nxp.Sync(), aErrNone);
    uint8_t data[8] = {};
    EXPECT_EQ(b.nxp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(b.nxp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(b.nxp.Read(0, 6, data), aErrParam);
    EXPECT_EQ(b.nxp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(b.nxp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(b.nxp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(b.nxp.Erase(3, 2), aErrParam);
    EXPECT_EQ(b.nxp.Unlock(), aErrNone);
    // Unlock is the only command the ROM has logged, which proves that the refused calls sent
    // nothing. The check has to stand before the calls below, which do reach the ROM.
    EXPECT_EQ(b.rom.commandLog(), std::vector<std::string>{"U 23130"});
    // The ROM's own refusals come back as aErrParam.
    EXPECT_EQ(b.nxp.Erase(0, 0), aErrParam);  // not prepared
    // Sector 30 is one past the last, and here the ROM finds that out, not the class.
    EXPECT_EQ(b.nxp.Prepare(0, 30), aErrParam);
}

TEST(NXPSerialLink, FlashSeveralHundredKiBWithResendAndReadBack) {
    Bench b;
    ASSERT_EQ(b.connect(), aErrNone);
    ASSERT_EQ(b.nxp.Sync(), aErrNone);
    ASSERT_EQ(b.nxp.GetDeviceID(), aErrNone);
    // 307220 bytes, which is no multiple of a copy size, so the last copy is only partly filled by
    // the image.
    const std::vector<uint8_t> image = sRandom(300 * 1024 + 20, 42);
    b.rom.forceResendAt(150);  // somewhere in the middle of the image
    ASSERT_EQ(nxpFlashImage(b.nxp, image, 0), aErrNone);
    EXPECT_EQ(b.rom.resendsSent(), 1u);
    EXPECT_TRUE(b.nxp.echo());

    // The image ends at 0x4B014. A 4096-byte copy from 0x4B000 reaches 0x4C000, which is where the
    // check for erased flash begins.
    const std::vector<uint8_t> flash = b.rom.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Past the image the last copy wrote whatever the staging buffer held;
    // further on the flash is still erased.
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x4C000, flash.end(), [](uint8_t x) { return x == 0xFF; }));

    // Read back across sectors with echo on, with a checksum disagreement.
    b.rom.corruptReadChecksumAt(2);
    std::vector<uint8_t> back(image.size() & ~size_t(3));
    // Reads 0xC00 up to 0x2C00, so the range starts inside sector 0, covers sector 1 and ends
    // inside sector 2.
    ASSERT_EQ(b.nxp.Read(0x1000 - 0x400, 8192, back.data()), aErrNone);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 8192, image.begin() + 0xC00));
    EXPECT_EQ(b.rom.readResendsReceived(), 1u);
    // The whole image is read once more without echo, where replies no longer begin with a copy of
    // the command.
    ASSERT_EQ(b.nxp.SetEcho(false), aErrNone);
    ASSERT_EQ(b.nxp.Read(0, static_cast<uint32_t>(back.size()), back.data()), aErrNone);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
    ASSERT_EQ(b.nxp.SetEcho(true), aErrNone);

    EXPECT_EQ(b.nxp.ExecuteFrom(0), aErrNone);
    EXPECT_EQ(b.rom.startedAt(), 0u);
}

// Up to two refused checksums in one Write are made good, whether they follow each other or not. A
// third ends the call with aErrTimeout.
TEST(NXPSerialLink, ResendBudgetPerCall) {
    struct Case {
        bool echo;
        std::vector<unsigned> resends;  // which checksums (1-based) the ROM refuses
        aErr result;
    } cases[] = {
        {true, {2}, aErrNone},
        {false, {1, 2}, aErrNone},
        {false, {1, 2, 3}, aErrTimeout},
        {true, {1, 3}, aErrNone},
    };
    for (const Case& c : cases) {
        // A fresh ROM and link for each case, so neither forced refusals nor the echo setting
        // carry over.
        Bench b;
        ASSERT_EQ(b.connect(), aErrNone);
        ASSERT_EQ(b.nxp.Sync(), aErrNone);
        if (!c.echo) {
            ASSERT_EQ(b.nxp.SetEcho(false), aErrNone);
        }
        for (unsigned r : c.resends) b.rom.forceResendAt(r);
        // A checksum follows every 20 lines of 45 bytes, so the blocks hold 900, 900 and 200
        // bytes.
        const std::vector<uint8_t> data = sRandom(2000, 3);  // three checksum blocks
        EXPECT_EQ(b.nxp.Write(NXPSerialClass::WRITE_ADDRESS, 2000, data.data()), c.result);
        // Reading back shows that the repeated blocks landed in their own place and were not
        // appended.
        if (c.result == aErrNone) {
            std::vector<uint8_t> back(2000);
            ASSERT_EQ(b.nxp.Read(NXPSerialClass::WRITE_ADDRESS, 2000, back.data()), aErrNone);
            EXPECT_EQ(back, data);
        }
    }
}

TEST(NXPSerialLink, ReadGivesUpAfterRepeatedChecksumErrors) {
    Bench b;
    ASSERT_EQ(b.connect(), aErrNone);
    ASSERT_EQ(b.nxp.Sync(), aErrNone);
    // 1024 bytes make only two checksum blocks, so the three bad checksums include at least one
    // for a block sent again.
    for (unsigned i = 1; i <= 3; ++i) b.rom.corruptReadChecksumAt(i);
    std::vector<uint8_t> back(1024);
    EXPECT_EQ(b.nxp.Read(0, 1024, back.data()), aErrTimeout);
}

TEST(NXPSerialLink, ConnectReportsTheStreamError) {
    NXPSerialClass nxp;
    // The error from opening the port reaches the caller unchanged, and disconnecting afterwards
    // is not an error.
    EXPECT_EQ(nxp.Connect("/nonexistent/ttyS9", 115200), aErrNotFound);
    EXPECT_EQ(nxp.Disconnect(), aErrNone);
}

TEST(NXPSerialLink, SameFlashAsLpc21isp) {
    if (access("/usr/bin/lpc21isp", X_OK) != 0) GTEST_SKIP() << "lpc21isp is not installed";
    // 256 KiB whose vector checksum is already right, so the tool leaves it as is.
    std::vector<uint8_t> image = sRandom(256 * 1024, 77);
    // The boot ROM takes code as valid when the first eight vectors add up to zero, and lpc21isp
    // writes that sum into the image itself. Without this step the two flashes would differ in
    // that word.
    nxpSetVectorChecksum(image);

    Bench ours;
    ASSERT_EQ(ours.connect(), aErrNone);
    ASSERT_EQ(ours.nxp.Sync(), aErrNone);
    ASSERT_EQ(nxpFlashImage(ours.nxp, image, 0), aErrNone);

    // Declared before the server, whose handler refers to it.
    LpcIspRom theirs;
    PtyServer server([&](const uint8_t* d, size_t n) { return theirs.receive(d, n); });
    ASSERT_TRUE(server.start());
    testing_support::TempDir dir;
    testing_support::writeFile(dir.file("image.bin"), std::string(image.begin(), image.end()));
    testing_support::RunOptions options;
    options.timeoutMs = 60000;
    auto r = testing_support::runProgram(
        {"/usr/bin/lpc21isp", "-bin", dir.file("image.bin"), server.slavePath(), "115200", "14746"},
        options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Compares the entire flash, the part past the image included. The plain == keeps a mismatch
    // from printing both contents.
    EXPECT_TRUE(ours.rom.flash() == theirs.flash());
    const std::vector<uint8_t> flash = theirs.flash();
    // Needed as well, because two flashes with the same wrong content would pass the comparison
    // above.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// In the sent line the hex bytes are followed by the same text, with CR and LF shown as blanks.
// The 14 bytes awaited are "Synchronized" and its line end, and the 22 ms are 20 more than
// WAIT_TIME_MS gives for them.
TEST(NXPSerialLink, TraceLinesFollowTheirPackageBits) {
    struct Case {
        uint32_t package;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } cases[] = {
        {0, {}, {"Sending:[", "GetEcho(", "Setting device echo", "Response() wait"}},
        {DEBUG_NXPSerial,
         {"Setting device echo 0\n", "Creating serial connection: ["},
         {"Sending:[", "GetEcho("}},
        {DEBUG_NXPSerial_E,
         {"GetEcho([", "Response() wait for serial [14 bytes, 115200, 22 ms]"},
         {"Sending:["}},
        {DEBUG_NXPSerial_SR,
         {"Sending:[41 20 30 0D 0A] [A 0  ]", "GetLine() Received: [30 0D 0A]"},
         {"GetEcho(", "Setting device echo"}},
    };
    for (const Case& c : cases) {
        std::string text;
        {
            // The capture encloses the Bench, so lines traced while the link is being closed are
            // caught too, and the text is read before the capture ends.
            LogCapture trace(c.package);
            {
                Bench b;
                // The results are ignored here, as only the trace is judged.
                b.connect();
                b.nxp.Sync();
                b.nxp.SetEcho(false);
            }
            text = trace.text();
        }
        for (const char* p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << std::hex << c.package << ": " << p;
        // The absent texts belong to other bits, so a line traced under the wrong one fails here.
        for (const char* a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << std::hex << c.package << ": " << a;
    }
}
