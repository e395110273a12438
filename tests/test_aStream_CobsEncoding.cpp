// Serial packet framing: exact frames, corrupted and noisy input, failures
// of the line, and the framed serial stream over a real pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aStream_CobsEncoding.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The line under the framing: bytes to hand to get, then a result; what
// was written.
struct Line {
    std::deque<uint8_t> input;
    // What sGet answers once input is used up; set it to a failure to break the line in the middle
    // of a frame.
    aErr whenEmpty = aErrNotReady;
    Bytes written;
    // One entry for each sWrite call, refused ones included, so it counts the frames tried while
    // written holds only those that went out.
    std::vector<size_t> writeSizes;
    int failWrites = 0;  // this many writes fail first
    int deleted = 0;
    void feed(const Bytes& b) { input.insert(input.end(), b.begin(), b.end()); }
};

aErr sGet(uint8_t* byte, void* ref) {
    Line* l = static_cast<Line*>(ref);
    if (l->input.empty()) return l->whenEmpty;
    *byte = l->input.front();
    l->input.pop_front();
    return aErrNone;
}
// Leaves writeSizes alone, so bytes put singly never look like a frame there.
aErr sPut(uint8_t byte, void* ref) {
    static_cast<Line*>(ref)->written.push_back(byte);
    return aErrNone;
}
aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    Line* l = static_cast<Line*>(ref);
    l->writeSizes.push_back(length);
    // The size is already recorded at this point, but a refused write leaves nothing in written.
    if (l->failWrites > 0) {
        --l->failWrites;
        return aErrIO;
    }
    l->written.insert(l->written.end(), data, data + length);
    return aErrNone;
}
aErr sDelete(void* ref) {
    static_cast<Line*>(ref)->deleted++;
    return aErrNone;
}

struct Framed {
    Line line;
    aStream* stream = nullptr;
    // Uses EXPECT because gtest's fatal assertions return from the function and cannot be used in
    // a constructor. The stream keeps the address of line, so a Framed must stay in place.
    Framed() {
        EXPECT_EQ(aStream_CreateCobsEncoding(sGet, sPut, sWrite, sDelete, &line, &stream),
                  aErrNone);
    }
    ~Framed() { aStream_Destroy(&stream); }
};

// Reads one packet (address, length, data) from a framing stream, trying
// get until a packet is out, a failure is seen, or the attempts run out.
// Failures met on the way are collected.
struct Read {
    Bytes packet;
    std::vector<aErr> failures;
};

// Never waits: each "not ready" uses up one attempt, which bounds the loop when the input holds no
// complete packet.
Read readPacket(aStream* stream, int attempts = 10000) {
    Read r;
    uint8_t byte;
    // Enough for address and length; the true size is known only once the length byte is in.
    size_t want = 2;
    while (attempts-- > 0 && r.packet.size() < want) {
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            r.packet.push_back(byte);
            // The second byte is the length. For 04 03 03 40 20 it raises want from 2 to 5; a
            // length of 0 leaves it at 2 and the loop ends.
            if (r.packet.size() == 2) want = 2 + byte;
        } else if (err != aErrNotReady) {
            r.failures.push_back(err);
            // A damaged frame is followed by more input, so reading goes on after aErrPacket. Any
            // other failure concerns the line itself and ends the attempt.
            if (err != aErrPacket) break;
        }
    }
    return r;
}

