// The serial-port stream over a real pseudo-terminal pair: the stream opens
// the terminal side, the test plays the device on the master side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "aStream.h"
#include "aStream_CobsEncoding.h"
#include "stream_wake_checks.h"
#include "tests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns both descriptors of the pair and closes them at the end of the scope.
struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the terminal stays configured between opens
    std::string path;
    // If openpty fails, path stays empty and both descriptors stay at -1. Nothing is thrown, so a
    // test notices through the empty path or the failing open.
    Pty() {
        char name[128] = {0};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~Pty() {
        closeMaster();
        if (slave >= 0) close(slave);
    }
    // Can be called more than once: the reset to -1 turns a later call, the destructor's included,
    // into nothing.
    void closeMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    // Reads the settings through the slave descriptor kept here, so they can be seen before the
    // stream opens the port and after it has closed it.
    termios settings() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    // Collects up to count bytes for at most about five seconds and returns what it has. The 50 ms
    // polls let the deadline be checked even when the line stays silent.
    std::string receive(size_t count) const {
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        char buffer[256];
        while (got.size() < count && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            // Never asks for more than is still missing, so later bytes stay queued for the next
            // call.
            const ssize_t n = read(master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

// Repeats the read only while the stream says aErrNotReady, and after five seconds hands that same
// code back. Each try asks for all n bytes from the start of the buffer, so it relies on an
// unfinished read leaving its bytes for the next one. out changes only on success.
aErr readWithin(aStream* stream, std::string& out, size_t n) {
    std::string buffer(n, '\0');
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const aErr err = aStream_Read(stream, buffer.data(), n);
        if (err != aErrNotReady || Clock::now() > deadline) {
            if (err == aErrNone) out = buffer;
            return err;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(aStreamSerial, AppliesRawSettingsAndRestoresTheOriginal) {
    // The four numbers are the stream's own codes, not rates or counts: baud code 6 means 115200,
    // and data bits code 1 means seven bits. Code 8 is one past the last valid baud code.
    struct Case {
        uint32_t baud, parity, dataBits, stopBits;
        speed_t speed;
        tcflag_t size;
    } cases[] = {
        {0, 0, 0, 0, B2400, CS8},   {2, 0, 0, 0, B9600, CS8}, {6, 0, 0, 0, B115200, CS8},
        {7, 1, 1, 1, B230400, CS7}, {8, 0, 0, 0, B0, CS8}, /* unknown code: speed 0 */
    };
    for (const Case& c : cases) {
        // A fresh terminal for each row, so settings left by one case cannot make the next one
        // pass.
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        termios before = pty.settings();
        // Line mode and echo are switched on first, so that raw mode is a real change and the
        // restoration at the end can be seen.
        before.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), c.baud, c.parity, c.dataBits, c.stopBits,
                                       &stream),
                  aErrNone)
            << c.baud;
        const termios t = pty.settings();
        // The output and input speeds are stored separately, so both are checked.
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
        // A pseudo-terminal forces CS8 without parity, whatever is asked;
        // the character size is only seen in the eight-bit cases.
        if (c.size == CS8) {
            EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.baud;
        }
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits != 0) << c.baud;
        EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity != 0) << c.baud;
        EXPECT_TRUE(t.c_iflag & IGNBRK);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.baud;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.baud;
        // With VMIN and VTIME both 0 a read returns at once with whatever is there, which the
        // stream's non-blocking reads need.
        EXPECT_EQ(t.c_cc[VMIN], 0) << c.baud;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.baud;

        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        const termios after = pty.settings();
        // Compared with the settings taken before the open, so closing must bring back line mode
        // and echo and not just some usable default.
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO)) << c.baud;
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << c.baud;
    }
}

