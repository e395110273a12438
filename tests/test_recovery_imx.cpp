// Recovery of a simulated i.MX board: the boot ROM (USB HID on the emulated
// bus, or a UART on a pty) takes a live loader, which comes up on the
// emulated USB bus with the recovery serial number, tells the chip's
// identifier words and takes the firmware through the loader protocol.
// The real updater binary runs against it with the local update server;
// the test runs whole under umockdev's preload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "BuildDigest.h"
#include "HidRomTestbed.h"
#include "ImxLiveLoader.h"
#include "ImxSdpRom.h"
#include "KeyValueStore.h"
#include "PtyServer.h"
#include "RecordingDisplay.h"
#include "SimDevice.h"
#include "Tessaroid-C.h"
#include "Updater.h"
#include "UsbBus.h"
#include "aVersion.h"
#include "child_process.h"
#include "json_lines.h"
#include "server_test_support.h"
#include "signing_keys.h"
#include "tests_support.h"

// Calls the live-loader transfer the recovery makes.
struct RecoveryLoaderProbe {
    static aErr transfer(UpdaterDisplayInterface& display, const BirdFile& file,
                         const std::string& port) {
        return Updater::_transfer_recovery_loader(display, file, port);
    }
};

namespace {

using bootromsim::HidRomTestbed;
using bootromsim::ImxLiveLoader;
using bootromsim::ImxSdpRom;
using bootromsim::PtyServer;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kBuild = 2345;
constexpr uint32_t kLiveLoaderBuild = 7;
constexpr uint32_t kLoaderBase = 0x20000000;
constexpr uint32_t kEntry = 0x20000400;
constexpr int kWaitMs = 10000;  // bound for waits on the simulators
const std::array<uint32_t, 4> kChip = {0x0C1A2B3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
const char* const kChipText = "[ 0C1A2B3D 4E5F6071 8293A4B5 C6D7E8F9 ]\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A live-loader image: code around an image vector table at `ivt`.
birdwriter::Bytes LoaderImage(size_t size, size_t ivt, uint32_t seed) {
    birdwriter::Bytes image = birdwriter::PatternImage(size, seed);
    if (ivt < size) image[ivt] = ImxSdpRom::kIvtTag;
    return image;
}

birdwriter::Bytes LiveLoaderFile() {
    birdwriter::BirdWriter writer;
    writer.AddLoader(kLoaderBase, LoaderImage(3000, kEntry - kLoaderBase, 1))
        .AddLoaderEntry(kEntry)
        .AddInfo({kLiveLoaderBuild, "1.0.0", ImxLiveLoader::kRecoverySerial, "TS-Switch2"});
    return writer.File();
}

// The recovery build of kDevice: a live loader and the firmware, whose
// image marker names the device, its version and build.
birdwriter::FirmwareRecipe DeviceRecipe() {
    birdwriter::FirmwareRecipe r;
    r.build = kBuild;
    r.version = "3.1.4";
    r.model = "TS-Switch2";
    r.serial = kDevice;
    r.firmwareSize = 20000;
    return r;
}

birdwriter::Bytes DeviceFile() {
    birdwriter::BirdWriter writer;
    writer.AddLoader(kLoaderBase, LoaderImage(2500, kEntry - kLoaderBase, 2))
        .AddLoaderEntry(kEntry)
        .AddFirmware(0, birdwriter::FirmwareImage(DeviceRecipe()))
        .AddInfo({kBuild, "3.1.4", kDevice, "TS-Switch2"});
    return writer.File();
}

// One i.MX board in its boot ROM (over HID or a UART) whose live loader
// comes up on the emulated USB bus, the local update server and a store.
// Fresh for every case, a table's rows included.
class ImxRecoveryBench : public ::testing::Test {
   public:
    void SetUp() override {
        std::string why;
        if (!tsim::UsbBus::available(&why)) GTEST_SKIP() << why;
        root = std::make_unique<TempDir>();
        store = std::make_unique<TempDir>();
        port.clear();
        bus = std::make_unique<tsim::UsbBus>();
        bootromsim::ImxSdpConfig config;
        config.identifier = kChip;
        rom = std::make_unique<ImxSdpRom>(config);
    }
    void TearDown() override {
        live.reset();
        other.reset();
        hid.reset();
        pty.reset();
        bus.reset();
        stranger.reset();  // after the bus, which points at it
        server.reset();
        Tessaroid_libusb_exit();
    }

    // The ROM's port: "USB" (HID on the bus) or the pty's path.
    void StartRom(bool overUsb, bool withLiveLoader = true,
                  const bootromsim::LiveLoaderConfig& loader = {}) {
        if (withLiveLoader) live = std::make_unique<ImxLiveLoader>(*bus, rom.get(), kChip, loader);
        if (overUsb) {
            hid = std::make_unique<HidRomTestbed>(bus->testbed(), *rom);
            ASSERT_TRUE(hid->start()) << hid->error();
            port = "USB";
        } else {
            pty = std::make_unique<PtyServer>(PtyServer::Handler(
                [this](const uint8_t* d, size_t n) { return rom->receiveSerial(d, n); }));
            ASSERT_TRUE(pty->start()) << pty->error();
            port = pty->slavePath();
        }
    }
    void StartSilentPort() {
        pty = std::make_unique<PtyServer>(
            PtyServer::Handler([](const uint8_t*, size_t) { return std::string(); }));
        ASSERT_TRUE(pty->start()) << pty->error();
        port = pty->slavePath();
    }
    // A second board already waiting in its live loader.
    void StartSecondLiveLoader() {
        other = std::make_unique<ImxLiveLoader>(*bus, nullptr, std::array<uint32_t, 4>{1, 2, 3, 4});
        other->runNow();
        ASSERT_TRUE(other->waitStarts(1, kWaitMs)) << other->error();
    }

    // A second board that comes up in its live loader with the jump, beside
    // the first's live loader: both are there before the ROM has taken the
    // jump, so the search after it finds two.
    void StartSecondLiveLoaderAtTheJump() {
        other = std::make_unique<ImxLiveLoader>(*bus, nullptr, std::array<uint32_t, 4>{1, 2, 3, 4});
        rom->setJumpListener([this](uint32_t) {
            live->runNow();
            live->waitStarts(1, kWaitMs);
            other->runNow();
            other->waitStarts(1, kWaitMs);
        });
    }

    // A module that enumerates with the recovery serial number but is no
    // live loader: it knows nothing of the chip's identifier.
    void PlugStranger() {
        tsim::DeviceConfig c;
        c.module.serial = ImxLiveLoader::kRecoverySerial;
        c.module.heartbeatInterval = 0;
        stranger = std::make_unique<tsim::Device>(c);
        std::string error;
        ASSERT_GE(bus->add(stranger.get(), {}, &error), 0) << error;
    }

    // The default live loader under DEADDEAD, the device's recovery build
    // and (when asked) the chip's entry in the recovery table.
    void Serve(bool withRecoveryInfo = true) {
        Write(ImxLiveLoader::kRecoverySerial, kLiveLoaderBuild, LiveLoaderFile());
        Write(kDevice, kBuild, DeviceFile());
        if (withRecoveryInfo) {
            char line[128];
            snprintf(line, sizeof(line), "%08X %08X %08X %08X %08X %u\n", kChip[0], kChip[1],
                     kChip[2], kChip[3], kDevice, kBuild);
            testing_support::writeFile(root->file("recovery.txt"), line);
        }
        server = std::make_unique<server_testing::LocalServer>(root->path());
    }
    void Write(uint32_t serial, uint32_t build, const birdwriter::Bytes& bytes) {
        char dir[16];
        snprintf(dir, sizeof(dir), "%08X", serial);
        mkdir(root->file(dir).c_str(), 0755);
        testing_support::writeFile(root->file(dir) + "/" + std::to_string(build) + ".bird",
                                   std::string(bytes.begin(), bytes.end()));
    }

    RunResult Run(std::vector<std::string> args, bool withPort = true) {
        if (withPort) args.insert(args.end(), {"-s", port});
        args.insert(args.end(), {"-i", store->path(), "-u",
                                 server ? server->url() : "http://127.0.0.1:1/cgi/u"});
        testing_support::RunOptions options;
        options.timeoutMs = 60000;
        RunResult r = testing_support::runUpdater(args, options);
        EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
        return r;
    }

    // The ROM holds the live loader of the file and was told to start it.
    void ExpectLiveLoaderWritten(const std::string& path) {
        const BirdFile file(path.c_str());
        const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
        ASSERT_EQ(blocks.size(), 1u);
        const std::vector<uint8_t> image(blocks[0].data + 4, blocks[0].data + blocks[0].length);
        EXPECT_EQ(rom->memory(kLoaderBase, static_cast<uint32_t>(image.size())), image);
        EXPECT_EQ(rom->jumpedTo(), kEntry);
    }
    std::string DefaultLiveLoader() const { return root->file("DEADDEAD/7.bird"); }

    // The board took the device's firmware and runs it as the device.
    void ExpectBoardIsTheDevice() {
        const tsim::Device* board = live->device();
        ASSERT_NE(board, nullptr);
        const birdwriter::Bytes image = birdwriter::FirmwareImage(DeviceRecipe());
        EXPECT_EQ(board->flash(board->address(), 0, image.size()),
                  std::vector<uint8_t>(image.begin(), image.end()));
        const tsim::ModuleStatus st = board->status(board->address());
        EXPECT_EQ(st.mode, tsim::SimModule::Mode::Firmware);
        EXPECT_EQ(st.serial, kDevice);
        EXPECT_EQ(st.version, aVersion_Pack(3, 1, 4));
        EXPECT_EQ(st.build, kBuild);
        EXPECT_EQ(live->romResets(), 0u) << "the board rebooted into its firmware";
    }

    std::unique_ptr<TempDir> root;
    std::unique_ptr<TempDir> store;
    std::string port;
    std::unique_ptr<tsim::UsbBus> bus;
    std::unique_ptr<ImxSdpRom> rom;
    std::unique_ptr<HidRomTestbed> hid;
    std::unique_ptr<PtyServer> pty;
    std::unique_ptr<ImxLiveLoader> live;
    std::unique_ptr<ImxLiveLoader> other;
    std::unique_ptr<tsim::Device> stranger;
    std::unique_ptr<server_testing::LocalServer> server;
};

class ImxRecovery : public ImxRecoveryBench {};

// One case per row of a table; the row's name tells the case.
template <typename Row>
class ImxRecoveryRows : public ImxRecoveryBench, public ::testing::WithParamInterface<Row> {};

// A row's name as GoogleTest takes it: the words of its label run together.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string out;
    bool startWord = true;
    for (const char* p = info.param.name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
            startWord = true;
            continue;
        }
        out += startWord ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        startWord = false;
    }
    return out;
}