// The length is stored in one byte, so data must stay below 256 bytes; the tests here use at most
// 28.
Bytes packetBytes(uint8_t address, const Bytes& data) {
    Bytes b{address, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace

TEST(aStreamCobs, PacketsBecomeExactFrames) {
    struct Case {
        const char* label;
        Bytes packet;
        // In COBS a code byte tells how far the next zero is. Packet 02 00 with check byte 91
        // becomes 02 02, then 02 91: the second code stands in for the zero length byte. The final
        // 00 is the delimiter.
        Bytes frame;
    } cases[] = {
        {"address 2, no data", {0x02, 0x00}, {0x02, 0x02, 0x02, 0x91, 0x00}},
        {"get request to address 4",
         {0x04, 0x03, 0x03, 0x40, 0x20},
         {0x07, 0x04, 0x03, 0x03, 0x40, 0x20, 0xCB, 0x00}},
    };
    for (const Case& c : cases) {
        Framed f;
        ASSERT_EQ(aStream_Write(f.stream, c.packet.data(), c.packet.size()), aErrNone) << c.label;
        EXPECT_EQ(f.line.written, c.frame) << c.label;
        // And back: the frame yields the packet.
        f.line.feed(c.frame);
        // The same stream reads what it wrote, so the two directions must not disturb each other's
        // state.
        Read r = readPacket(f.stream);
        EXPECT_EQ(r.packet, c.packet) << c.label;
        EXPECT_TRUE(r.failures.empty()) << c.label;
    }
}

TEST(aStreamCobs, WriteFramesEveryPacketHoweverTheBytesAreSplit) {
    Framed whole;
    Bytes stream;            // three packets back to back, one refused byte in front
    stream.push_back(0x00);  // no packet starts with address 0: dropped
    for (const Bytes& p :
         {packetBytes(2, {}), packetBytes(4, {3, 0x40, 0x20}), packetBytes(6, Bytes(28, 0))})
        stream.insert(stream.end(), p.begin(), p.end());
    ASSERT_EQ(aStream_Write(whole.stream, stream.data(), stream.size()), aErrNone);
    // A frame is 3 bytes longer than its packet: code byte, check byte and delimiter. Packets of
    // 2, 5 and 30 bytes give 5, 8 and 33, each sent in a single write, and the refused byte in
    // front produces none.
    EXPECT_EQ(whole.line.writeSizes, (std::vector<size_t>{5, 8, 33}));

    // A one-byte aStream_Write is a put (unframed), so pieces are >= 2 bytes.
    for (size_t piece : {2u, 3u, 5u, 7u}) {
        Framed split;
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min(piece, stream.size() - at);
            // Takes a last lone byte along with this piece; written by itself it would go through
            // put and reach the line raw.
            if (stream.size() - at - n == 1) ++n;
            ASSERT_EQ(aStream_Write(split.stream, &stream[at], n), aErrNone);
            at += n;
        }
        // Pieces cut across headers and packet ends, so a packet begun in one write must be
        // completed by later ones with the same frames as a result.
        EXPECT_EQ(split.line.written, whole.line.written) << piece;
    }

    // A 28-byte packet of zeros is the longest frame: 33 bytes.
    const Bytes last(whole.line.written.end() - 33, whole.line.written.end());
    EXPECT_EQ(last.back(), 0x00);
    // Leaves the delimiter out of the count. Even with 28 zeros as data, no zero may occur
    // earlier, because a reader would take it for the end of the frame.
    EXPECT_EQ(std::count(last.begin(), last.end() - 1, 0), 0);
}

TEST(aStreamCobs, WriteFailureIsReportedAfterTheRestIsSent) {
    Framed f;
    f.line.failWrites = 1;
    Bytes two = packetBytes(2, {1});
    const Bytes second = packetBytes(4, {2});
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(aStream_Write(f.stream, two.data(), two.size()), aErrIO);
    // Both frames were tried: the failure of the first is remembered for the result and does not
    // hold back the second.
    EXPECT_EQ(f.line.writeSizes.size(), 2u);
    f.line.feed(f.line.written);
    EXPECT_EQ(readPacket(f.stream).packet, second);
}

TEST(aStreamCobs, DamagedFramesAreReportedOnceAndDropped) {
    const Bytes good = {0x07, 0x04, 0x03, 0x03, 0x40, 0x20, 0xCB, 0x00};
    Bytes badCrc = good;
    // Flips one bit, CB to DB. The byte stays nonzero, so the frame keeps its shape and only the
    // check can reject it.
    badCrc[6] ^= 0x10;
    // Claims four data bytes where three follow.
    Bytes badLength = {0x07, 0x04, 0x04, 0x03, 0x40, 0x20, 0xCB, 0x00};
    // 40 bytes without a zero exceed the longest frame of 33, so the reader must give up on them
    // without losing the delimiter that ends the noise.
    Bytes overlong(40, 0x11);
    overlong.push_back(0x00);
    struct Case {
        const char* label;
        Bytes before;  // sent ahead of a good frame
        // One error for each damaged frame, however many bytes it has. Empty frames between
        // delimiters count as none. In the last row 03 11 22 00 decodes but is no valid packet,
        // and 05 01 00 promises more bytes than it has.
        int packetErrors;
    } cases[] = {
        {"nothing", {}, 0},
        {"delimiters only", {0x00, 0x00, 0x00}, 0},
        {"CRC altered", badCrc, 1},
        {"length byte altered", badLength, 1},
        {"truncated frame", {0x07, 0x04, 0x03, 0x00}, 1},
        {"code byte past the end", {0x09, 0x04, 0x00}, 1},
        {"too short to be a packet", {0x02, 0x04, 0x00}, 1},
        {"noise longer than any frame", overlong, 1},
        {"two bad frames", {0x03, 0x11, 0x22, 0x00, 0x05, 0x01, 0x00}, 2},
    };
    for (const Case& c : cases) {
        Framed f;
        f.line.feed(c.before);
        // Follows the damage directly, so the reader has to find its place again at the delimiter
        // and lose nothing of the good frame.
        f.line.feed(good);
        Read r = readPacket(f.stream);
        EXPECT_EQ(r.packet, Bytes({0x04, 0x03, 0x03, 0x40, 0x20})) << c.label;
        EXPECT_EQ(r.failures, std::vector<aErr>(c.packetErrors, aErrPacket)) << c.label;
    }
}

TEST(aStreamCobs, LineFailuresPassThrough) {
    for (aErr failure : {aErrIO, aErrConnection, aErrEOF}) {
        Framed f;
        f.line.feed({0x02, 0x02});  // part of a frame, then the line fails
        f.line.whenEmpty = failure;
        Read r = readPacket(f.stream);
        EXPECT_TRUE(r.packet.empty());
        // The line's own code must come through once and unchanged; the half frame before it may
        // not turn it into aErrPacket.
        EXPECT_EQ(r.failures, std::vector<aErr>{failure}) << aError_GetErrorText(failure);
    }
    Framed quiet;
    uint8_t byte;
    EXPECT_EQ(aStream_Read(quiet.stream, &byte, 1), aErrNotReady);
}

TEST(aStreamCobs, RandomPacketsRoundTrip) {
    Framed sender, receiver;
    // A fixed seed gives the same packets in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<Bytes> sent;
    for (int i = 0; i < 300; ++i) {
        Bytes data(random() % 29);
        // About one byte in four is forced to zero, which breaks the frames into many short COBS
        // blocks.
        for (auto& b : data) b = (random() % 4 == 0) ? 0 : static_cast<uint8_t>(random());
        // Addresses are even and run from 2 to 200. Zero is kept out because a packet starting
        // with it would be dropped.
        sent.push_back(packetBytes(static_cast<uint8_t>(2 + 2 * (random() % 100)), data));
        ASSERT_EQ(aStream_Write(sender.stream, sent.back().data(), sent.back().size()), aErrNone);
    }
    // All 300 frames are fed at once, so each read must stop exactly at its packet and leave the
    // next one whole.
    receiver.line.feed(sender.line.written);
    for (const Bytes& expected : sent) {
        Read r = readPacket(receiver.stream);
        ASSERT_EQ(r.packet, expected);
        ASSERT_TRUE(r.failures.empty());
    }
}

TEST(aStreamCobs, CreationAndDestroy) {
    Line line;
    EXPECT_EQ(aStream_CreateCobsEncoding(sGet, sPut, sWrite, sDelete, &line, nullptr), aErrParam);
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateCobsEncoding(sGet, sPut, sWrite, sDelete, &line, &stream), aErrNone);
    ASSERT_EQ(aStream_Write(stream, "\x07", 1), aErrNone);  // put: unframed
    EXPECT_EQ(line.written, Bytes{0x07});
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // The line also served the refused creation above, so a count of 1 shows that the refusal did
    // not call the delete callback.
    EXPECT_EQ(line.deleted, 1);
}

