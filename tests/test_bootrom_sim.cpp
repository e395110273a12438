// The simulated boot ROMs: their answers to good and bad requests, and
// third-party flashing tools (lpc21isp, imx_uart) driving them over a real
// pseudo-terminal, so that the simulators are checked against clients we
// did not write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ImxSdpRom.h"
#include "LpcIspRom.h"
#include "PtyServer.h"
#include "nxp_flash_sequence.h"
#include "tests_support.h"

using bootromsim::ImxSdpRom;
using bootromsim::LpcIspRom;
using bootromsim::PtyServer;
using testing_support::runProgram;
using testing_support::TempDir;

namespace {

std::vector<uint8_t> sRandom(size_t n, unsigned seed) {
    return nxpRandomBytes(n, seed);
}

// Passes no line rate, so tests built on this helper are unaffected by baud switching: the table
// of return codes goes on getting answers after a successful "B 115200 1".
std::string sFeed(LpcIspRom& rom, const std::string& text) {
    return rom.receive(text.data(), text.size());
}

// A ROM past the handshake, echo off, so each answer is just the reply.
void sSyncQuiet(LpcIspRom& rom) {
    // The order is fixed: "?" starts the handshake, the word confirms it, the crystal frequency in
    // kHz completes it, and only then are commands taken. "A 0" is still echoed itself, since echo
    // stops only after it. A failed ASSERT here leaves this helper, not the calling test.
    ASSERT_EQ(sFeed(rom, "?"), "Synchronized\r\n");
    ASSERT_EQ(sFeed(rom, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    ASSERT_EQ(sFeed(rom, "12000\r\n"), "12000\r\nOK\r\n");
    ASSERT_EQ(sFeed(rom, "A 0\r\n"), "A 0\r\n0\r\n");
}

testing_support::RunOptions sOptions(int timeoutMs) {
    testing_support::RunOptions o;
    o.timeoutMs = timeoutMs;
    return o;
}

bool sHave(const char* path) {
    return access(path, X_OK) == 0;
}

}  // namespace

TEST(LpcIspRom, HandshakeNeedsTheExactWordAndIgnoresNoise) {
    LpcIspRom rom;
    EXPECT_EQ(sFeed(rom, "xyz\r\n"), "");  // noise before "?" is not answered
    EXPECT_EQ(sFeed(rom, "?"), "Synchronized\r\n");
    EXPECT_EQ(sFeed(rom, "synchronised\r\n"), "synchronised\r\n");  // echoed, then back to autobaud
    EXPECT_FALSE(rom.synchronized());
    EXPECT_EQ(sFeed(rom, "?"), "Synchronized\r\n");
    // Two lines in one call are answered one after the other, just as if they had come separately.
    // The number is kept as the crystal frequency, and echo stays on until an "A 0" arrives.
    EXPECT_EQ(sFeed(rom, "Synchronized\r\n14746\r\n"), "Synchronized\r\nOK\r\n14746\r\nOK\r\n");
    EXPECT_TRUE(rom.synchronized());
    EXPECT_EQ(rom.crystalKHz(), 14746u);
    EXPECT_TRUE(rom.echo());
}

TEST(LpcIspRom, UnderstandsOnlyTheRateItSynchronisedAtOrWasSwitchedTo) {
    // Unlike sFeed, this tells the ROM the rate the client is sending at, which it compares with
    // its own.
    auto feed = [](LpcIspRom& rom, const std::string& text, uint32_t rate) {
        return rom.receive(text.data(), text.size(), rate);
    };
    LpcIspRom rom;
    EXPECT_EQ(feed(rom, "?", 57600), "Synchronized\r\n");
    EXPECT_EQ(feed(rom, "Synchronized\r\n14746\r\n", 57600),
              "Synchronized\r\nOK\r\n14746\r\nOK\r\n");
    EXPECT_EQ(rom.lineRate(), 57600u);
    EXPECT_EQ(feed(rom, "U 23130\r\n", 115200), "");  // framing errors: nothing arrives
    // The whole line is counted as lost: seven characters of "U 23130" plus CR and LF make 9. The
    // ROM stays locked because the command never reached it.
    EXPECT_EQ(rom.garbledBytes(), 9u);
    EXPECT_FALSE(rom.unlocked());
    // The switch is answered at the old rate; then only the new one works.
    EXPECT_EQ(feed(rom, "B 230400 1\r\n", 57600), "B 230400 1\r\n0\r\n");
    EXPECT_EQ(feed(rom, "U 23130\r\n", 57600), "");
    EXPECT_EQ(feed(rom, "U 23130\r\n", 230400), "U 23130\r\n0\r\n");
    EXPECT_TRUE(rom.unlocked());
    // An unknown rate (0) is always understood; a reset measures afresh.
    EXPECT_EQ(feed(rom, "A 0\r\n", 0), "A 0\r\n0\r\n");
    rom.reset();
    EXPECT_EQ(feed(rom, "?", 9600), "Synchronized\r\n");
    EXPECT_EQ(rom.lineRate(), 9600u);
}

TEST(LpcIspRom, FallsSilentAfterTheConfiguredNumberOfCommands) {
    bootromsim::LpcIspConfig config;
    // Handshake lines do not count towards the limit. "A 0" and "U 23130" use up the two commands
    // and are both answered; after that even "?" gets nothing.
    config.silentAfterCommands = 2;
    LpcIspRom rom(config);
    sSyncQuiet(rom);  // "A 0" is the first command
    EXPECT_EQ(sFeed(rom, "U 23130\r\n"), "0\r\n");
    EXPECT_EQ(sFeed(rom, "N\r\n"), "");
    EXPECT_EQ(sFeed(rom, "?"), "");
}

// All cases run in order on one ROM, so their position matters. "E 0 0" gives 15 while the ROM is
// locked, but 9 after "U 23130" has unlocked it, because the sector is then merely not prepared. A
// new case that unlocks, prepares or writes would change the replies below it.
TEST(LpcIspRom, ReturnCodesForBadArguments) {
    // Addresses are decimal, as the protocol sends them. 268439552 is 0x10001000 in RAM, so
    // 268439553 fails on alignment (13), and 524288 is 0x80000, just past the flash. For C, a
    // destination of 4224 is off the 256-byte boundary (3), a source ending in 554 is not word
    // aligned (2), and 2048 is not an accepted size (6). The blank check and the compare near the
    // end succeed because nothing has been programmed.
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"Q\r\n", "1\r\n"},
        {"U 1234\r\n", "16\r\n"},
        {"U\r\n", "12\r\n"},
        {"E 0 0\r\n", "15\r\n"},              // still locked
        {"C 0 268439552 256\r\n", "15\r\n"},  // still locked
        {"G 0 T\r\n", "15\r\n"},              // still locked
        {"U 23130\r\n", "0\r\n"},
        {"P 3 2\r\n", "7\r\n"},
        {"P 0 30\r\n", "7\r\n"},
        {"P x 1\r\n", "12\r\n"},
        {"E 0 0\r\n", "9\r\n"},  // not prepared
        {"W 268439553 4\r\n", "13\r\n"},
        {"W 268439552 6\r\n", "6\r\n"},
        {"W 0 4\r\n", "14\r\n"},          // flash is not RAM
        {"W 268468224 4\r\n", "14\r\n"},  // one past the local RAM
        {"R 1 4\r\n", "13\r\n"},
        {"R 0 2\r\n", "6\r\n"},
        {"R 524288 4\r\n", "14\r\n"},
        {"C 4224 268439552 256\r\n", "3\r\n"},  // 0x1080
        {"C 4096 268439554 256\r\n", "2\r\n"},
        {"C 4096 268439552 2048\r\n", "6\r\n"},
        {"C 524288 268439552 256\r\n", "5\r\n"},
        {"C 4096 4096 256\r\n", "4\r\n"},
        {"C 4096 268439552 256\r\n", "9\r\n"},  // sector 1 not prepared
        {"B 1000 1\r\n", "17\r\n"},
        {"B 115200 3\r\n", "18\r\n"},
        {"B 115200 1\r\n", "0\r\n"},
        {"A 2\r\n", "12\r\n"},
        {"G 0 X\r\n", "12\r\n"},
        {"I 0 29\r\n", "0\r\n"},
        {"M 0 4096 8\r\n", "0\r\n"},
        {"J\r\n", "0\r\n637615927\r\n"},
        {"K\r\n", "0\r\n4\r\n1\r\n"},
    };
    LpcIspRom rom;
    sSyncQuiet(rom);
    for (const Case& c : cases) EXPECT_EQ(sFeed(rom, c.command), c.reply) << c.command;
}