struct Way {
    const char* name;
    bool overUsb;
};
const Way kWays[] = {{"HID ROM", true}, {"UART ROM", false}};
using ImxRecoveryWay = ImxRecoveryRows<Way>;
INSTANTIATE_TEST_SUITE_P(Ways, ImxRecoveryWay, ::testing::ValuesIn(kWays), RowName<Way>);

TEST_F(ImxRecovery, AnEmptyStoreEntryIsNoEntry) {
    // A recovery that stopped early leaves DEADDEAD/ without a build (or
    // with a partial file): the live loader is fetched from the server.
    StartRom(true);
    Serve();
    const std::string entry = store->file("updater");
    mkdir(entry.c_str(), 0755);
    mkdir((entry + "/DEADDEAD").c_str(), 0755);
    testing_support::writeFile(entry + "/DEADDEAD/7.bird", "bir");
    const RunResult r = Run({"-N"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kChipText)) << r.out;
    ExpectLiveLoaderWritten(DefaultLiveLoader());
}

TEST_P(ImxRecoveryWay, FingerprintComesFromTheLiveLoaderWhichIsThenReset) {
    StartRom(GetParam().overUsb);
    Serve();
    const RunResult r = Run({"-N"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kChipText)) << r.out;
    EXPECT_EQ(r.err, "");
    ExpectLiveLoaderWritten(DefaultLiveLoader());
    // Reset: the live loader left the bus and the chip is in its ROM.
    EXPECT_TRUE(live->waitRomResets(1, kWaitMs));
    EXPECT_FALSE(live->present());
    EXPECT_EQ(live->starts(), 1u);
}

