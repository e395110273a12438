// The two transfer phases of an update over a serial link (frames with a
// CRC-8) to the simulated module on a pseudo-terminal, with frames of the
// module damaged on the way: every run ends with the flash verified or with
// an error, and a second run completes; an update started while the link is
// still getting back in step after a damaged frame goes through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Module.h"
#include "SimFaults.h"
#include "SimServer.h"
#include "UpdaterConnection.h"
#include "UpdaterEntity.h"
#include "UpdaterTransfer.h"
#include "aLink.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::TempDir;
using testing_support::waitUntil;

namespace {

class SerialLink : public ::testing::Test {
   protected:
    void TearDown() override {
        if (server) server->stop();
    }
    void start(const char* fault) {
        tsim::DeviceConfig c;
        c.module.serial = kSerial;
        c.module.model = kModel;
        c.module.heartbeatInterval = 0;
        c.restartDelay = tsim::Millis(50);
        c.seed = 7;
        tsim::Fault f;
        std::string error;
        ASSERT_TRUE(tsim::parseFault(fault, &f, &error)) << error;
        c.faults.push_back(f);
        device = std::make_unique<tsim::Device>(c);
        tsim::ServerConfig sc;
        sc.pty = true;
        server = std::make_unique<tsim::Server>(*device, sc);
        ASSERT_TRUE(server->start(&error)) << error;
    }
    aErr connect(Module& module) {
        RecordingDisplay display;
        EXPECT_EQ(_disableZorvex(module, display), aErrNone);
        linkSpec spec{};
        spec.type = SERIAL;
        spec.serial_num = kSerial;
        spec.t.serial.baud_rate = 115200;
        strncpy(spec.t.serial.serial_port, server->ptyPath().c_str(),
                sizeof(spec.t.serial.serial_port) - 1);
        return module.connectFromSpec(spec);
    }

    TempDir dir;
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
};

class UpdateSerial : public SerialLink, public ::testing::WithParamInterface<const char*> {};

// Both phases over the link; the error of the first that fails.
aErr transfer(RecordingDisplay& display, Module& module, const BirdFile& file) {
    // The serial link stays up while the module restarts.
    aErr err = _transfer_loader(display, module, file);
    if (err == aErrNone) err = _transfer_firmware(display, module, file, true, true);
    return err;
}

}  // namespace

TEST_P(UpdateSerial, DamagedFramesEndVerifiedOrWithAnErrorAndARerunCompletes) {
    start(GetParam());
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    BirdFile file(path.c_str());
    ASSERT_TRUE(file.ReplaceSerialNumber(kSerial));
    Module module(0, 0);
    ASSERT_EQ(connect(module), aErrNone);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first run" : "rerun");
        RecordingDisplay display;
        const aErr err = transfer(display, module, file);
        std::printf("[ %s ] %s %s (%d)\n", GetParam(), attempt == 0 ? "run" : "rerun",
                    err == aErrNone ? "completed" : "failed", static_cast<int>(err));
        if (err == aErrNone) {
            expectFlashHolds(*device, 2, path, kSerial);
            expectNewIdentity(*device, 2);
            return;
        }
        EXPECT_LE(display.errors.size(), 1u) << joined(display.errors);
        EXPECT_EQ(attempt, 0) << "the rerun must complete";
    }
}

INSTANTIATE_TEST_SUITE_P(Corrupt, UpdateSerial,
                         ::testing::Values("corrupt@4", "corrupt@12", "corrupt@30",
                                           "corrupt@60-62"));

// The reply to a request nobody waits for is damaged, so the host's link
// drops out of step; the update begins before it is back and must wait for
// it rather than give up at once.
TEST_F(SerialLink, UpdateStartedWhileTheLinkGetsBackInStepCompletes) {
    // Frame 1 answers the address query of the connection, frame 2 the
    // INIT below.
    start("corrupt@2");
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    BirdFile file(path.c_str());
    ASSERT_TRUE(file.ReplaceSerialNumber(kSerial));
    Module module(0, 0);
    ASSERT_EQ(connect(module), aErrNone);
    const uint8_t init = val_UPGRADE_INIT;
    ASSERT_EQ(module.getLink()->sendPacket(module.getModuleAddress(), cmdUPGRADE, 1, &init),
              aErrNone);
    ASSERT_TRUE(waitUntil([&] { return module.getStatus() != kLinkRunning; }, 2000))
        << "the damaged reply never put the link out of step";

    RecordingDisplay display;
    EXPECT_EQ(transfer(display, module, file), aErrNone) << joined(display.errors);
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
}
