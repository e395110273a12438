// Link and Module over the emulated USB bus (umockdev): finding a module by
// serial number or model, store slots, factory data and system queries, and
// the default shared connection through a local packet server. Runs under
// umockdev's preload; skips otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "Tessaroid-C.h"
#include "emulated_usb.h"

namespace {

// Plugs two emulated modules before each test and checks that connecting by serial number or by
// model reaches the right one, told apart by the serial number, address and build reported back.
// The first two tests open the device directly. The last leaves networking at its default and
// reads back where the packet server between program and module listens.
constexpr uint32_t kFirst = 0x0000BEEF;   // model 7, address 2
constexpr uint32_t kSecond = 0x40F5849A;  // model 13, address 4

// With networking and fallback both off the link opens the USB device itself, with no packet
// server in between.
ZorvexConfig sDirect() {
    ZorvexConfig c;
    c.networking = false;
    c.fallback = false;
    return c;
}

class ObjectModelUsb : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        // A skip in the base SetUp ends only that function, so without this check the plugs would
        // run with no emulated bus.
        if (IsSkipped()) return;
        plug(kFirst, 7, 2);
        plug(kSecond, 13, 4);
    }
    // Build numbers follow from the model, 4007 for model 7 and 4013 for model 13, so a reply
    // shows which module sent it. The call below names EmulatedUsb because this method hides the
    // base method of the same name.
    void plug(uint32_t serial, uint8_t model, uint8_t address) {
        tsim::DeviceConfig c = usbtest::quietModule(serial, model);
        c.module.address = address;
        c.module.build = 4000 + model;
        ASSERT_GE(EmulatedUsb::plug(c), 0);
    }
};

TEST_F(ObjectModelUsb, FindsByModelOrSerialNumber) {
    struct Case {
        uint32_t serial;
        uint8_t model;
        aErr expected;
        uint32_t found;
    } cases[] = {
        {kSecond, 0, aErrNone, kSecond},
        {kFirst, 13, aErrNone, kFirst},  // a serial number wins
                                         // over the model
        {0, 13, aErrNone, kSecond},
        {0, 7, aErrNone, kFirst},
        {0, 99, aErrNotFound, 0},
        {0x12345678, 0, aErrNotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.serial) + " model " + std::to_string(c.model));
        Link link("usb");
        ASSERT_EQ(link.setConfig(sDirect()), aErrNone);
        // Zero means "not given" for either argument. An unknown serial number is not found even
        // with model 0; the search does not fall back to another module.
        ASSERT_EQ(link.discoverAndConnect(USB, c.serial, c.model), c.expected);
        if (c.expected != aErrNone) {
            EXPECT_FALSE(link.isConnected());
            continue;
        }
        linkSpec spec;
        ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
        EXPECT_EQ(spec.type, static_cast<uint32_t>(USB));
        EXPECT_EQ(spec.serial_num, c.found);
        uint8_t address = 0;
        EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
        EXPECT_EQ(address, c.found == kFirst ? 2 : 4);
    }
    // Without a model any module will do.
    Link any("any");
    ASSERT_EQ(any.setConfig(sDirect()), aErrNone);
    ASSERT_EQ(any.discoverAndConnect(USB, 0, 0), aErrNone);
    EXPECT_TRUE(any.isConnected());
}

TEST_F(ObjectModelUsb, ModuleExchangesOverUSB) {
    Module module(2, 13);
    ASSERT_EQ(module.setConfig(sDirect()), aErrNone);
    ASSERT_EQ(module.connect(USB, kSecond), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4013u);
    EXPECT_EQ(module.hasUEI(3, 8, 0, 0x40), aErrNone);

    Link* link = module.getLink();
    std::vector<uint8_t> content(70);
    // Multiples of 7 kept to one byte: index 36 gives 252, index 37 gives 3. The 70 values all
    // differ, so a lost or swapped byte shows.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(link->loadStoreSlot(4, 0, 2, content.data(), content.size()), aErrNone);
    std::vector<uint8_t> back(100);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(4, 0, 2, back.data(), back.size(), &length), aErrNone);
    // The buffer is larger than the content; cutting it to the reported 70 bytes keeps unused
    // zeros out of the comparison.
    back.resize(length);
    EXPECT_EQ(back, content);
    EXPECT_EQ(link->unloadStoreSlot(4, 0, 2, back.data(), 30, &length), aErrOverrun);
    EXPECT_EQ(length, 30u);

    char factory[300] = {};
    ASSERT_EQ(
        link->getFactoryData(4, 0, reinterpret_cast<uint8_t*>(factory), sizeof factory, &length),
        aErrNone);
    // rfind from position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(std::string(factory, length).rfind("serial=40F5849A model=13", 0), 0u);
}

TEST_F(ObjectModelUsb, DefaultConnectionGoesThroughALocalPacketServer) {
    Module module(4);
    ZorvexConfig shared;
    shared.fallback = false;  // a search for shared modules would go to the network
    ASSERT_EQ(module.setConfig(shared), aErrNone);
    ASSERT_EQ(module.connect(USB, kFirst), aErrNone);
    ZorvexConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);
    EXPECT_EQ(module.getModuleAddress(), 2);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4007u);
    // A second program-side user reaches it as another client.
    Module other(2);
    ASSERT_EQ(other.connectThroughLinkModule(&module), aErrNone);
    EXPECT_EQ(other.getBuild(&build), aErrNone);
}

}  // namespace