TEST_P(ImxRecoveryWay, RecoveryWritesTheFirmwareAndTheBoardComesBackAsItsDevice) {
    StartRom(GetParam().overUsb);
    Serve();
    const RunResult r = Run({"-U", "-t", "RECOVER"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, 20004 total bytes\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
    ExpectLiveLoaderWritten(DefaultLiveLoader());
    ExpectBoardIsTheDevice();

    // The device is found again under its own serial number.
    ASSERT_TRUE(testing_support::waitUntil([&] { return live->present(); }, kWaitMs, 10));
    const RunResult listed = Run({"-D"}, false);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(Contains(listed.out, "40F5849A")) << listed.out;
    EXPECT_TRUE(Contains(listed.out, "3.1.4 (      2345)")) << listed.out;
    EXPECT_FALSE(Contains(listed.out, "DEADDEAD")) << listed.out;
}

struct RecoveryFailure {
    const char* name;
    std::vector<std::string> args;
    std::function<void(ImxRecoveryBench&)> setUp;
    const char* error;
};
const RecoveryFailure kFailures[] = {
    {"silent port",
     {"-U", "-t", "RECOVER"},
     [](ImxRecoveryBench& t) {
         t.StartSilentPort();
         t.Serve();
     },
     "Could not get Device Identifier: no boot ROM answered on "},
    {"server without recovery information",
     {"-U", "-t", "RECOVER"},
     [](ImxRecoveryBench& t) {
         t.StartRom(true);
         t.Serve(false);
     },
     "Failed to retrieve recovery information from Quorvane server: the server refused the "
     "request: error: unknown fingerprint\n"},
    {"two boards in their live loaders, recovery",
     {"-U", "-t", "RECOVER"},
     [](ImxRecoveryBench& t) {
         t.StartSecondLiveLoader();
         t.StartRom(true);
         t.Serve();
     },
     "A board is already waiting in its live loader [DEADDEAD]; recover one board at a "
     "time\n"},
    {"two boards in their live loaders, fingerprint",
     {"-N"},
     [](ImxRecoveryBench& t) {
         t.StartSecondLiveLoader();
         t.StartRom(true);
         t.Serve();
     },
     "A board is already waiting in its live loader [DEADDEAD]; recover one board at a "
     "time\n"},
    {"a second board in its live loader after the jump",
     {"-U", "-t", "RECOVER"},
     [](ImxRecoveryBench& t) {
         t.StartRom(true);
         t.StartSecondLiveLoaderAtTheJump();
         t.Serve();
     },
     "More than one board is waiting in its live loader [DEADDEAD]; recover one board at a "
     "time\n"},
    {"a live loader that reports another serial number",
     {"-U", "-t", "RECOVER"},
     [](ImxRecoveryBench& t) {
         bootromsim::LiveLoaderConfig loader;
         loader.reportedSerial = 0x12345678;
         t.StartRom(true, true, loader);
         t.Serve();
     },
     "Device reached as [DEADDEAD] reports serial number [12345678]\n"},
    {"a board on USB that does not tell the identifier",
     {"-N"},
     [](ImxRecoveryBench& t) {
         t.PlugStranger();
         t.StartRom(true, false);
         t.Serve();
     },
     "A board is already waiting in its live loader [DEADDEAD]; recover one board at a "
     "time\n"},
    {"no default live loader on the server",
     {"-N"},
     [](ImxRecoveryBench& t) { t.StartRom(true); },
     "Got no response from chip\n"},
};
using ImxRecoveryFailure = ImxRecoveryRows<RecoveryFailure>;
INSTANTIATE_TEST_SUITE_P(Failures, ImxRecoveryFailure, ::testing::ValuesIn(kFailures),
                         RowName<RecoveryFailure>);

TEST_P(ImxRecoveryFailure, EndsWithOneMessage) {
    const RecoveryFailure& c = GetParam();
    c.setUp(*this);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_FALSE(Contains(r.out, "[ ")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Transferring firmware block")) << r.out;
    if (stranger) {
        EXPECT_EQ(stranger->restarts(), 0u) << "a board that did not answer is left alone";
    }
    // No board took firmware: each is still a live loader, or none ran.
    for (const ImxLiveLoader* l : {live.get(), other.get()}) {
        if (!l || !l->device()) continue;
        const uint32_t serial = l->device()->status(2).serial;
        EXPECT_TRUE(serial == ImxLiveLoader::kRecoverySerial || serial == 0x12345678u)
            << std::hex << serial;
        EXPECT_EQ(l->device()->flash(2, 0, 4), std::vector<uint8_t>(4, 0xFF));
    }
}

// The file brings its own live loader; no recovery table is asked. A live
// loader may also enumerate as the device it is recovering.
struct GivenFile {
    const char* name;
    uint32_t loaderSerial;
};
const GivenFile kGivenFiles[] = {
    {"live loader with the recovery serial", ImxLiveLoader::kRecoverySerial},
    {"live loader with the device serial number", kDevice},
};
using ImxRecoveryGivenFile = ImxRecoveryRows<GivenFile>;
INSTANTIATE_TEST_SUITE_P(GivenFiles, ImxRecoveryGivenFile, ::testing::ValuesIn(kGivenFiles),
                         RowName<GivenFile>);

TEST_P(ImxRecoveryGivenFile, RecoversTheNamedDeviceWithoutTheServer) {
    const GivenFile& c = GetParam();
    bootromsim::LiveLoaderConfig loader;
    loader.serial = c.loaderSerial;
    StartRom(true, true, loader);
    const birdwriter::Bytes bytes = DeviceFile();
    testing_support::writeFile(root->file("device.bird"), std::string(bytes.begin(), bytes.end()));
    const RunResult r =
        Run({"-U", "-t", "RECOVER", "-d", "40F5849A", "-f", root->file("device.bird")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, 20004 total bytes\n")) << r.out;
    ExpectLiveLoaderWritten(root->file("device.bird"));
    ExpectBoardIsTheDevice();
}

TEST_F(ImxRecovery, ALiveLoaderThatNeverAppearsEndsTheSearch) {
    // The ROM takes the loader and jumps, but nothing comes up on USB: the
    // search gives up after its bounded number of looks (Run's time-out
    // would catch one that does not).
    StartRom(true, false);
    Serve();
    const RunResult r = Run({"-N"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Got no response from chip\n");
    EXPECT_EQ(rom->jumpedTo(), kEntry);
}

// bootrom-sim as a person runs it: the UART ROM with its live loader, and
// the updater run against it as the simulator's command.
TEST_F(ImxRecovery, SimulatorProgramRecoversItsBoard) {
    Serve();
    const std::string script =
        "\"$0\" -N -s \"$BOOTROM_SIM_PTY\" -u \"$1\" -i \"$2\" && "
        "\"$0\" -U -t RECOVER -s \"$BOOTROM_SIM_PTY\" -u \"$1\" -i \"$2\" && "
        // The board reboots into its firmware after the tool has ended:
        // -D again until it is back, within a deadline.
        "timeout 30 sh -c 'until \"$0\" -D -i \"$1\" | grep -q 40F5849A; do sleep 0.1; done' "
        "\"$0\" \"$2\" && "
        "\"$0\" -D -i \"$2\"";
    testing_support::RunOptions options;
    options.timeoutMs = 90000;
    const RunResult r = testing_support::runProgram(
        {BOOTROM_SIM_BIN, "imx", "--pty", "--live-loader", "--chip-id",
         "0C1A2B3D,4E5F6071,8293A4B5,C6D7E8F9", "--", "sh", "-c", script,
         testing_support::updaterBinary(), server->url(), store->path()},
        options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kChipText)) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, 20004 total bytes\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "40F5849A  02       02      TS-Switch2     3.1.4 (      2345)"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "module 40F5849A version 3.1.4 build 2345\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "jump 0x20000400\n")) << r.out;
}

// The next line of --json output of `type`, parsed; a discarded value (and
// a failure) when none comes in time.
nlohmann::json NextOf(testing_support::ChildProcess& child, const std::string& type) {
    std::string line;
    if (!child.readLine("{\"type\":\"" + type + "\"", &line, 60000)) {
        ADD_FAILURE() << "no " << type << " line in " << child.output();
        return nlohmann::json::value_t::discarded;
    }
    return nlohmann::json::parse(line, nullptr, false);
}

// -U -t RECOVER -s USB --watch: each board that comes up in its boot ROM is
// recovered once as it appears, one after another. A board the server does
// not know fails with one message and is sent back into its ROM, out of the
// next board's way, and that next board is recovered all the same, through
// its own ROM while the first still sits in its own. A board's restarts
// into its live loader and its firmware are no new boards.
TEST_F(ImxRecovery, StationRecoversEachBoardAsItsRomAppears) {
    Serve();
    testing_support::ChildProcess station({testing_support::updaterBinary(), "-U", "-t", "RECOVER",
                                           "-s", "USB", "--watch", "--json", "-i", store->path(),
                                           "-u", server->url()});
    ASSERT_TRUE(station.started());

    bootromsim::ImxSdpConfig unknownChip;
    unknownChip.identifier = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    ImxSdpRom unknownRom(unknownChip);
    ImxLiveLoader unknownLive(*bus, &unknownRom, unknownChip.identifier);
    tsim::UsbBus::Place place;
    std::string error;
    ASSERT_TRUE(bus->reserve(&place, &error)) << error;
    HidRomTestbed unknownHid(
        bus->testbed(), unknownRom, 1,
        {static_cast<unsigned>(place.port), static_cast<unsigned>(place.devnum)});
    ASSERT_TRUE(unknownHid.start()) << unknownHid.error();
    EXPECT_EQ(NextOf(station, "arrived"),
              (nlohmann::json{{"type", "arrived"}, {"rom", unknownHid.devnode()}}));
    nlohmann::json o = NextOf(station, "outcome");
    EXPECT_EQ(o["action"], "failed") << o;
    EXPECT_EQ(o["serial"], "DEADDEAD") << o;
    EXPECT_TRUE(Contains(o.value("error", ""), "recovery information")) << o;
    EXPECT_TRUE(unknownLive.waitRomResets(1, kWaitMs)) << "left in its live loader";

    StartRom(true);
    EXPECT_EQ(NextOf(station, "arrived"),
              (nlohmann::json{{"type", "arrived"}, {"rom", hid->devnode()}}));
    o = NextOf(station, "outcome");
    EXPECT_EQ(o["action"], "updated") << o;
    EXPECT_EQ(o["serial"], "40F5849A") << o;
    ExpectLiveLoaderWritten(DefaultLiveLoader());
    ExpectBoardIsTheDevice();
    EXPECT_EQ(unknownLive.starts(), 1u) << "the first board was taken again";

    station.signal(SIGINT);
    const int status = station.wait(60000);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << station.output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << "one board failed: " << station.output();
    const jsontest::JsonRun run = jsontest::parseRun(station.output(), 1, "update");
    EXPECT_EQ(run.of("arrived").size(), 2u) << station.output();
    EXPECT_EQ(run.of("outcome").size(), 2u) << station.output();
    EXPECT_TRUE(Contains(run.result.value("error", ""),
                         "Station stopped: 2 units handled: 1 updated, 0 up to date, 1 failed"))
        << run.result;

    const std::vector<nlohmann::json> history = jsontest::historyRecords(store->path());
    ASSERT_EQ(history.size(), 2u);
    const char* const actions[] = {"failed", "updated"};
    for (size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i]["command"], "recover") << history[i];
        EXPECT_EQ(history[i]["station"], true) << history[i];
        EXPECT_EQ(history[i]["action"], actions[i]) << history[i];
    }
}

// _transfer_recovery_loader on its own: what the ROM holds afterwards.
struct LoaderTransfer {
    const char* name;
    bool overUsb;
    bool entryBlock;  // else the ROM is told the default entry
};
const LoaderTransfer kLoaderTransfers[] = {
    {"HID, entry block", true, true},
    {"UART, entry block", false, true},
    {"HID, the default entry", true, false},
};
using ImxRecoveryLoaderTransfer = ImxRecoveryRows<LoaderTransfer>;
INSTANTIATE_TEST_SUITE_P(LoaderTransfers, ImxRecoveryLoaderTransfer,
                         ::testing::ValuesIn(kLoaderTransfers), RowName<LoaderTransfer>);

TEST_P(ImxRecoveryLoaderTransfer, BlocksReachTheRomAndItJumpsToTheEntry) {
    const LoaderTransfer& c = GetParam();
    StartRom(c.overUsb, false);
    const uint32_t jump = c.entryBlock ? kLoaderBase + 0x800 : kEntry;
    birdwriter::BirdWriter writer;
    writer.AddLoader(kLoaderBase, LoaderImage(3000, jump - kLoaderBase, 3))
        .AddLoader(0x20200000, birdwriter::PatternImage(2601, 4));  // not a multiple of 4
    if (c.entryBlock) writer.AddLoaderEntry(jump);
    writer.AddFirmware(0, birdwriter::PatternImage(100, 6));
    ASSERT_TRUE(writer.WriteTo(root->file("loader.bird")));
    const BirdFile file(root->file("loader.bird").c_str());

    RecordingDisplay display;
    ASSERT_EQ(RecoveryLoaderProbe::transfer(display, file, port), aErrNone);
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    const std::vector<ImxSdpRom::WriteRecord> writes = rom->writes();
    ASSERT_EQ(writes.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<uint8_t> data(blocks[i].data + 4, blocks[i].data + blocks[i].length);
        EXPECT_EQ(writes[i].address, blocks[i].address) << i;
        EXPECT_EQ(writes[i].size, data.size()) << i;
        EXPECT_EQ(rom->memory(blocks[i].address, static_cast<uint32_t>(data.size())), data) << i;
    }
    EXPECT_EQ(rom->waitForJump(kWaitMs), jump);
}

struct LoaderTransferFailure {
    const char* name;
    std::function<void(ImxRecoveryBench&)> setUp;
    aErr expected;
};
const LoaderTransferFailure kLoaderTransferFailures[] = {
    {"no ROM on USB", [](ImxRecoveryBench& t) { t.port = "USB"; }, aErrNotReady},
    {"ROM refuses the write",
     [](ImxRecoveryBench& t) {
         t.StartRom(true, false);
         t.rom->rejectNextWrite();
     },
     aErrConnection},
    {"silent UART", [](ImxRecoveryBench& t) { t.StartSilentPort(); }, aErrConnection},
};
using ImxRecoveryLoaderTransferFailure = ImxRecoveryRows<LoaderTransferFailure>;
INSTANTIATE_TEST_SUITE_P(LoaderTransferFailures, ImxRecoveryLoaderTransferFailure,
                         ::testing::ValuesIn(kLoaderTransferFailures),
                         RowName<LoaderTransferFailure>);

TEST_P(ImxRecoveryLoaderTransferFailure, EndsWithoutAJump) {
    const LoaderTransferFailure& c = GetParam();
    birdwriter::BirdWriter writer;
    writer.AddLoader(kLoaderBase, LoaderImage(1024, 0x400, 7)).AddLoaderEntry(kEntry);
    ASSERT_TRUE(writer.WriteTo(root->file("loader.bird")));
    const BirdFile file(root->file("loader.bird").c_str());
    c.setUp(*this);
    RecordingDisplay display;
    EXPECT_EQ(RecoveryLoaderProbe::transfer(display, file, port), c.expected);
    EXPECT_FALSE(rom->jumpedTo().has_value()) << "no jump after a failed write";
}

// A live loader in the store that changed after its download is refused
// before the ROM is given anything.
TEST_F(ImxRecovery, ChangedStoredLiveLoaderIsRefused) {
    StartRom(false);
    Serve();
    // The store as a download of build 7 left it, then the file replaced
    // by another sound file.
    const std::string dir = store->path() + "/updater/DEADDEAD";
    mkdir((store->path() + "/updater").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string stored = dir + "/" + std::to_string(kLiveLoaderBuild) + ".bird";
    const birdwriter::Bytes served = LiveLoaderFile();
    ASSERT_EQ(BuildDigest::Record(stored, BuildDigest::OfBytes(served.data(), served.size())),
              aErrNone);
    const birdwriter::Bytes other = DeviceFile();
    testing_support::writeFile(stored, std::string(other.begin(), other.end()));
    KeyValueStore settings((dir + "/.settings").c_str());
    settings.Add("LATEST_DOWNLOAD", (std::to_string(kLiveLoaderBuild) + ".bird").c_str());
    settings.Save();

    const RunResult r = Run({"-N"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err.rfind("Refusing to write " + stored + ": its SHA-256 is ", 0), 0u) << r.err;
    EXPECT_FALSE(rom->jumpedTo().has_value());
    EXPECT_EQ(live->starts(), 0u);
}

// The signing rules on the i.MX recovery path: the live loader comes from
// the file, so the file is checked before the ROM gets any of it.
struct SignedImx {
    const char* name;
    bool signed_file;
    bool changed;  // a loader byte changed after signing
    bool keys;     // the signing key trusted (else no key installed)
    bool allow_unsigned;
    bool written;
    const char* text;  // in the error when refused, else in the output
};
const SignedImx kSignedImx[] = {
    {"trusted signed", true, false, true, false, true, ", trusted"},
    {"loader changed after signing", true, true, true, false, false, "does not match the file"},
    {"loader changed after signing, allowed unsigned", true, true, true, true, false,
     "does not match the file"},
    {"unsigned refused", false, false, true, false, false, "is unsigned and trusted keys"},
    {"unsigned allowed", false, false, true, true, true, "written because --allow-unsigned"},
    {"unsigned without keys", false, false, false, false, true, "no trusted keys are installed"},
};
using ImxSignedRecovery = ImxRecoveryRows<SignedImx>;
INSTANTIATE_TEST_SUITE_P(Signing, ImxSignedRecovery, ::testing::ValuesIn(kSignedImx),
                         RowName<SignedImx>);

TEST_P(ImxSignedRecovery, WritesOnlyWhatTheRulesAllow) {
    static const signingtest::KeyPair key = signingtest::NewKeyPair();
    const SignedImx& c = GetParam();
    StartRom(true);
    birdwriter::BirdWriter writer;
    writer.AddLoader(kLoaderBase, LoaderImage(2500, kEntry - kLoaderBase, 2))
        .AddLoaderEntry(kEntry)
        .AddFirmware(0, birdwriter::FirmwareImage(DeviceRecipe()))
        .AddInfo({kBuild, "3.1.4", kDevice, "TS-Switch2"});
    if (c.signed_file) writer.SignWith(key.private_pem);
    birdwriter::Bytes bytes = writer.File();
    if (c.changed) bytes = signingtest::WithBodyByteChanged(bytes, birdwriter::kLoader, 77);
    const std::string path = signingtest::WriteBytes(root->file("device.bird"), bytes);
    const std::string keys = signingtest::KeyDir(*root, "keys", {});
    if (c.keys) testing_support::writeFile(keys + "/a.pem", key.public_pem);
    std::vector<std::string> args{"-U", "-t", "RECOVER",        "-d", "40F5849A",
                                  "-f", path, "--trusted-keys", keys};
    if (c.allow_unsigned) args.push_back("--allow-unsigned");
    const RunResult r = Run(args);
    if (c.written) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, c.text)) << r.out;
        EXPECT_EQ(r.out.find(c.text), r.out.rfind(c.text)) << "said twice:\n" << r.out;
        ExpectLiveLoaderWritten(path);
        ExpectBoardIsTheDevice();
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("BIRD file " + path + " is refused: ", 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
    EXPECT_TRUE(rom->writes().empty()) << "the ROM received the live loader";
    EXPECT_FALSE(rom->jumpedTo().has_value());
    EXPECT_EQ(live->starts(), 0u);
}

// -N writes the stored live loader too: an unsigned one is refused when
// keys are installed.
TEST_F(ImxRecovery, UnsignedLiveLoaderForTheFingerprintIsRefusedWithKeysInstalled) {
    static const signingtest::KeyPair key = signingtest::NewKeyPair();
    StartRom(false);
    Serve();
    const std::string keys = signingtest::KeyDir(*root, "keys", {});
    testing_support::writeFile(keys + "/a.pem", key.public_pem);
    const RunResult r = Run({"-N", "--trusted-keys", keys});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.err, "is unsigned and trusted keys are installed")) << r.err;
    EXPECT_TRUE(rom->writes().empty());
    EXPECT_FALSE(rom->jumpedTo().has_value());
    EXPECT_EQ(live->starts(), 0u);
}

}  // namespace
