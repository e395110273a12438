// The simulated module's on-device loader, its serial framing and the
// fault switches, driven through a plain TCP socket and a plain pty.
#include <gtest/gtest.h>

#include <array>

#include "BirdWriter.h"
#include "SimFaults.h"
#include "aError.h"
#include "aVersion.h"
#include "sim_module_fixture.h"
#include "tests_support.h"

using namespace simtest;

namespace {

// First byte of the loader's messages. The second selects the step: 0 INIT, 1 DATA, 2 LOAD, 3
// PREPARE, 4 SUM, 5 WRITE, 6 REBOOT. Answers to PREPARE, SUM and WRITE all carry 7 there, followed
// by a status.
constexpr uint8_t kUp = 95;

// Repeatable filler: the same seed gives the same bytes, and different seeds keep the blocks of
// one test apart. The byte is taken from bits 16 to 23 because the low bits of such a generator
// repeat after a short cycle.
Bytes sPattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

Bytes sBE32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Plain byte sum modulo 2^32, the value SUM must report; {1, 2, 3} gives 6.
uint32_t sSum(const Bytes& b) {
    uint32_t s = 0;
    for (uint8_t x : b) s += x;
    return s;
}

// A firmware payload with the BIRD writer's image marker, which the
// simulated module reads after REBOOT.
Bytes sFirmware(size_t n, uint32_t packedVersion, uint32_t build, size_t markerAt) {
    // The filler goes in first and the marker on top of it, so the marker stays whole.
    Bytes b = sPattern(n, 99);
    birdwriter::ImageMarker marker;
    marker.build = build;
    marker.major = aVersion_ParseMajor(packedVersion);
    marker.minor = aVersion_ParseMinor(packedVersion);
    marker.patch = static_cast<uint8_t>(aVersion_ParsePatch(packedVersion));
    birdwriter::Bytes image(b.begin(), b.end());
    birdwriter::PutMarker(image, markerAt, marker);
    return Bytes(image.begin(), image.end());
}

}  // namespace

// Helpers for the steps of an update, usable over any link the fixture's host speaks. A full
// update is loaderPhase(), then firmwareBlock() for each block, then REBOOT, which the tests send
// themselves because it gets no reply.
class SimLoader : public SimFixture {
   protected:
    // Returns the piece size the module offers, or 0 if the reply has the wrong length. It uses
    // EXPECT and a plain return because ASSERT cannot be used in a function that returns a value.
    uint16_t prepare(uint32_t address, uint8_t expectStatus = 0, uint8_t module = 2) {
        Bytes req = {kUp, 3, 0};
        Bytes a = sBE32(address);
        req.insert(req.end(), a.begin(), a.end());
        Bytes r = ask(req, module);
        EXPECT_EQ(r.size(), 5u);
        if (r.size() != 5) return 0;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{kUp, 7, expectStatus}));
        // High byte first: 1, 0 means 256.
        return static_cast<uint16_t>(r[3] << 8 | r[4]);
    }
    // DATA packets of up to 26 bytes, each answered with the full count.
    void data(const Bytes& bytes, uint8_t module = 2) {
        // With the two leading bytes a full packet carries 28 data bytes. 100 bytes go out as 26,
        // 26, 26 and 22.
        for (size_t at = 0; at < bytes.size(); at += 26) {
            Bytes req = {kUp, 1};
            size_t n = std::min<size_t>(26, bytes.size() - at);
            req.insert(req.end(), bytes.begin() + at, bytes.begin() + at + n);
            // A failed ASSERT leaves only this helper; the calling test goes on.
            ASSERT_EQ(ask(req, module), (Bytes{kUp, 1, static_cast<uint8_t>(n)}));
        }
    }
    // `bytes` must be everything accepted since the PREPARE or the last WRITE, since the module
    // adds up one piece at a time.
    void checkSum(const Bytes& bytes, uint8_t module = 2) {
        Bytes want = {kUp, 7, 0};
        Bytes s = sBE32(sSum(bytes));
        want.insert(want.end(), s.begin(), s.end());
        EXPECT_EQ(ask({kUp, 4}, module), want);
    }
    // The length goes out high byte first and must equal the number of bytes the module holds, or
    // it answers with an error status.
    void write(size_t length, uint8_t status = 0) {
        EXPECT_EQ(ask({kUp, 5, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}),
                  (Bytes{kUp, 7, status}));
    }
    // INIT, one loader block, LOAD: the module restarts into its loader.
    void loaderPhase(const Bytes& loader, uint32_t at) {
        EXPECT_EQ(ask({kUp, 0}), (Bytes{kUp, 0, 0x10, 0, 0, 0}));
        prepare(at);
        data(loader);
        checkSum(loader);
        EXPECT_EQ(ask({kUp, 2}), (Bytes{kUp, 2}));
        // LOAD is confirmed first and the link drops afterwards. Waiting for the close makes sure
        // the connection opened next belongs to the restarted module. This does not suit a pty,
        // which stays open.
        ASSERT_TRUE(host->waitClosed(2000)) << "the link stayed up after LOAD";
        connect();
        EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Loader);
    }
    // One PREPARE serves the whole block: the module moves its address on after each WRITE. With
    // pieces of 256, a payload of 600 bytes is written as 256, 256 and 88.
    void firmwareBlock(uint32_t address, const Bytes& payload) {
        const uint16_t blockSize = prepare(address);
        // A size of 0 would keep the loop below from ever advancing.
        ASSERT_GT(blockSize, 0);
        for (size_t at = 0; at < payload.size(); at += blockSize) {
            Bytes piece(payload.begin() + at,
                        payload.begin() + std::min<size_t>(at + blockSize, payload.size()));
            data(piece);
            checkSum(piece);
            write(piece.size());
        }
    }
};