// Over a real pseudo-terminal: the framed serial stream on the terminal
// side, the device's end of the line framed over the master descriptor.
namespace {

// Relies on the descriptor being non-blocking: EAGAIN means nothing has come yet. End of file and
// other errors both become aErrIO.
aErr sMasterGet(uint8_t* byte, void* ref) {
    const ssize_t n = read(*static_cast<int*>(ref), byte, 1);
    if (n == 1) return aErrNone;
    return (n < 0 && errno == EAGAIN) ? aErrNotReady : aErrIO;
}
// A partial write counts as a failure, since the rest of the frame is not sent again.
aErr sMasterWrite(const uint8_t* data, size_t length, void* ref) {
    return write(*static_cast<int*>(ref), data, length) == static_cast<ssize_t>(length) ? aErrNone
                                                                                        : aErrIO;
}
aErr sMasterPut(uint8_t byte, void* ref) {
    return sMasterWrite(&byte, 1, ref);
}

struct PtyLine {
    int master = -1;
    int slave = -1;
    std::string path;
    aStream* host = nullptr;    // the framed serial stream under test
    aStream* device = nullptr;  // framing over the master side
    PtyLine() {
        char name[128] = {0};
        // Leaves both streams null, so a test must check host before using it.
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        // Without this sMasterGet would block in read instead of reporting "not ready".
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        EXPECT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &host), aErrNone);
        // No delete callback: the stream only borrows the master descriptor, which the destructor
        // closes itself.
        EXPECT_EQ(aStream_CreateCobsEncoding(sMasterGet, sMasterPut, sMasterWrite, nullptr, &master,
                                             &device),
                  aErrNone);
    }
    ~PtyLine() {
        // Streams go before the descriptors, because the device stream works through the master
        // descriptor.
        aStream_Destroy(&device);
        aStream_Destroy(&host);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Collects what reaches the master side, up to a delimiter.
    Bytes rawFrame() {
        Bytes frame;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Takes single bytes so that nothing after the delimiter is consumed. On a timeout it
        // returns what came so far, and the caller's size check catches that. It reads the same
        // descriptor as the device stream, so only one of them may be used for a given frame.
        while (Clock::now() < deadline && (frame.empty() || frame.back() != 0)) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            uint8_t b;
            if (read(master, &b, 1) == 1) frame.push_back(b);
        }
        return frame;
    }
};

