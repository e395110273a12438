// HID_SDPLoader against boot ROMs that umockdev's testbed presents to
// hidapi's hidraw back end (the test runs under umockdev-wrapper).

#include <umockdev.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "tests_support.h"

namespace {

// One USB device with its interface, HID device and hidraw node.
void sAddBootRom(UMockdevTestbed* testbed, int n) {
    const std::string bus = "1-" + std::to_string(n + 1);
    const std::string devnum = std::to_string(n + 2);
    gchar* usb = umockdev_testbed_add_device(testbed, "usb", bus.c_str(), nullptr, "idVendor", "1fc9", "idProduct",
                                             "0130", "busnum", "1", "devnum", devnum.c_str(), "product",
                                             "SE Blank RT Family", "manufacturer", "NXP", nullptr, "DEVTYPE",
                                             "usb_device", "BUSNUM", "001", "DEVNUM", devnum.c_str(), nullptr);
    ASSERT_NE(usb, nullptr);
    const std::string interfaceName = bus + ":1.0";
    gchar* intf = umockdev_testbed_add_device(testbed, "usb", interfaceName.c_str(), usb, "bInterfaceNumber", "00",
                                              nullptr, "DEVTYPE", "usb_interface", nullptr);
    ASSERT_NE(intf, nullptr);
    const std::string hidName = "0003:1FC9:0130.000" + std::to_string(n + 1);
    gchar* hid = umockdev_testbed_add_device(testbed, "hid", hidName.c_str(), intf, nullptr, "HID_ID",
                                             "0003:00001FC9:00000130", "HID_NAME", "NXP SE Blank RT Family",
                                             "HID_UNIQ", "", nullptr);
    ASSERT_NE(hid, nullptr);
    const std::string rawName = "hidraw" + std::to_string(n);
    const std::string devname = "/dev/" + rawName;
    gchar* raw = umockdev_testbed_add_device(testbed, "hidraw", rawName.c_str(), hid, nullptr, "DEVNAME",
                                             devname.c_str(), nullptr);
    ASSERT_NE(raw, nullptr);
    g_free(usb);
    g_free(intf);
    g_free(hid);
    g_free(raw);
}

}  // namespace

TEST(HidSdpTransport, RefusesToChooseBetweenBootRoms) {
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "umockdev-preload")) GTEST_SKIP() << "needs umockdev-wrapper";
    for (int count : {1, 2, 3}) {
        UMockdevTestbed* testbed = umockdev_testbed_new();
        for (int i = 0; i < count; ++i) sAddBootRom(testbed, i);

        testing_support::TempDir dir;
        FILE* trace = fopen(dir.file("trace").c_str(), "w");
        ASSERT_NE(trace, nullptr);
        Log::SetOutput(trace);
        {
            // One device: it is opened (and fails here, the node has no
            // driver behind it), never refused.
            HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
            EXPECT_FALSE(hid.init());
        }
        Log::SetOutput(nullptr);
        fclose(trace);
        // Package 0: the operator sees it without any -X.
        const std::string text = testing_support::readFile(dir.file("trace"));
        const std::string refusal = std::to_string(count) + " i.MX boot ROM devices (1FC9:0130) are attached";
        EXPECT_EQ(text.find(refusal) != std::string::npos, count > 1) << count << ": " << text;
        g_object_unref(testbed);
    }
}
