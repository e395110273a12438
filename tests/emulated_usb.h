// Simulated devices on an emulated USB bus (umockdev), for tests that run
// under umockdev's preload. Where the bus cannot be made, a test skips.
#ifndef UPDATER_TESTS_EMULATED_USB_H
#define UPDATER_TESTS_EMULATED_USB_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimFaults.h"
#include "Tessaroid-C.h"
#include "UsbBus.h"

namespace usbtest {

// A module that sends no heartbeats, so that its link stays quiet.
inline tsim::DeviceConfig quietModule(uint32_t serial, uint8_t model = 0) {
    tsim::DeviceConfig c;
    c.module.serial = serial;
    c.module.model = model;
    c.module.heartbeatInterval = 0;
    return c;
}

// Adds the fault switches to the configuration; one that does not parse
// fails the test.
inline void addFaults(tsim::DeviceConfig& config, const std::vector<std::string>& specs) {
    for (const std::string& spec : specs) {
        tsim::Fault f;
        std::string error;
        EXPECT_TRUE(tsim::parseFault(spec, &f, &error)) << spec << ": " << error;
        config.faults.push_back(f);
    }
}

// The packets a device received, as its trace writes them ("AF 01 | 01").
class ReceivedPackets {
   public:
    void attach(tsim::Device& device) {
        device.setTrace([this](const std::string& line) {
            const size_t at = line.find("<- ");
            if (at == std::string::npos) return;
            std::lock_guard<std::mutex> g(m_);
            packets_.push_back(line.substr(at + 3, line.find("   ", at) - at - 3));
        });
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(m_);
        return packets_;
    }

   private:
    mutable std::mutex m_;
    std::vector<std::string> packets_;
};

class EmulatedUsb : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why;
        if (!tsim::UsbBus::available(&why)) GTEST_SKIP() << why;
        bus = std::make_unique<tsim::UsbBus>();
    }
    void TearDown() override {
        bus.reset();
        devices.clear();
        // Each test has a bus of its own; the next one needs a USB context
        // that enumerates it afresh.
        Tessaroid_libusb_exit();
    }
    // Puts a new device on the bus, its received packets recorded in `log`
    // when one is given; the device's slot on the bus.
    int plug(const tsim::DeviceConfig& config, const tsim::UsbIdentity& id = {},
             ReceivedPackets* log = nullptr) {
        devices.push_back(std::make_unique<tsim::Device>(config));
        if (log) log->attach(*devices.back());
        std::string error;
        const int slot = bus->add(devices.back().get(), id, &error);
        EXPECT_GE(slot, 0) << error;
        return slot;
    }

    std::unique_ptr<tsim::UsbBus> bus;
    std::vector<std::unique_ptr<tsim::Device>> devices;
};

}  // namespace usbtest

#endif