Read readPacketWithin(aStream* stream) {
    Read r;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        Read part = readPacket(stream, 1000);
        r.failures.insert(r.failures.end(), part.failures.begin(), part.failures.end());
        r.packet.insert(r.packet.end(), part.packet.begin(), part.packet.end());
        // Tested on the joined packet, whose second byte gives the data length, so the size due is
        // 2 more than that.
        if (r.packet.size() >= 2 && r.packet.size() == 2u + r.packet[1]) break;
        // readPacket stops at such a failure, so it is the last in the list; waiting longer would
        // not help.
        if (!part.failures.empty() && part.failures.back() != aErrPacket) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
}

}  // namespace

TEST(aStreamCobsSerial, FullPacketCrossesAPseudoTerminalIntact) {
    PtyLine line;
    ASSERT_NE(line.host, nullptr);
    ASSERT_NE(line.device, nullptr);
    Bytes data(28);
    // For i = 7 the value is 259, cut to 0x03, which a terminal in its default mode takes as the
    // interrupt character. The packet arrives whole only if the port passes bytes through
    // untouched.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37);  // zeros included
    const Bytes packet = packetBytes(0x06, data);

    // Host to device: one 33-byte frame on the line.
    ASSERT_EQ(aStream_Write(line.host, packet.data(), packet.size()), aErrNone);
    const Bytes frame = line.rawFrame();
    // 30 packet bytes plus code byte, check byte and delimiter.
    ASSERT_EQ(frame.size(), 33u);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 1);
    // The same frame sent back is read as the packet.
    ASSERT_EQ(write(line.master, frame.data(), frame.size()), 33);
    Read echoed = readPacketWithin(line.host);
    EXPECT_EQ(echoed.packet, packet);
    EXPECT_TRUE(echoed.failures.empty());

    // Device to host, and host to device, through both framings.
    const Bytes reply = packetBytes(0x04, {0x03, 0x00, 0x05, 0x00, 0x00, 0x12});
    ASSERT_EQ(aStream_Write(line.device, reply.data(), reply.size()), aErrNone);
    EXPECT_EQ(readPacketWithin(line.host).packet, reply);
    ASSERT_EQ(aStream_Write(line.host, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(readPacketWithin(line.device).packet, packet);
}

TEST(aStreamCobsSerial, CorruptedFrameIsReportedOnceAndTheNextArrives) {
    PtyLine line;
    ASSERT_NE(line.host, nullptr);
    const Bytes first = packetBytes(0x02, {0x11, 0x22, 0x33});
    const Bytes second = packetBytes(0x04, {0x03, 0x40, 0x20});
    ASSERT_EQ(aStream_Write(line.host, first.data(), first.size()), aErrNone);
    Bytes frames = line.rawFrame();
    ASSERT_EQ(aStream_Write(line.host, second.data(), second.size()), aErrNone);
    // Collected separately from the first frame, so that only the first is damaged before both are
    // sent back together.
    const Bytes next = line.rawFrame();
    ASSERT_GE(frames.size(), 3u);
    frames[frames.size() - 2] ^= 0x5A;  // the CRC byte (never 0x5A here)
    // A zero here would act as a delimiter and split the frame in two, which is a different fault
    // from a wrong check byte.
    ASSERT_NE(frames[frames.size() - 2], 0);
    frames.insert(frames.end(), next.begin(), next.end());
    ASSERT_EQ(write(line.master, frames.data(), frames.size()),
              static_cast<ssize_t>(frames.size()));

    Read r = readPacketWithin(line.host);
    EXPECT_EQ(r.packet, second);
    EXPECT_EQ(r.failures, std::vector<aErr>{aErrPacket});
}

TEST(aStreamCobsSerial, VanishedDeviceIsNoticed) {
    PtyLine line;
    ASSERT_NE(line.host, nullptr);
    // Destroyed first because it uses the master descriptor closed next. The pointer is nulled, so
    // the destructor's second call has no stream to act on.
    aStream_Destroy(&line.device);
    close(line.master);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another file.
    line.master = -1;
    Read r = readPacketWithin(line.host);
    EXPECT_TRUE(r.packet.empty());
    EXPECT_EQ(r.failures, std::vector<aErr>{aErrIO});
}

TEST(aStreamCobsSerial, OpenFailuresComeFromTheSerialPort) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial_Packetized("/nonexistent/tty", 6, 0, 0, 0, &stream),
              aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/null", 6, 0, 2, 0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/null", 6, 0, 0, 0, nullptr), aErrParam);
    // None of the failed creations may leave anything in the caller's pointer.
    EXPECT_EQ(stream, nullptr);
}

