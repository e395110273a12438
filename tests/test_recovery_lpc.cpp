// The real updater binary recovering a simulated LPC17xx board: -N and
// -U -t RECOVER against the boot ROM on a pty, with the local update
// server telling which device and build the chip's fingerprint belongs to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LpcIspRom.h"
#include "PtyServer.h"
#include "nxp_flash_sequence.h"
#include "server_test_support.h"
#include "signing_keys.h"
#include "tests_support.h"

using bootromsim::LpcIspConfig;
using bootromsim::LpcIspRom;
using bootromsim::PtyServer;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kBuild = 2345;
// The serial download client's first words to an i.MX boot ROM.
const std::string kSdpStatusQuery("\x05\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

birdwriter::Key ChipKey(const LpcIspConfig& config = {}) {
    return {config.serial[0], config.serial[1], config.serial[2], config.serial[3]};
}

// One firmware block of a recovery file, given in plain text.
struct Piece {
    uint32_t address;
    std::vector<uint8_t> plain;
};

// An LPC recovery file: every firmware payload stored scrambled for the chip.
birdwriter::Bytes RecoveryFile(const std::vector<Piece>& pieces, const birdwriter::Key& key,
                               bool generic = false) {
    birdwriter::BirdWriter writer;
    for (const Piece& p : pieces) writer.AddScrambledFirmware(p.address, p.plain, key);
    if (generic) writer.AddSerialOffsets(0x180, 0x190);
    writer.AddInfo({kBuild, "3.1.4", kDevice, "TSHUB"});
    return writer.File();
}

// A vector table whose checksum word is right, as the ROM wants to boot it.
std::vector<uint8_t> BootImage(size_t size, unsigned seed) {
    std::vector<uint8_t> image = nxpRandomBytes(size, seed);
    nxpSetVectorChecksum(image);
    return image;
}

// A simulated board on a pty, the local server and a store for the updater.
class Recovery : public ::testing::Test {
   public:
    // A port's thread calls into the ROM and the handler's captures: the old
    // port stops before anything it uses is replaced.
    void StartRom(const LpcIspConfig& config = {}) {
        pty.reset();
        rom = std::make_unique<LpcIspRom>(config);
        pty = std::make_unique<PtyServer>(
            PtyServer::RateHandler([this](const uint8_t* d, size_t n, uint32_t rate) {
                return rom->receive(d, n, rate);
            }));
        ASSERT_TRUE(pty->start()) << pty->error();
    }
    void StartPort(PtyServer::Handler handler) {
        pty.reset();
        pty = std::make_unique<PtyServer>(std::move(handler));
        ASSERT_TRUE(pty->start()) << pty->error();
    }
    // Serves the file as the recovery build of kDevice for the chip's key.
    void Serve(const birdwriter::Bytes& file, bool withRecoveryInfo = true,
               const LpcIspConfig& chip = {}) {
        char dir[16];
        snprintf(dir, sizeof(dir), "%08X", kDevice);
        mkdir(root.file(dir).c_str(), 0755);
        testing_support::writeFile(root.file(dir) + "/" + std::to_string(kBuild) + ".bird",
                                   std::string(file.begin(), file.end()));
        if (withRecoveryInfo) {
            char line[128];
            snprintf(line, sizeof(line), "%08X %08X %08X %08X %08X %u\n", chip.serial[0],
                     chip.serial[1], chip.serial[2], chip.serial[3], kDevice, kBuild);
            testing_support::writeFile(root.file("recovery.txt"), line);
        } else {
            remove(root.file("recovery.txt").c_str());
        }
        server = std::make_unique<server_testing::LocalServer>(root.path());
    }
    // Serves an i.MX live loader as the default recovery image (serial
    // DEADDEAD), so -N that finds no LPC ROM writes it over the port.
    void ServeLiveLoader() {
        mkdir(root.file("DEADDEAD").c_str(), 0755);
        // Random bytes, as a real live loader image looks.
        std::vector<uint8_t> image = nxpRandomBytes(4096, 7);
        image[0x400] = 0xD1;  // image vector table
        birdwriter::BirdWriter writer;
        writer.AddLoader(0x20000000, image)
            .AddFirmware(0x60000000, nxpRandomBytes(512, 8))
            .AddInfo({7, "1.0.0", 0xDEADDEAD, "LIVE"});
        const birdwriter::Bytes file = writer.File();
        testing_support::writeFile(root.file("DEADDEAD") + "/7.bird",
                                   std::string(file.begin(), file.end()));
        server = std::make_unique<server_testing::LocalServer>(root.path());
    }
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"-s", pty->slavePath(), "-i", store.path()});
        if (server)
            args.insert(args.end(), {"-u", server->url()});
        else
            args.insert(args.end(), {"-u", "http://127.0.0.1:1/cgi/u"});  // nothing listens there
        RunOptions options;
        options.timeoutMs = 60000;
        RunResult r = testing_support::runUpdater(args, options);
        EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
        return r;
    }
    // The flash range [from, to) is erased.
    ::testing::AssertionResult Erased(uint32_t from, uint32_t to) const {
        const std::vector<uint8_t> flash = rom->flash();
        for (uint32_t a = from; a < to; ++a)
            if (flash[a] != 0xFF)
                return ::testing::AssertionFailure() << "flash at " << Hex(a) << " is written";
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Holds(const Piece& piece) const {
        const std::vector<uint8_t> flash = rom->flash();
        if (!std::equal(piece.plain.begin(), piece.plain.end(), flash.begin() + piece.address))
            return ::testing::AssertionFailure()
                   << "flash at " << Hex(piece.address) << " differs from the image";
        return ::testing::AssertionSuccess();
    }

    TempDir root;
    TempDir store;
    std::unique_ptr<LpcIspRom> rom;
    std::unique_ptr<PtyServer> pty;
    std::unique_ptr<server_testing::LocalServer> server;
};