TEST_F(SimLoader, FullUpdateWritesFlashAndTheModuleComesBackWithTheNewVersion) {
    start();
    const Bytes loader = sPattern(100, 1);
    loaderPhase(loader, 0x10000000);
    // Reads the loader back from the device, since the matching sum alone would not show that the
    // bytes are in order.
    EXPECT_EQ(device->loaderImage(2, 0x10000000, loader.size()), loader);

    EXPECT_EQ(ask({73, 1, kUp, 10, 0, 0x80}), (Bytes{73, 1, kUp, 10, 0, 0}))
        << "byte-array data offered";
    EXPECT_EQ(ask({3, 0x6D, 0x20}), (Bytes{3, 45, 0, 0x80, 0, 0, 0})) << "pooled packets welcome";

    const uint32_t newVersion = aVersion_Pack(2, 15, 1);
    const Bytes block1 = sFirmware(600, newVersion, 5678, 300);  // marker across a piece boundary
    const Bytes block2 = sPattern(300, 2);
    firmwareBlock(0x8000, block1);
    // The second block starts at an address of its own, which takes a new PREPARE.
    firmwareBlock(0x20000, block2);
    EXPECT_EQ(device->flash(2, 0x8000, block1.size()), block1);
    EXPECT_EQ(device->flash(2, 0x20000, block2.size()), block2);
    // Flash that was never written reads as 0xFF.
    EXPECT_EQ(device->flash(2, 0x8000 + 600, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}))
        << "nothing past the block";

    host->send(2, {kUp, 6});
    ASSERT_TRUE(host->waitClosed(2000)) << "the link stayed up after REBOOT";
    connect();
    EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Firmware);
    EXPECT_EQ(ask({3, 0x47, 0x20}), (Bytes{3, 7, 0, 0x2F, 2, 15, 1}));
    // The build number from the marker: 5678 is 0x162E.
    EXPECT_EQ(ask({73, 255}), (Bytes{73, 255, 0, 0, 0x16, 0x2E}));
    // One restart for LOAD and one for REBOOT.
    EXPECT_EQ(device->restarts(), 2u);
}

TEST_F(SimLoader, LoaderLeftRunningTakesTheWholeUpdateAgain) {
    // A failed update leaves the device in its loader; the next update
    // starts over with INIT and a loader image larger than one piece.
    start();
    loaderPhase(sPattern(100, 1), 0x10000000);
    // 700 bytes take 27 DATA packets, 26 full ones and one of 24, under a single PREPARE and a
    // single SUM.
    const Bytes loader = sPattern(700, 3);
    loaderPhase(loader, 0x10000000);
    EXPECT_EQ(device->loaderImage(2, 0x10000000, loader.size()), loader);
    const Bytes block = sPattern(300, 4);
    firmwareBlock(0x8000, block);
    EXPECT_EQ(device->flash(2, 0x8000, block.size()), block);
}

