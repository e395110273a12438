// The two transfer phases of an update over a serial link (frames with a
// CRC-8) to the simulated module on a pseudo-terminal, with frames of the
// module damaged on the way: every run ends with the flash verified or with
// an error, and a second run completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Module.h"
#include "SimFaults.h"
#include "SimServer.h"
#include "UpdaterConnection.h"
#include "UpdaterTransfer.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::TempDir;

namespace {

class UpdateSerial : public ::testing::TestWithParam<const char*> {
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
        // The serial link stays up while the module restarts.
        aErr err = _transfer_loader(display, module, file);
        if (err == aErrNone) err = _transfer_firmware(display, module, file, true, true);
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