// One case per line rate (bits per second, as -o takes it).
class RecoveryAtRate : public Recovery, public ::testing::WithParamInterface<const char*> {};

std::string RateName(const ::testing::TestParamInfo<const char*>& info) {
    return std::string("At") + info.param;
}

class FingerprintAtRate : public RecoveryAtRate {};
INSTANTIATE_TEST_SUITE_P(Rates, FingerprintAtRate, ::testing::Values("115200", "57600"), RateName);

TEST_P(FingerprintAtRate, IsTheChipsFourWords) {
    const char* rate = GetParam();
    StartRom();
    const RunResult r = Run({"-N", "-o", rate});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "[ 0C01A00B 5E4C2311 4B9F1C02 F5000003 ]\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rom->lineRate(), static_cast<uint32_t>(std::stoul(rate)));
}

TEST_F(Recovery, ASynchronisedRomIsFoundAgainByTheNextRun) {
    // The ROM stays in its command mode after a run: it echoes the next
    // run's "?" instead of answering it, and must still be reached.
    StartRom();
    Serve(RecoveryFile({{0, BootImage(4096, 3)}}, ChipKey()));
    for (int run = 1; run <= 2; ++run) {
        const RunResult r = Run({"-N"});
        EXPECT_EQ(r.status, 0) << "run " << run << "\n" << r.err;
        EXPECT_TRUE(Contains(r.out, "[ 0C01A00B 5E4C2311 4B9F1C02 F5000003 ]\n")) << r.out;
        EXPECT_TRUE(rom->synchronized());
    }
    const RunResult r = Run({"-U", "-t", "RECOVER"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Holds({0, BootImage(4096, 3)}));
    EXPECT_EQ(r.err, "");
}

// What a serial boot ROM that says nothing is told with.
const char kRateHint[] =
    ": the boot ROM may still be at the line rate of an earlier session: reset the board, or use "
    "-o with that rate";

// The ROM keeps the rate of its first synchronisation until it is reset:
// a run at another rate hears nothing, and is told why and what to do.
TEST_F(Recovery, ARomStillAtTheRateOfAnEarlierSessionIsNamedAsTheCause) {
    StartRom();
    Serve(RecoveryFile({{0, BootImage(4096, 3)}}, ChipKey()));
    ASSERT_EQ(Run({"-N"}).status, 0);
    ASSERT_EQ(rom->lineRate(), 115200u);

    const RunResult other = Run({"-U", "-t", "RECOVER", "-o", "57600"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "Could not get Device Identifier: no boot ROM answered on " +
                             pty->slavePath() + kRateHint + "\n");
    // -N at the other rate hears nothing either, and is told the same.
    const RunResult fingerprint = Run({"-N", "-o", "57600"});
    EXPECT_EQ(fingerprint.status, 1);
    EXPECT_EQ(fingerprint.err, std::string("Got no response from chip") + kRateHint + "\n");
    EXPECT_FALSE(Holds({0, BootImage(4096, 3)}));

    // The remedy: the rate it locked onto.
    const RunResult same = Run({"-U", "-t", "RECOVER", "-o", "115200"});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_TRUE(Holds({0, BootImage(4096, 3)}));
}

TEST_F(Recovery, NoFingerprintFromAPortThatIsNotAnLpcBootRom) {
    // Each talks back in its own way; none is a chip that answered with a
    // zero return code and four numbers.
    const struct {
        const char* name;
        PtyServer::Handler handler;
    } cases[] = {
        {"silent", [](const uint8_t*, size_t) { return std::string(); }},
        {"echoes everything",
         [](const uint8_t* d, size_t n) {
             return std::string(reinterpret_cast<const char*>(d), n);
         }},
        {"synchronises, then refuses N",
         [](const uint8_t* d, size_t n) {
             const std::string in(reinterpret_cast<const char*>(d), n);
             if (in == "?") return std::string("Synchronized\r\n");
             if (Contains(in, "Synchronized") || Contains(in, "14746")) return in + "OK\r\n";
             return in + "1\r\n";
         }},
        {"synchronises, then three numbers",
         [](const uint8_t* d, size_t n) {
             const std::string in(reinterpret_cast<const char*>(d), n);
             if (in == "?") return std::string("Synchronized\r\n");
             if (Contains(in, "Synchronized") || Contains(in, "14746")) return in + "OK\r\n";
             return in + "0\r\n1\r\n2\r\n3\r\n";
         }},
    };
    // Without a live loader the i.MX path gives up before it talks to the
    // port; with one from the server its serial download client tries the
    // same port, which must not pass for an i.MX boot ROM either.
    for (const bool liveLoader : {false, true}) {
        for (const auto& c : cases) {
            std::mutex mutex;
            std::string heard;
            StartPort([&](const uint8_t* d, size_t n) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heard.append(reinterpret_cast<const char*>(d), n);
                }
                return c.handler(d, n);
            });
            server.reset();
            if (liveLoader) ServeLiveLoader();
            const RunResult r = Run({"-N"});
            // The port's thread calls into this iteration's locals: stop it
            // before they go.
            pty.reset();
            const std::string label = std::string(c.name) + (liveLoader ? ", live loader" : "");
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, std::string("Got no response from chip") + kRateHint + "\n") << label;
            EXPECT_FALSE(Contains(r.out, "[ ")) << label << "\n" << r.out;
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(Contains(heard, kSdpStatusQuery), liveLoader) << label;
        }
    }
}