TEST_F(SimLoader, LiveLoaderAnswersItsIdentifierAndBecomesTheDeviceItsFirmwareNames) {
    // A boot ROM's live loader: the default recovery serial, the chip's words.
    config.module.serial = 0xDEADDEAD;
    config.module.identifier =
        std::array<uint32_t, 4>{0x11111111, 0x22222222, 0x33333333, 0x44444444};
    start();
    // Parameter j gives word 3 - j, big-endian like every UEI value.
    EXPECT_EQ(ask({3, 0x40 | 39, 0x20, 0}), (Bytes{3, 39, 0, 0x44, 0x44, 0x44, 0x44}));
    EXPECT_EQ(ask({3, 0x40 | 39, 0x20, 3}), (Bytes{3, 39, 0, 0x11, 0x11, 0x11, 0x11}));
    // Four words make 3 the last valid index.
    EXPECT_EQ(ask({3, 0x40 | 39, 0x20, 4}), (Bytes{3, 39, 0x80, aErrRange}));
    // Without the index byte the request is too short, which is a different error from an index
    // out of range.
    EXPECT_EQ(ask({3, 0x40 | 39, 0x20}), (Bytes{3, 39, 0x80, aErrShortCommand}));
    // 0x80 in place of 0x40 asks to set the option; the reply marks that with 0xC0 and refuses it.
    EXPECT_EQ(ask({3, 0x80 | 39, 0x20, 0}), (Bytes{3, 0xC0 | 39, 0x80, aErrPermission}));
    EXPECT_EQ(ask({3, 0x49, 0x20}), (Bytes{3, 9, 0, 0xDE, 0xAD, 0xDE, 0xAD}));

    loaderPhase(sPattern(64, 3), 0x10000000);
    Bytes image = sFirmware(512, aVersion_Pack(3, 1, 4), 4242, 0x100);
    // The marker is sure to be found, as sFirmware has just put it there. sFirmware leaves its
    // serial alone, so the marker is read out, given one and written back at the same offset.
    birdwriter::ImageMarker marker = *birdwriter::FindMarker(image.data(), image.size());
    marker.serial = 0x40F5849A;
    birdwriter::Bytes withSerial(image.begin(), image.end());
    birdwriter::PutMarker(withSerial, 0x100, marker);
    firmwareBlock(0, Bytes(withSerial.begin(), withSerial.end()));
    host->send(2, {kUp, 6});
    ASSERT_TRUE(host->waitClosed(2000)) << "the link stayed up after REBOOT";
    connect();
    // The recovery serial has given way to the one from the marker, so a host must expect the
    // device under a new serial after REBOOT.
    EXPECT_EQ(ask({3, 0x49, 0x20}), (Bytes{3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(ask({3, 0x47, 0x20}), (Bytes{3, 7, 0, 0x2F, 3, 1, 4}));
    EXPECT_EQ(device->status(2).serial, 0x40F5849Au);
}

TEST(SimModuleIdentifier, OnlyALiveLoaderHasOption39) {
    // No server or link is needed here: the module is asked directly, with no identifier
    // configured and no fault in play.
    tsim::SimModule module(tsim::ModuleConfig{});
    const auto r =
        module.handle({3, 0x40 | 39, 0x20, 0}, tsim::FaultDecision{}, tsim::Clock::now());
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], (Bytes{3, 39, 0x80, aErrInvalidOption}));
}

TEST_F(SimLoader, RebootWithoutMarkerKeepsTheOldIdentity) {
    start();
    loaderPhase(sPattern(30, 3), 0x10000000);
    // These 64 bytes carry no marker, so there is nothing to take a new identity from.
    firmwareBlock(0x8000, sPattern(64, 4));
    host->send(2, {kUp, 6});
    ASSERT_TRUE(host->waitClosed(2000));
    connect();
    // The build number is still 1234, which is 0x04D2.
    EXPECT_EQ(ask({73, 255}), (Bytes{73, 255, 0, 0, 0x04, 0xD2}));
}

TEST_F(SimLoader, ByteArrayDataFillsAPieceInTheLoaderOnly) {
    start();
    // firmware: option 10 does not exist
    EXPECT_EQ(ask({kUp, 0x8A, 0x20, 1, 2, 0x00}), (Bytes{kUp, 0xCA, 0x80, aErrInvalidOption}));
    loaderPhase(sPattern(26, 5), 0x10000000);
    const uint16_t blockSize = prepare(0x9000);
    const Bytes piece = sPattern(blockSize, 6);
    // Three leading bytes, 24 of data and the sequence byte again make 28. The top bit of the last
    // byte says that more follows: a piece of 256 goes out as eleven chunks, ending in 0x80 to
    // 0x89 and then 0x0A for the last 16 bytes.
    for (size_t at = 0, seq = 0; at < piece.size(); at += 24, ++seq) {
        Bytes chunk = {kUp, 0x8A, 0x20};
        size_t n = std::min<size_t>(24, piece.size() - at);
        chunk.insert(chunk.end(), piece.begin() + at, piece.begin() + at + n);
        chunk.push_back(static_cast<uint8_t>(seq | (at + n < piece.size() ? 0x80 : 0)));
        // Sent without waiting, because the chunks before the last get no answer and ask() would
        // wait in vain.
        host->send(2, chunk);
    }
    EXPECT_EQ(host->next()->data, (Bytes{kUp, 0xCA, 0})) << "one reply after the last chunk";
    // From here the piece is treated like one sent with DATA: same sum, same WRITE.
    checkSum(piece);
    write(piece.size());
    EXPECT_EQ(device->flash(2, 0x9000, piece.size()), piece);
}

TEST_F(SimLoader, ModuleWithoutByteArrayDataSaysSo) {
    config.module.ueiData = false;
    config.module.protocolFeatures = 0;
    start();
    loaderPhase(sPattern(10, 7), 0x10000000);
    EXPECT_EQ(ask({73, 1, kUp, 10, 0, 0x80}), (Bytes{73, 1, kUp, 10, 0, aErrInvalidOption}));
    EXPECT_EQ(ask({3, 0x6D, 0x20}), (Bytes{3, 45, 0, 0, 0, 0, 0}));
}

TEST_F(SimLoader, RequestsOutOfOrderAreRefused) {
    start();
    // A count of 0 means that nothing was taken.
    EXPECT_EQ(ask({kUp, 1, 1, 2, 3}), (Bytes{kUp, 1, 0})) << "DATA before PREPARE";
    // PREPARE works on the running firmware too, since that is how the loader gets in. Only WRITE
    // needs the loader.
    prepare(0x8000);
    EXPECT_EQ(ask({kUp, 5, 0, 3}), (Bytes{kUp, 7, aErrMode})) << "WRITE on the running firmware";
    // The address is missing. The error reply keeps its full length, with a piece size of 0.
    EXPECT_EQ(ask({kUp, 3, 0}), (Bytes{kUp, 7, aErrShortCommand, 0, 0}));
    loaderPhase(sPattern(10, 8), 0x10000000);
    const uint16_t blockSize = prepare(0x8000);
    const Bytes piece = sPattern(blockSize, 9);
    data(piece);
    EXPECT_EQ(ask({kUp, 1, 7}), (Bytes{kUp, 1, 0})) << "a full piece takes no more";
    // One byte less than the module holds is enough to have the WRITE refused, and the flash stays
    // erased.
    write(piece.size() - 1, aErrSize);
    EXPECT_EQ(device->flash(2, 0x8000, 1), (Bytes{0xFF}));
}

// Each fault switch against the exchange it spoils.
class SimLoaderFaults : public SimLoader {
   protected:
    // Only adds to the configuration, so it has to be called before start(). A spec that does not
    // parse fails with the parser's reason.
    void with(const char* spec) {
        tsim::Fault f;
        std::string why;
        ASSERT_TRUE(tsim::parseFault(spec, &f, &why)) << why;
        config.faults.push_back(f);
    }
};

TEST_F(SimLoaderFaults, WrongDataCountRefusesTheChunkUntilItIsSentAgain) {
    with("count@2");
    start();
    prepare(0x10000000);
    const Bytes bytes = sPattern(52, 10);
    Bytes a = {kUp, 1}, b = {kUp, 1};
    a.insert(a.end(), bytes.begin(), bytes.begin() + 26);
    b.insert(b.end(), bytes.begin() + 26, bytes.end());
    EXPECT_EQ(ask(a), (Bytes{kUp, 1, 26}));
    // The second DATA is answered with 25 instead of 26, and its bytes are not kept. The fault
    // strikes once, so the same chunk is accepted when it is sent again.
    EXPECT_EQ(ask(b), (Bytes{kUp, 1, 25}));
    EXPECT_EQ(ask(b), (Bytes{kUp, 1, 26}));
    // The sum over 52 bytes shows that each chunk was counted exactly once; a refused chunk that
    // was kept would make it too large.
    checkSum(bytes);
}

// The loader phase uses SUM #1 and no WRITE, so each switch aims at the
// first firmware piece.
struct PieceFault {
    const char* name;
    const char* fault;
    uint8_t sumStatus;
    // Whether the reported sum must differ from the true one. A bad status alone leaves the sum
    // correct.
    bool sumOff;
    uint8_t writeStatus;
};

class SimLoaderPieceFaults : public SimLoaderFaults,
                             public ::testing::WithParamInterface<PieceFault> {};

TEST_P(SimLoaderPieceFaults, StatusAndSumFaults) {
    const PieceFault& c = GetParam();
    with(c.fault);
    start();
    loaderPhase(sPattern(10, 11), 0x10000000);
    prepare(0x8000);
    const Bytes piece = sPattern(40, 12);
    data(piece);
    Bytes sum = ask({kUp, 4});
    // An ASSERT, because the reply is indexed up to byte 6 below.
    ASSERT_EQ(sum.size(), 7u);
    EXPECT_EQ(sum[2], c.sumStatus);
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int;
    // the other three bytes fit without it.
    uint32_t reported = uint32_t(sum[3]) << 24 | sum[4] << 16 | sum[5] << 8 | sum[6];
    EXPECT_EQ(reported != sSum(piece), c.sumOff);
    write(piece.size(), c.writeStatus);
    // The flash must hold the piece exactly when WRITE reported success. A bad SUM does not stop
    // the module from writing, so acting on it is up to the host.
    EXPECT_EQ(device->flash(2, 0x8000, piece.size()) == piece, c.writeStatus == 0);
}

// In a spec the step comes first, then "@" with its occurrence and ":" with the value:
// "status=sum@2:4" answers the second SUM with status 4.
INSTANTIATE_TEST_SUITE_P(Switches, SimLoaderPieceFaults,
                         ::testing::Values(PieceFault{"bad_sum", "sum@2", 0, true, 0},
                                           PieceFault{"sum_status", "status=sum@2:4", 4, false, 0},
                                           PieceFault{"write_status", "status=write:8", 0, false,
                                                      8}),
                         testing_support::ByCaseName());

TEST_F(SimLoaderFaults, PrepareWithErrorStatusTakesNoData) {
    with("status=prepare:5");
    start();
    prepare(0x8000, 5);
    // The failed PREPARE leaves nothing to fill, so DATA is counted as 0. The next PREPARE
    // succeeds, as the fault is used up after one hit.
    EXPECT_EQ(ask({kUp, 1, 1}), (Bytes{kUp, 1, 0}));
    prepare(0x8000, 0);
    EXPECT_EQ(ask({kUp, 1, 1}), (Bytes{kUp, 1, 1}));
}

TEST_F(SimLoaderFaults, CloseAtAStepDropsTheLinkWithoutAnswerOrEffect) {
    with("close=write@1");
    start();
    loaderPhase(sPattern(10, 13), 0x10000000);
    prepare(0x8000);
    const Bytes piece = sPattern(20, 14);
    data(piece);
    checkSum(piece);
    // Sent by hand because write() would insist on a reply. The length 20 is correct, so only the
    // fault can keep the piece out of the flash.
    host->send(2, {kUp, 5, 0, 20});
    EXPECT_FALSE(host->next(2000)) << "a reply came to the WRITE that closed the link";
    EXPECT_TRUE(host->closed());
    EXPECT_EQ(device->flash(2, 0x8000, 1), (Bytes{0xFF}));
    connect();
    EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Loader)
        << "the module did not restart";
    // The one restart is from LOAD; losing the link adds none, and a host can reconnect to the
    // same loader.
    EXPECT_EQ(device->restarts(), 1u);
}

