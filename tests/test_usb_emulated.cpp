// The USB stream and device layer against simulated modules on an emulated
// USB bus (umockdev). Runs under umockdev's preload; skips otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "tsusb_driver.h"
#include "unix_streamusb.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;

// Reads exactly n bytes, retrying while the stream has nothing yet; gives
// up after the deadline or on a failure (returned in *err).
Bytes readBytes(aStream* s, size_t n, uint32_t deadlineMs = 3000, aErr* err = nullptr) {
    Bytes out;
    const uint32_t start = aTime_GetMSTicks();
    aErr last = aErrNone;
    while (out.size() < n && aTime_GetMSTicks() - start < deadlineMs) {
        uint8_t b;
        last = aStream_Read(s, &b, 1);
        if (last == aErrNone) out.push_back(b);
        else if (last != aErrNotReady) break;
    }
    if (err) *err = last;
    return out;
}

class UsbEmulated : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!tsim::UsbBus::available(&why)) GTEST_SKIP() << why;
        bus = std::make_unique<tsim::UsbBus>();
    }
    void TearDown() override {
        bus.reset();
        devices.clear();
    }
    tsim::DeviceConfig config(uint32_t serial, uint8_t model = 13) {
        tsim::DeviceConfig c;
        c.module.serial = serial;
        c.module.model = model;
        c.module.heartbeatInterval = 0;  // quiet link
        c.restartDelay = tsim::Millis(50);
        return c;
    }
    // Plugs in a simulated module; returns its slot.
    int plug(const tsim::DeviceConfig& c, const tsim::UsbIdentity& id = {}) {
        devices.push_back(std::make_unique<tsim::Device>(c));
        std::string error;
        const int slot = bus->add(devices.back().get(), id, &error);
        EXPECT_GE(slot, 0) << error;
        return slot;
    }

    std::unique_ptr<tsim::UsbBus> bus;
    std::vector<std::unique_ptr<tsim::Device>> devices;
};

TEST_F(UsbEmulated, SyncRequestIsAnswered) {
    plug(config(kSerial));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
    const uint8_t sync[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(s, sync, sizeof sync), aErrNone);
    EXPECT_EQ(readBytes(s, 2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

}  // namespace