TEST_F(Recovery, BirdFileWithoutSerialNumberAsksForOne) {
    StartPort([](const uint8_t*, size_t) { return std::string(); });
    const RunResult r = Run({"-N", "-f", root.file("live.bird")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Add serial number or remove the bird filename to use a default recovery image.\n");
}

class FlashAtRate : public RecoveryAtRate {};
INSTANTIATE_TEST_SUITE_P(Rates, FlashAtRate, ::testing::Values("115200", "57600", "230400"),
                         RateName);

TEST_P(FlashAtRate, HoldsTheDescrambledImage) {
    const char* rate = GetParam();
    const Piece boot{0, BootImage(40 * 1024 + 123, 5)};  // ends inside a 4 KiB sector
    StartRom();
    Serve(RecoveryFile({boot}, ChipKey()));
    const RunResult r = Run({"-U", "-t", "RECOVER", "-o", rate});
    ASSERT_EQ(r.status, 0) << rate << "\n" << r.out << r.err;
    EXPECT_TRUE(Holds(boot)) << rate;
    // Vector checksum included: the ROM would boot what it got.
    uint32_t sum = 0;
    const std::vector<uint8_t> flash = rom->flash();
    for (int i = 0; i < 8; ++i) {
        uint32_t w;
        memcpy(&w, flash.data() + 4 * i, 4);
        sum += w;
    }
    EXPECT_EQ(sum, 0u) << rate;
    // Past the image the last chunk's copy wrote erased bytes, not RAM
    // left over from the chunk before.
    EXPECT_TRUE(Erased(static_cast<uint32_t>(boot.plain.size()), LpcIspRom::kFlashSize)) << rate;
    EXPECT_EQ(rom->lineRate(), static_cast<uint32_t>(std::stoul(rate)));
    EXPECT_EQ(rom->garbledBytes(), 0u) << rate;
    EXPECT_EQ(rom->startedAt(), 0u) << rate;
    EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, 41083 total bytes\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Rebooting Device\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
    EXPECT_EQ(r.err, "") << rate;
}

TEST_F(Recovery, BlocksAreChunkedAndATrailerIsSkippedAlone) {
    const Piece big{0x10000, nxpRandomBytes(10000, 1)};
    const Piece trailer{0x20000, {0xDE, 0xAD, 0xBE, 0xEF}};
    const Piece odd{0x30000, nxpRandomBytes(301, 2)};  // not a multiple of 4
    StartRom();
    Serve(RecoveryFile({big, trailer, odd}, ChipKey()));
    const RunResult r = Run({"-U", "-t", "RECOVER"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> copies;
    for (const std::string& c : rom->commandLog())
        if (c.rfind("C ", 0) == 0) copies.push_back(c);
    const std::vector<std::string> expected = {"C 65536 268439552 4096", "C 69632 268439552 4096",
                                               "C 73728 268439552 4096", "C 196608 268439552 512"};
    EXPECT_EQ(copies, expected);
    EXPECT_TRUE(Holds(big));
    EXPECT_TRUE(Holds(odd));
    EXPECT_TRUE(Erased(0x10000 + 10000, 0x30000));  // the trailer is not written
    EXPECT_TRUE(Erased(0x30000 + 301, LpcIspRom::kFlashSize));
    EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 2, 10000 bytes\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferring firmware block 2 of 2, 301 bytes\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferred 2 blocks, 10301 total bytes\n")) << r.out;
}

TEST_F(Recovery, AGenericImageIsRefused) {
    StartRom();
    const birdwriter::Bytes file = RecoveryFile({{0, BootImage(4096, 3)}}, ChipKey(), true);
    testing_support::writeFile(root.file("generic.bird"), std::string(file.begin(), file.end()));
    const RunResult r = Run({"-U", "-t", "RECOVER", "-f", root.file("generic.bird")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Updater does not support offline recovery\n");
    EXPECT_TRUE(Erased(0, LpcIspRom::kFlashSize));
}

TEST_F(Recovery, FailuresEndWithOneMessage) {
    const Piece boot{0, BootImage(64 * 1024, 9)};
    struct Case {
        const char* name;
        std::function<void(Recovery&)> setUp;
        const char* error;
    } cases[] = {
        {"silent port",
         [&](Recovery& t) {
             t.StartPort([](const uint8_t*, size_t) { return std::string(); });
             t.Serve(RecoveryFile({boot}, ChipKey()));
         },
         "Could not get Device Identifier: no boot ROM answered on "},
        {"server without recovery information",
         [&](Recovery& t) {
             t.StartRom();
             t.Serve(RecoveryFile({boot}, ChipKey()), false);
         },
         "Failed to retrieve recovery information from Quorvane server: the server refused the "
         "request: error: unknown fingerprint\n"},
        {"ROM stops answering in the middle of the flash",
         [&](Recovery& t) {
             LpcIspConfig config;
             config.silentAfterCommands = 20;  // N, U, P, E, A, then some chunks
             t.StartRom(config);
             t.Serve(RecoveryFile({boot}, ChipKey()));
         },
         "Failed to transfer firmware: the boot ROM refused or did not answer the "},
        {"ROM stops answering before the last echo switch",
         [&](Recovery& t) {
             LpcIspConfig config;
             config.silentAfterCommands = 5 + 3 * 16;  // every chunk of 64 KiB, not "A 1"
             t.StartRom(config);
             t.Serve(RecoveryFile({boot}, ChipKey()));
         },
         "The boot ROM stopped answering after the firmware was written, so the flash is not "
         "confirmed; run -U -t RECOVER again\n"},
    };
    for (const Case& c : cases) {
        pty.reset();
        server.reset();
        rom.reset();
        c.setUp(*this);
        const RunResult r = Run({"-U", "-t", "RECOVER"});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
        EXPECT_EQ(Lines(r.err), 1u) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.name << "\n" << r.err;
        EXPECT_FALSE(Contains(r.out, "Rebooting Device")) << c.name;
    }
}

// A recovery build in the store that changed after its download is
// refused before the flash is touched: the ROM is only asked who it is.
TEST_F(Recovery, ChangedStoredBuildIsRefusedBeforeTheFlashIsTouched) {
    StartRom();
    Serve(RecoveryFile({{0, BootImage(8 * 1024, 11)}}, ChipKey()));
    const RunResult first = Run({"-U", "-t", "RECOVER"});  // downloads it, with its digest
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    char dir[16];
    snprintf(dir, sizeof(dir), "%08X", kDevice);
    const std::string stored =
        store.path() + "/updater/" + dir + "/" + std::to_string(kBuild) + ".bird";
    const birdwriter::Bytes other = RecoveryFile({{0, BootImage(8 * 1024, 12)}}, ChipKey());
    testing_support::writeFile(stored, std::string(other.begin(), other.end()));
    StartRom();
    const RunResult r = Run({"-U", "-t", "RECOVER"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("Refusing to write " + stored + ": its SHA-256 is ", 0), 0u) << r.err;
    EXPECT_TRUE(Erased(0, LpcIspRom::kFlashSize));
    EXPECT_EQ(rom->commandLog(), std::vector<std::string>{"N"});
}

// The signing rules on the recovery path: the file the server gives is
// checked before the flash is touched; the ROM is only asked who it is.
struct SignedRecoveryCase {
    const char* name;
    bool signed_file;
    bool changed;  // a firmware byte changed after signing
    bool keys;     // key A trusted (else no key installed)
    bool allow_unsigned;
    bool written;
    const char* text;  // in the error when refused, else in the output
};

const SignedRecoveryCase kSignedRecoveries[] = {
    {"trusted_signed", true, false, true, false, true, ", trusted"},
    {"changed_after_signing", true, true, true, false, false, "does not match the file"},
    {"changed_after_signing_without_keys", true, true, false, true, false,
     "does not match the file"},
    {"unsigned_refused", false, false, true, false, false, "is unsigned and trusted keys"},
    {"unsigned_allowed", false, false, true, true, true, "written because --allow-unsigned"},
    {"unsigned_without_keys", false, false, false, false, true, "no trusted keys are installed"},
};

class SignedRecovery : public Recovery, public ::testing::WithParamInterface<SignedRecoveryCase> {};

TEST_P(SignedRecovery, WritesOnlyWhatTheRulesAllow) {
    static const signingtest::KeyPair key = signingtest::NewKeyPair();
    const SignedRecoveryCase& c = GetParam();
    const Piece boot{0, BootImage(8 * 1024, 21)};
    birdwriter::BirdWriter writer;
    writer.AddScrambledFirmware(boot.address, boot.plain, ChipKey());
    writer.AddInfo({kBuild, "3.1.4", kDevice, "TSHUB"});
    if (c.signed_file) writer.SignWith(key.private_pem);
    birdwriter::Bytes file = writer.File();
    if (c.changed) file = signingtest::WithBodyByteChanged(file, birdwriter::kFirmware, 500);
    StartRom();
    Serve(file);
    const std::string keys = signingtest::KeyDir(root, "keys", {});
    if (c.keys) testing_support::writeFile(keys + "/a.pem", key.public_pem);
    std::vector<std::string> args{"-U", "-t", "RECOVER", "--trusted-keys", keys};
    if (c.allow_unsigned) args.push_back("--allow-unsigned");
    const RunResult r = Run(args);
    if (c.written) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, c.text)) << r.out;
        EXPECT_TRUE(Holds(boot));
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_TRUE(Contains(r.err, " is refused: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
    EXPECT_TRUE(Erased(0, LpcIspRom::kFlashSize));
    EXPECT_EQ(rom->commandLog(), std::vector<std::string>{"N"});
}

INSTANTIATE_TEST_SUITE_P(Signing, SignedRecovery, ::testing::ValuesIn(kSignedRecoveries),
                         testing_support::ByCaseName());

}  // namespace