TEST_F(SimLoaderFaults, SilentLoadRestartsWithoutConfirming) {
    with("silent-load");
    start();
    prepare(0x10000000);
    data(sPattern(26, 15));
    host->send(2, {kUp, 2});
    EXPECT_FALSE(host->next(2000)) << "LOAD was confirmed";
    // The closed link is the only sign a host gets that LOAD was carried out.
    ASSERT_TRUE(host->closed());
    connect();
    EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Loader);
}

TEST_F(SimLoaderFaults, DroppedReplyIsLostButTheNextIsAnswered) {
    with("drop=sum@1");
    start();
    prepare(0x8000);
    data({1, 2, 3});
    host->send(2, {kUp, 4});
    EXPECT_TRUE(host->fence(2).empty());
    // 1 + 2 + 3 gives 6: the lost reply did not clear the sum, so a host may simply ask again.
    EXPECT_EQ(ask({kUp, 4}), (Bytes{kUp, 7, 0, 0, 0, 0, 6}));
}

TEST_F(SimLoaderFaults, DelayedReplyArrivesAfterLaterOnes) {
    with("delay=prepare:300");
    start();
    // Written out because prepare() would wait for the reply, and the sync has to be sent while
    // that reply is held back.
    host->send(2, {kUp, 3, 0, 0, 0, 0x80, 0});
    host->send(tsim::kSyncAddress, {});
    auto first = host->next();
    auto second = host->next();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->data.empty()) << "the sync answer overtakes the delayed reply";
    EXPECT_EQ(second->data, (Bytes{kUp, 7, 0, 1, 0}));
}