// A reader that sleeps in the wait whenever get has nothing must still
// get the whole packet: the wait may not sleep while a decoded packet is
// held by the framing (its bytes have already left the port).
TEST(aStreamCobsSerial, WaitNeverSleepsOverADecodedPacket) {
    PtyLine line;
    ASSERT_NE(line.host, nullptr);
    ASSERT_NE(line.device, nullptr);
    // With a silent line the wait runs out and says "not ready", which sets it apart from the
    // aErrNone expected below when input is there.
    EXPECT_EQ(aStream_Await(line.host, 20), aErrNotReady);
    const Bytes packet = packetBytes(0x04, {0x17, 0x01, 0x00, 0x02});
    ASSERT_EQ(aStream_Write(line.device, packet.data(), packet.size()), aErrNone);
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < packet.size() && Clock::now() < deadline) {
        uint8_t byte;
        const aErr err = aStream_Read(line.host, &byte, 1);
        if (err == aErrNone) {
            got.push_back(byte);
        } else {
            ASSERT_EQ(err, aErrNotReady);
            // Reached only after a read found nothing. If the wait slept while packet bytes were
            // held inside the stream, it would run its full 2 seconds, return aErrNotReady and
            // fail here.
            ASSERT_EQ(aStream_Await(line.host, 2000), aErrNone) << "slept with input available";
        }
    }
    EXPECT_EQ(got, packet);
}