TEST(LpcIspRom, RamWriteWithResendThenCopyErasesAndPrograms) {
    LpcIspRom rom;
    sSyncQuiet(rom);
    // The first checksum is answered with RESEND although it is right, so the client's repeat path
    // runs without corrupting data.
    rom.forceResendAt(1);
    const std::vector<uint8_t> data = sRandom(1024, 7);
    ASSERT_EQ(sFeed(rom, "W 268439552 1024\r\n"), "0\r\n");
    // Sends bytes from..to as uuencoded lines of up to 45 bytes, then the decimal sum of the raw
    // bytes, and returns the reply to that sum. Data lines get no reply of their own. A block is
    // 20 lines, so 0 to 900 fills one; 900 to 1024 takes lines of 45, 45 and 34 bytes. The sum
    // starts at zero for each block.
    auto block = [&](size_t from, size_t to) {
        uint32_t sum = 0;
        for (size_t off = from; off < to; off += 45) {
            const size_t n = std::min<size_t>(45, to - off);
            EXPECT_EQ(sFeed(rom, bootromsim::uuEncodeLine(data.data() + off, n) + "\r\n"), "");
            for (size_t i = 0; i < n; ++i) sum += data[off + i];
        }
        return sFeed(rom, std::to_string(sum) + "\r\n");
    };
    EXPECT_EQ(block(0, 900), "RESEND\r\n");  // forced
    EXPECT_EQ(block(0, 900), "OK\r\n");
    EXPECT_EQ(block(900, 1024), "OK\r\n");
    EXPECT_EQ(rom.resendsSent(), 1u);

    // Address 4096 lies in sector 1, which is prepared once for the erase and again for the copy.
    // All five commands go in one call, and each gets its own 0.
    EXPECT_EQ(sFeed(rom, "U 23130\r\nP 1 1\r\nE 1 1\r\nP 1 1\r\nC 4096 268439552 1024\r\n"),
              "0\r\n0\r\n0\r\n0\r\n0\r\n");
    EXPECT_EQ(sFeed(rom, "C 5120 268439552 256\r\n"), "9\r\n");  // the copy used up the prepare
    // Code 8 says the sector is not blank. More text follows the code, so only its first three
    // characters are compared.
    EXPECT_EQ(sFeed(rom, "I 1 1\r\n").substr(0, 3), "8\r\n");
    const std::vector<uint8_t> flash = rom.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 4096));
    EXPECT_EQ(sFeed(rom, "M 4096 268439552 1024\r\n"), "0\r\n");
    // The RAM address is four bytes further on than in the compare above, so shifted random data
    // meets the flash and the compare fails with 10.
    EXPECT_EQ(sFeed(rom, "M 4096 268439556 8\r\n").substr(0, 4), "10\r\n");
}