TEST_F(SimLoaderFaults, IgnoredSyncGetsNoAnswer) {
    with("ignore-sync");
    start();
    host->send(tsim::kSyncAddress, {});
    host->send(2, {3, 0x48, 0x20});
    auto p = host->next();
    ASSERT_TRUE(p);
    // The first packet to arrive answers the second request, which shows that the sync was passed
    // over and not merely answered late.
    EXPECT_EQ(p->data, (Bytes{3, 8, 0, 13}));
}

TEST(SimSerialFrame, KnownFramesAndDamage) {
    // The CRC byte 91 is appended, then zeros are stuffed away: each code gives the distance to
    // the next zero. 02 00 91 becomes 02 02, then 02 91, and the final 00 ends the frame.
    EXPECT_EQ(tsim::serialFrame({0x02, 0x00}), (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
    EXPECT_EQ(tsim::serialFrame({0x04, 0x03, 0x03, 0x40, 0x20}),
              (Bytes{0x07, 0x04, 0x03, 0x03, 0x40, 0x20, 0xCB, 0x00}));
    Bytes full = {0x02, 28};
    Bytes payload = sPattern(28, 16);
    // A zero inside the payload makes the round trip exercise the stuffing.
    payload[5] = 0;
    full.insert(full.end(), payload.begin(), payload.end());
    Bytes frame = tsim::serialFrame(full);
    // 2 header bytes, 28 of data and the CRC make 31; one code byte and the ending zero bring it
    // to 33.
    EXPECT_EQ(frame.size(), 33u);
    // serialUnframe takes the frame without its ending zero.
    EXPECT_EQ(tsim::serialUnframe(Bytes(frame.begin(), frame.end() - 1)), full);
    Bytes bad(frame.begin(), frame.end() - 1);
    bad[bad.size() - 1] ^= 0x01;
    EXPECT_TRUE(tsim::serialUnframe(bad).empty()) << "altered CRC";
    // Code 5 promises four more bytes, but only two follow.
    EXPECT_TRUE(tsim::serialUnframe({0x05, 0x02, 0x00}).empty()) << "code past the end";
}

class SimPty : public SimLoader {
   protected:
    void startPty() {
        start(true);
        ASSERT_FALSE(server->ptyPath().empty());
        // With the host replaced, the helpers inherited from SimLoader work over the pty
        // unchanged.
        host = std::make_unique<PtyHost>(server->ptyPath());
        ASSERT_TRUE(host->ok());
    }
};

TEST_F(SimPty, SerialLinkCarriesTheWholeUpdate) {
    startPty();
    host->send(tsim::kSyncAddress, {});
    auto sync = host->next();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->address, 2);
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 8, 0, 13}));

    // loaderPhase() is no use here, as it waits for the link to close.
    prepare(0x10000000);
    data(sPattern(60, 17));
    EXPECT_EQ(ask({kUp, 2}), (Bytes{kUp, 2}));
    // The pty stays; the module is deaf while it restarts, then answers.
    std::optional<SimPacket> back;
    // Up to 100 tries of 50 ms each, so a request lost during the restart is just repeated.
    for (int i = 0; i < 100 && !back; ++i) back = host->request(tsim::kSyncAddress, {}, 50);
    ASSERT_TRUE(back);
    EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Loader);
    const Bytes fw = sFirmware(200, aVersion_Pack(3, 1, 0), 77, 10);
    firmwareBlock(0x4000, fw);
    host->send(2, {kUp, 6});
    // Without the reset the old answer would end the next loop before it asked anything.
    back.reset();
    for (int i = 0; i < 100 && !back; ++i) back = host->request(2, {73, 255}, 50);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (Bytes{73, 255, 0, 0, 0, 77}));
    EXPECT_EQ(device->flash(2, 0x4000, fw.size()), fw);
}