TEST(aStreamSerial, BytesTravelBothWaysAndReadsNeverBlock) {
    Pty pty;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);

    uint8_t byte;
    // Nothing has been sent yet, so the read must come back at once with aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);

    // Every byte value, 0x00, XON/XOFF and line ends included, passes untouched.
    std::string all;
    // In line mode 0x03 would raise a signal, 0x0D could become 0x0A, and 0x11 and 0x13 would be
    // taken as flow control. An exact match of all 256 values shows that this processing is off.
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
    ASSERT_EQ(write(pty.master, all.data(), all.size()), 256);
    std::string got;
    ASSERT_EQ(readWithin(stream, got, all.size()), aErrNone);
    EXPECT_EQ(got, all);

    ASSERT_EQ(aStream_Write(stream, all.data(), all.size()), aErrNone);
    // The way out is checked too: with output processing on, a line feed could leave as carriage
    // return plus line feed and shift every byte after it.
    EXPECT_EQ(pty.receive(all.size()), all);
    ASSERT_EQ(aStream_Write(stream, "Z", 1), aErrNone);
    EXPECT_EQ(pty.receive(1), "Z");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(aStreamSerial, AwaitSleepsOnThePortUntilAByteArrives) {
    Pty pty;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);

    // Nothing comes: the wait ends with aErrNotReady, without spinning.
    const clock_t cpuBefore = clock();
    EXPECT_EQ(aStream_Await(stream, 200), aErrNotReady);
    EXPECT_LT(double(clock() - cpuBefore) / CLOCKS_PER_SEC, 0.1);

    // A byte written while the reader waits ends the wait; it is then read.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(pty.master, "K", 1);
    });
    // The limit is far above the 50 ms delay, so a slow machine does not fail here; aErrNone shows
    // that the byte ended the wait and not the timeout.
    EXPECT_EQ(aStream_Await(stream, 5000), aErrNone);
    device.join();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'K');

    // A byte given back counts as readable; a vanished device ends the wait
    // so that the next read reports it.
    ASSERT_EQ(aStreamBufferChar(stream, 'Q'), aErrNone);
    EXPECT_EQ(aStream_Await(stream, 5000), aErrNone);
    // Takes the returned byte out again, so that the next wait can only be ended by the vanished
    // device.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    pty.closeMaster();
    // aErrNone here means that a read will not have to wait, not that data exists: the read that
    // follows gives the error.
    EXPECT_EQ(aStream_Await(stream, 5000), aErrNone);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A stop ends the reader's wait on a quiet port, plain or framed.