TEST(LpcIspRom, BadChecksumOrShortLineGetsResend) {
    LpcIspRom rom;
    sSyncQuiet(rom);
    // The bytes add up to 10, so sending 11 is a wrong checksum for a sound line, while 10 after a
    // truncated line shows that a right sum does not make up for missing data. Each RESEND leaves
    // the write open for another try.
    const uint8_t four[4] = {1, 2, 3, 4};
    const std::string line = bootromsim::uuEncodeLine(four, 4) + "\r\n";
    EXPECT_EQ(sFeed(rom, "W 268439552 4\r\n" + line + "11\r\n"), "0\r\nRESEND\r\n");
    EXPECT_EQ(sFeed(rom, line.substr(0, 3) + "\r\n10\r\n"), "RESEND\r\n");  // truncated line
    EXPECT_EQ(sFeed(rom, line + "10\r\n"), "OK\r\n");
    EXPECT_EQ(rom.resendsSent(), 2u);
}

// Sectors 0 to 15 hold 4 KB each and 16 to 29 hold 32 KB each. The boundary is 16 * 0x1000 =
// 0x10000, and sector 29 starts at 0x10000 + 13 * 0x8000 = 0x78000. The first address past the
// flash maps to 30, one more than the last sector.
TEST(LpcIspRom, SectorMap) {
    struct Case {
        uint32_t address;
        unsigned sector;
    } cases[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15}, {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(LpcIspRom::sectorOf(c.address), c.sector) << std::hex << c.address;
    EXPECT_EQ(LpcIspRom::sectorStart(29) + LpcIspRom::sectorSize(29), LpcIspRom::kFlashSize);
}

TEST(ImxSdpRom, HidRepliesCarryReportIdsAndFixedSizes) {
    ImxSdpRom rom;
    // The leading 1 is the report ID, followed by a 16-byte command whose remaining fields are
    // zero. Replies come as report 3 with four bytes and report 4 with 64, each with its ID in
    // front.
    const uint8_t status[17] = {1, 0x05, 0x05};
    auto reports = rom.receiveReport(status, sizeof(status));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::vector<uint8_t>{3, 0x56, 0x78, 0x78, 0x56}));
    ASSERT_EQ(reports[1].size(), 65u);
    EXPECT_EQ(reports[1][0], 4);
    EXPECT_EQ(reports[1][1], 0xF0);

    // Write file: 2046 bytes in two data reports, completion after the last.
    const std::vector<uint8_t> image = sRandom(2046, 3);
    // Address and count are big-endian: 0x20000000 and 0x07FE, which is 2046. The command itself
    // gets no answer; the ROM waits until that many bytes have come.
    const uint8_t write[17] = {1, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x07, 0xFE};
    EXPECT_TRUE(rom.receiveReport(write, sizeof(write)).empty());
    std::vector<uint8_t> data{2};
    data.insert(data.end(), image.begin(), image.begin() + 1023);
    EXPECT_TRUE(rom.receiveReport(data.data(), data.size()).empty());
    // Count first, then value: this leaves a single byte, the report ID 2, ready for the second
    // 1023 bytes.
    data.assign(1, 2);
    data.insert(data.end(), image.begin() + 1023, image.end());
    reports = rom.receiveReport(data.data(), data.size());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1][1], 0x88);
    EXPECT_EQ(reports[1][4], 0x88);
    EXPECT_EQ(rom.memory(0x20000000, 2046), image);

    // Fuse reads answer the chip's identity; a read of 100 bytes takes two reports.
    const uint8_t cfg1[17] = {1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4};
    reports = rom.receiveReport(cfg1, sizeof(cfg1));
    ASSERT_EQ(reports.size(), 2u);
    // The value comes back low byte first, unlike the big-endian command fields. The top byte is
    // cast before the shift so that it cannot run into the sign bit of an int.
    EXPECT_EQ(
        reports[1][1] | reports[1][2] << 8 | reports[1][3] << 16 | uint32_t(reports[1][4]) << 24,
        bootromsim::ImxSdpConfig{}.cfg1);
    const uint8_t read100[17] = {1, 0x01, 0x01, 0x20, 0, 0, 0, 0x20, 0, 0, 0, 100};
    // One report 3, then 100 bytes split as 64 and 36.
    EXPECT_EQ(rom.receiveReport(read100, sizeof(read100)).size(), 3u);
}