TEST_F(SimPty, CorruptFaultDamagesTheChosenFrameOnly) {
    tsim::Fault f;
    std::string why;
    ASSERT_TRUE(tsim::parseFault("corrupt@2", &f, &why));
    config.faults.push_back(f);
    startPty();
    // The cast holds because startPty() put a PtyHost there; it is needed to reach the count of
    // bad frames.
    auto& pty = static_cast<PtyHost&>(*host);
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 8, 0, 13}));
    // Only sent, because the reply to it is the second frame and arrives damaged. The next ask()
    // must get the serial, not this answer.
    host->send(2, {3, 0x48, 0x20});
    EXPECT_EQ(ask({3, 0x49, 0x20}), (Bytes{3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_GE(pty.badFrames, 1u);
}

TEST_F(SimPty, DamagedHostFramesAreDroppedAndTheNextIsAnswered) {
    startPty();
    Bytes frame = tsim::serialFrame({2, 3, 3, 0x48, 0x20});
    // Flips one bit in the first data byte, after the code, address and length, so the CRC no
    // longer fits.
    frame[3] ^= 0x10;
    host->sendRaw(frame);
    // The first zero ends whatever is still open and the second makes an empty frame; neither may
    // upset the request that follows.
    host->sendRaw({0, 0});
    EXPECT_EQ(ask({3, 0x48, 0x20}), (Bytes{3, 8, 0, 13}));
}

class SimRouterLoader : public SimLoader {};

TEST_F(SimRouterLoader, ModuleBehindRestartsWithoutDroppingTheRoutersLink) {
    tsim::ModuleConfig behind;
    behind.address = 4;
    behind.serial = 0x33333333;
    config.behind = {behind};
    start();
    // The trailing 4 addresses the module behind the router; the router itself answers at 2.
    prepare(0x10000000, 0, 4);
    data(sPattern(30, 18), 4);
    EXPECT_EQ(ask({kUp, 2}, 4), (Bytes{kUp, 2}));
    std::optional<SimPacket> back;
    // The link gives no sign of this restart, so the module is polled until it answers. The 0 at
    // the end of its answer means that option 10 exists, which is true only in the loader.
    for (int i = 0; i < 100 && !back; ++i) back = host->request(4, {73, 1, kUp, 10, 0, 0x80}, 50);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, (Bytes{73, 1, kUp, 10, 0, 0}));
    EXPECT_FALSE(host->closed());
    // The device's count stays at 0 although the module behind it restarted, so it cannot be used
    // to detect that restart.
    EXPECT_EQ(device->restarts(), 0u);
    EXPECT_EQ(device->status(4).mode, tsim::SimModule::Mode::Loader);
    EXPECT_EQ(device->status(2).mode, tsim::SimModule::Mode::Firmware);
}