TEST(aStreamSerial, WakeEndsOneWaitOnAQuietPort) {
    using Create = aErr (*)(const char*, uint32_t, uint32_t, uint32_t, uint32_t, aStream**);
    // Both create functions have the same signature, so one loop can run the same check on the
    // plain and the framed stream.
    const struct {
        const char* label;
        Create create;
    } kinds[] = {{"plain", aStream_CreateSerial}, {"framed", aStream_CreateSerial_Packetized}};
    for (const auto& kind : kinds) {
        // Adds the kind to failure messages, including those raised inside the shared check.
        SCOPED_TRACE(kind.label);
        Pty pty;
        aStream* stream = nullptr;
        ASSERT_EQ(kind.create(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
        wakechecks::ExpectWakeEndsOneWait(stream);
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

TEST(aStreamSerial, VanishedDeviceIsAFailureNotSilence) {
    Pty pty;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    pty.closeMaster();
    uint8_t byte;
    // With the master closed the terminal is hung up. The reader must get aErrIO, because
    // aErrNotReady would make it wait for a device that is gone.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(aStreamSerial, OpenFailures) {
    testing_support::TempDir dir;
    // /dev/null can be opened but is not a terminal. The rows with a bad code still expect
    // aErrParam and not aErrIO, so the codes must be refused before the terminal check decides.
    // The 5000-character path is an argument error, not a missing device.
    struct Case {
        const char* label;
        std::string path;
        uint32_t dataBits, stopBits;
        bool nullOut;
        aErr result;
    } cases[] = {
        {"missing device", dir.file("ttyNone"), 0, 0, false, aErrNotFound},
        {"data bits 2", "/dev/null", 2, 0, false, aErrParam},
        {"stop bits 2", "/dev/null", 0, 2, false, aErrParam},
        {"no output", "/dev/null", 0, 0, true, aErrParam},
        {"not a terminal", "/dev/null", 0, 0, false, aErrIO},
        {"path too long", std::string(5000, 'p'), 0, 0, false, aErrParam},
    };
    for (const Case& c : cases) {
        aStream* stream = nullptr;
        EXPECT_EQ(aStream_CreateSerial(c.path.c_str(), 6, 0, c.dataBits, c.stopBits,
                                       c.nullOut ? nullptr : &stream),
                  c.result)
            << c.label;
        // No failure may leave a handle behind. In the row without an output the variable is
        // simply never passed.
        EXPECT_EQ(stream, nullptr) << c.label;
    }
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, 0, 0, 0, &stream), aErrParam);
}

TEST(aStreamSerial, DeviceWithoutAccessRights) {
    Pty pty;
    // Mode 0600 leaves the terminal to its owner alone, so another user must be refused.
    ASSERT_EQ(chmod(pty.path.c_str(), 0600), 0);
    // Root is never refused; try as an unprivileged user in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit code 100 tells the parent that the privileges could not be dropped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        aStream* stream = nullptr;
        const aErr err = aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream);
        // The child reports through its exit code: 0 for the expected refusal without a stream, 1
        // for anything else. _exit leaves at once, so the copied test program does not run its
        // exit handlers or flush its buffers twice.
        _exit(err == aErrPermission && stream == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(aStreamSerial, WriteGivesUpOnAPortThatTakesNothing) {
    // The device side never reads: the terminal's queue fills, then the
    // write must end with a time-out instead of waiting for ever, and the
    // stream must still close at once although bytes are left unsent.
    Pty pty;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    // 1 << 20 is 1048576 bytes, far more than the terminal queues, so the write cannot finish
    // without a reader.
    const std::string big(1 << 20, 'Z');
    EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrTimeout);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // The port still works for the next opener once the device reads again.
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    char drain[4096];
    while (read(pty.master, drain, sizeof drain) > 0) {
        pollfd p{pty.master, POLLIN, 0};
        // The zero timeout ends the loop once nothing is left, because another read on the
        // blocking master would wait for bytes that never come.
        if (poll(&p, 1, 0) != 1) break;
    }
    EXPECT_EQ(aStream_Write(stream, "ok", 2), aErrNone);
    EXPECT_NE(pty.receive(2).find("ok"), std::string::npos);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(aStreamSerial, BaudCodesAndRatesAreOneTable) {
    const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // Adding a baud code without extending this list stops the build instead of reading past the
    // end of the array.
    static_assert(sizeof rates / sizeof rates[0] == aSTREAM_BAUD_CODES, "one rate per code");
    for (uint32_t code = 0; code < aSTREAM_BAUD_CODES; ++code) {
        EXPECT_EQ(aStream_BaudRate(code), rates[code]) << code;
        // 99 is no valid code, so a call that returned success without storing anything would be
        // caught.
        uint32_t back = 99;
        EXPECT_EQ(aStream_BaudCode(rates[code], &back), aErrNone) << rates[code];
        EXPECT_EQ(back, code) << rates[code];
    }
    // The first code past the table gives 0, which serves as the answer for an unknown code.
    EXPECT_EQ(aStream_BaudRate(aSTREAM_BAUD_CODES), 0u);
    // 115201 lies one above a valid rate and 14400 between two of them, so the lookup must match
    // exactly and never round to a neighbour.
    for (uint32_t rate : {0u, 1200u, 14400u, 115201u, 460800u}) {
        uint32_t code = 99;
        EXPECT_EQ(aStream_BaudCode(rate, &code), aErrParam) << rate;
        // A refused rate leaves the caller's variable as it was, unlike the create functions,
        // which clear their output.
        EXPECT_EQ(code, 99u) << rate;
    }
    EXPECT_EQ(aStream_BaudCode(9600, nullptr), aErrParam);
}