TEST(ImxSdpRom, JumpNeedsAnImageVectorTable) {
    ImxSdpRom rom;
    // Serial commands have no report ID. The address is 0x20000400, the place the vector table
    // header is written to below.
    const uint8_t jump[16] = {0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00};
    // Nothing at the address: security mode and a failure status.
    EXPECT_EQ(rom.receiveSerial(jump, sizeof(jump)).size(), 8u);
    EXPECT_FALSE(rom.jumpedTo());
    const uint8_t write[16] = {0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0, 0, 0, 4};
    const uint8_t ivt[4] = {0xD1, 0x00, 0x20, 0x41};
    std::string out = rom.receiveSerial(write, sizeof(write));
    EXPECT_EQ(out, "");
    out = rom.receiveSerial(ivt, sizeof(ivt));
    EXPECT_EQ(out, std::string("\x56\x78\x78\x56\x88\x88\x88\x88", 8));
    // A successful jump sends just the four security bytes; the failed one above added four bytes
    // of status. The failed jump also left the ROM ready for the write in between.
    EXPECT_EQ(rom.receiveSerial(jump, sizeof(jump)).size(), 4u);
    EXPECT_EQ(rom.jumpedTo(), 0x20000400u);
}

TEST(ThirdPartyClients, Lpc21ispProgramsTheSimulatedRom) {
    if (!sHave("/usr/bin/lpc21isp")) GTEST_SKIP() << "lpc21isp is not installed";
    // Declared before the server, whose handler holds a reference to it, so the ROM is destroyed
    // after the server.
    LpcIspRom rom;
    PtyServer server([&](const uint8_t* d, size_t n) { return rom.receive(d, n); });
    ASSERT_TRUE(server.start()) << server.error();
    TempDir dir;
    // Twelve bytes more than 50 blocks of 4096, so the last block is only partly filled. The end
    // computed below rounds 204812 up to 51 * 4096 = 208896.
    std::vector<uint8_t> image = sRandom(200 * 1024 + 12, 11);
    testing_support::writeFile(dir.file("image.bin"), std::string(image.begin(), image.end()));
    auto r = runProgram(
        {"/usr/bin/lpc21isp", "-bin", dir.file("image.bin"), server.slavePath(), "115200", "14746"},
        sOptions(60000));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The tool stores the vector checksum at 0x1C; everything else is the image.
    const std::vector<uint8_t> flash = rom.flash();
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t w;
        memcpy(&w, flash.data() + 4 * i, 4);
        sum += w;
    }
    // The eight vector words add up to zero modulo 2^32, with unsigned wraparound intended. The
    // comparison with the image starts after them, at 0x20.
    EXPECT_EQ(sum, 0u);
    EXPECT_TRUE(std::equal(image.begin() + 0x20, image.end(), flash.begin() + 0x20));
    // Past the last copied block the flash is still erased.
    const size_t end = (image.size() + 4095) / 4096 * 4096;
    EXPECT_TRUE(std::all_of(flash.begin() + end, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(rom.startedAt(), 0u);
}

TEST(ThirdPartyClients, ImxUartLoadsAndStartsAnImage) {
    if (!sHave("/usr/bin/imx_uart")) GTEST_SKIP() << "imx_uart is not installed";
    bootromsim::ImxSdpConfig config;
    config.startBanner = "loader up\r\n";  // imx_uart waits for the started image to speak
    ImxSdpRom rom(config);
    PtyServer server([&](const uint8_t* d, size_t n) { return rom.receiveSerial(d, n); });
    ASSERT_TRUE(server.start()) << server.error();
    TempDir dir;
    std::vector<uint8_t> image = sRandom(20000, 5);
    // Image vector table at 0x400: header, entry, dcd 0, boot data, self.
    const uint32_t ivt[8] = {0x412000D1, 0x20002001, 0, 0, 0x20000420, 0x20000400, 0, 0};
    const uint32_t bootData[3] = {0x20000000, 20000, 0};
    // The image loads at 0x20000000, so offset 0x400 becomes 0x20000400, the address the table
    // gives for itself. Both tables go in before the file is written, so the memory comparison
    // covers them too.
    memcpy(image.data() + 0x400, ivt, sizeof(ivt));
    memcpy(image.data() + 0x420, bootData, sizeof(bootData));
    testing_support::writeFile(dir.file("image.bin"), std::string(image.begin(), image.end()));
    testing_support::writeFile(
        dir.file("rt.conf"),
        "mxrt1050\nhid,1024,0x20208000,0x20000000,128K,0x20200000,256K,0x80000000,32M\n");
    for (bool association : {true, false}) {
        // Both passes share one ROM and server, so the ROM is reset before each. The second pass
        // adds -N.
        rom.reset();
        std::vector<std::string> argv{"/usr/bin/imx_uart", "-n"};
        if (!association) argv.push_back("-N");
        argv.insert(argv.end(), {server.slavePath(), dir.file("rt.conf"), dir.file("image.bin")});
        auto r = runProgram(argv, sOptions(30000));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(rom.memory(0x20000000, 20000), image);
        EXPECT_EQ(rom.jumpedTo(), 0x20000400u);
    }
}

TEST(BootromSimProgram, ServesOnAPtyUntilTerminated) {
    const std::string program = std::string(BOOTROM_SIM_BIN);
    TempDir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "lpc", "--pty", "--flash-out",
              dir.file("flash.bin").c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit ends the child without running the test program's exit
        // handlers.
        _exit(127);
    }
    // With the parent's write end closed, read reports end of file if the child dies, and the loop
    // stops.
    close(out[1]);
    std::string line;
    char c;
    struct pollfd p = {out[0], POLLIN, 0};
    // Reads one byte at a time, so nothing after the newline is consumed, and waits at most five
    // seconds for each.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1 &&
           read(out[0], &c, 1) == 1)
        line += c;
    ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
    // Drops "pty " in front and the newline behind: "pty /dev/pts/3\n" has 15 characters, and 10
    // from offset 4 give the path.
    const std::string path = line.substr(4, line.size() - 5);

    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t;
    tcgetattr(fd, &t);
    // Without raw mode the terminal could echo the "?" back and translate the CR in the reply.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    ASSERT_EQ(write(fd, "?", 1), 1);
    std::string reply;
    p = {fd, POLLIN, 0};
    char buf[64];
    // The reply is 14 characters, 12 letters plus CR and LF, and may arrive in pieces.
    while (reply.size() < 14 && poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(reply, "Synchronized\r\n");

    kill(pid, SIGTERM);
    int status = 0;
    // Waiting comes before reading the flash file, so the program has finished writing it. The
    // status must be a normal exit with 0, not death by the signal.
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing_support::readFile(dir.file("flash.bin")).size(), LpcIspRom::kFlashSize);
}
