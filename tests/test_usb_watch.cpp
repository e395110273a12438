// aUsbWatch: hot-plug events and the walk period, against modules plugged
// in and out by usb-sim's control socket
// (USB_SIM_CONTROL); runs as the command of `usb-sim --control`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "ControlSocket.h"
#include "aUsbWatch.h"
#include "discover.h"

namespace {

using Clock = std::chrono::steady_clock;

// A failed exchange is recorded without ending the test, so callers still check the reply's "ok "
// prefix. USB_SIM_CONTROL must be set before this runs; the fixture's SetUp skips the tests that
// would call it without.
std::string send(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(tsim::ControlSocket::send(getenv("USB_SIM_CONTROL"), line, &reply)) << reply;
    return reply;
}

// Walks the bus afresh on each call, independent of any watch. Being a set, count() gives 0 or 1.
std::set<uint32_t> serialsOnTheBus() {
    std::set<uint32_t> serials;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* found, void* reference) {
            // The lambda captures nothing so that it converts to a plain function pointer; the set
            // therefore travels through the reference argument.
            static_cast<std::set<uint32_t>*>(reference)->insert(spec->serial_num);
            *found = true;
            return true;
        },
        &serials, 0);
    return serials;
}

struct WatchCloser {
    // Destroy clears the pointer it is given, here only the parameter's own copy. unique_ptr skips
    // its deleter when it holds null, so the aErrParam answer for null does not arise.
    void operator()(aUsbWatch* w) const { aUsbWatch_Destroy(&w); }
};
using Watch = std::unique_ptr<aUsbWatch, WatchCloser>;

class UsbWatch : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!getenv("USB_SIM_CONTROL")) GTEST_SKIP() << "only run as the command of usb-sim";
    }
};

TEST_F(UsbWatch, HotPlugEventsEndAWaitOnlyWhenADeviceComesOrGoes) {
    Watch watch(aUsbWatch_Create(false));
    ASSERT_TRUE(watch);
    bool events = false;
    ASSERT_EQ(aUsbWatch_HasEvents(watch.get(), &events), aErrNone);
    ASSERT_TRUE(events) << "libusb gave no hot-plug events on the emulated bus";
    EXPECT_EQ(aUsbWatch_Wait(watch.get(), 300), aErrTimeout) << "woke with nothing plugged";

    // Order matters: the remove needs the first add, and the plug needs that remove.
    const struct {
        const char* line;
        uint32_t serial;
        bool present;  // after the line
    } steps[] = {
        {"add --serial 1A2B3C4D --model 13 --heartbeat 0", 0x1A2B3C4D, true},
        {"add --serial 00C0FFEE --model 7 --heartbeat 0", 0x00C0FFEE, true},
        {"remove 1A2B3C4D", 0x1A2B3C4D, false},
        {"plug 1A2B3C4D", 0x1A2B3C4D, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        ASSERT_EQ(send(s.line).compare(0, 3, "ok "), 0);
        // The change is made before the wait begins, so the watch has to hold an event that
        // arrived in between.
        EXPECT_EQ(aUsbWatch_Wait(watch.get(), 10000), aErrNone);
        EXPECT_EQ(serialsOnTheBus().count(s.serial), s.present ? 1u : 0u);
        EXPECT_EQ(aUsbWatch_Wait(watch.get(), 200), aErrTimeout) << "one change woke twice";
    }
}

TEST_F(UsbWatch, PollingEndsEveryWaitWithinItsPeriod) {
    Watch watch(aUsbWatch_Create(true));
    ASSERT_TRUE(watch);
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // unwritten.
    bool events = true;
    ASSERT_EQ(aUsbWatch_HasEvents(watch.get(), &events), aErrNone);
    EXPECT_FALSE(events);
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(aUsbWatch_Wait(watch.get(), 60000), aErrNone);
        // Far above the period: a wait that took the whole minute fails here.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    ASSERT_EQ(send("add --serial 00BADA55 --heartbeat 0").compare(0, 3, "ok "), 0);
    // When polling, aErrNone can mean just that the period ran out, as in the loop above, so the
    // walk below has to show that the module is there.
    EXPECT_EQ(aUsbWatch_Wait(watch.get(), 60000), aErrNone);
    EXPECT_EQ(serialsOnTheBus().count(0x00BADA55), 1u);
}

// Uses no fixture, so it runs without the simulator too.
TEST(UsbWatchRecord, RefusesNullAndDestroyedWatches) {
    bool events = false;
    EXPECT_EQ(aUsbWatch_Wait(nullptr, 10), aErrParam);
    EXPECT_EQ(aUsbWatch_HasEvents(nullptr, &events), aErrParam);
    EXPECT_EQ(aUsbWatch_Destroy(nullptr), aErrParam);
    aUsbWatch* watch = nullptr;
    EXPECT_EQ(aUsbWatch_Destroy(&watch), aErrParam);
    watch = aUsbWatch_Create(true);
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(aUsbWatch_HasEvents(watch, nullptr), aErrParam);
    EXPECT_EQ(aUsbWatch_Destroy(&watch), aErrNone);
    EXPECT_EQ(watch, nullptr) << "destroy left the caller's pointer";
    // The pointer is null by now, so a repeated destroy is refused like the never-created watch
    // above instead of freeing twice.
    EXPECT_EQ(aUsbWatch_Destroy(&watch), aErrParam);
}

}  // namespace
