// Discovery on USB against simulated modules on an emulated USB bus
// (umockdev). Runs under umockdev's preload; skips otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Tessaroid-C.h"
#include "aStreamUSB.h"
#include "discover.h"
#include "emulated_usb.h"
#include "tsusb_driver.h"

namespace {

// Passed to the walk as its opaque reference: it gathers every spec reported and steers what the
// callback answers, so a test can choose when the walk stops and whether a report counts.
struct Found {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;  // 0: never stop
    bool mark = true;
};

bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    Found* f = static_cast<Found*>(reference);
    f->specs.push_back(*spec);
    *found = f->mark;
    // The size is tested after the push, so with stopAfter at 1 the first report is kept and the
    // callback returns false straight away.
    return f->stopAfter == 0 || f->specs.size() < f->stopAfter;
}

struct SpecDeleter {
    // The destroy call takes the address of the pointer, here that of the by-value parameter.
    // unique_ptr skips its deleter when it holds null, so a search that finds nothing needs no
    // special handling.
    void operator()(linkSpec* s) const { aLinkSpec_Destroy(&s); }
};
using Spec = std::unique_ptr<linkSpec, SpecDeleter>;

class UsbDiscovery : public usbtest::EmulatedUsb {
   protected:
    // A module on the bus; identity fields left empty come from the module.
    int plug(uint32_t serial, uint8_t model, const tsim::UsbIdentity& id = {}) {
        // Returns the slot, the handle by which the tests later ask the bus for this module's
        // counters and device node.
        return EmulatedUsb::plug(usbtest::quietModule(serial, model), id);
    }
};

TEST_F(UsbDiscovery, ReportsFamilyMembersOnlyWithTypeSerialModelAndUsbId) {
    plug(0x40F5849A, 13);
    plug(0x0000BEEF, 7, {0x24FF, 0x0107, "", true});  // model is the product ID's low byte
    const struct {
        const char* what;
        tsim::UsbIdentity identity;
    } skipped[] = {
        {"7-character serial", {0x24FF, 13, "1234567", true}},
        {"9-character serial", {0x24FF, 13, "123456789", true}},
        {"product ID 0x8000", {0x24FF, 0x8000, "0000CAFE", true}},
        {"product ID 0x8001", {0x24FF, 0x8001, "0000CAFF", true}},
        {"other vendor", {0x1234, 13, "0000F00D", true}},
        {"serial not hexadecimal", {0x24FF, 13, "0000WXYZ", true}},
    };
    // The six share one module serial and model, so they differ only in the USB identity under
    // test. One that slipped through would raise the count of 2 below.
    for (const auto& s : skipped) plug(0x11111111, 13, s.identity);

    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &f, 0), 2);
    ASSERT_EQ(f.specs.size(), 2u);
    // The test assumes no order for the walk. Sorting by serial puts 0x0000BEEF before 0x40F5849A,
    // matching the expected table.
    std::sort(f.specs.begin(), f.specs.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serial_num < b.serial_num; });
    const struct {
        uint32_t serial;
        uint32_t model;
    } expected[] = {{0x0000BEEF, 7}, {0x40F5849A, 13}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const linkSpec& s = f.specs[i];
        EXPECT_EQ(s.type, static_cast<uint32_t>(USB));
        EXPECT_EQ(s.serial_num, expected[i].serial);
        EXPECT_EQ(s.model, expected[i].model);
        EXPECT_EQ(s.t.usb.usb_id, expected[i].serial);
        EXPECT_EQ(s.module, 0u);
        EXPECT_EQ(s.router, 0u);
        EXPECT_EQ(s.router_serial_num, 0u);
    }

    // Reported but not marked found: not counted.
    Found unmarked;
    unmarked.mark = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &unmarked, 0), 0);
    // Both modules still arrive: going on depends on the callback's return value, while the count
    // depends on the found flag.
    EXPECT_EQ(unmarked.specs.size(), 2u);
}

// Which module comes first is left open: the one serial reported tells which slot must show an
// open and a read, and the other two must show neither.
TEST_F(UsbDiscovery, ACallbackThatStopsEndsTheWalkBeforeOpeningTheRest) {
    const uint32_t serials[] = {0x0A000001, 0x0A000002, 0x0A000003};
    std::vector<int> slots;
    for (uint32_t serial : serials) slots.push_back(plug(serial, 13));
    Found f;
    f.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &f, 0), 1);
    ASSERT_EQ(f.specs.size(), 1u);
    int opened = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const tsim::UsbCounters c = bus->counters(slots[i]);
        const bool reported = f.specs[0].serial_num == serials[i];
        SCOPED_TRACE(i);
        if (reported) {
            EXPECT_GE(c.opens, 1u);
            EXPECT_EQ(c.serialReads, 1u);
        } else {
            EXPECT_EQ(c.opens, 0u) << "a device after the stop was opened";
            EXPECT_EQ(c.serialReads, 0u);
        }
        opened += c.opens ? 1 : 0;
    }
    EXPECT_EQ(opened, 1);

    // The whole walk opens each once.
    Found all;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &all, 0), 3);
    // Counters run on from the first walk, so the module reported there has already been read
    // once; hence a minimum, not an exact number.
    for (int slot : slots) EXPECT_GE(bus->counters(slot).serialReads, 1u);
}

// A listing identifies its devices several at once, yet reports them in
// the order the search does, each identified once, and tells of the
// unreadable one among them.
TEST_F(UsbDiscovery, AListingReportsInBusOrderWhateverOrderTheAnswersCome) {
    std::vector<int> slots;
    for (uint32_t i = 0; i < 8; ++i) slots.push_back(plug(0x0B000001 + i * 0x101, 13));
    tsim::UsbFaults faults;
    faults.serialReadFails = 1000;
    bus->setFaults(slots[3], faults);
    Found searched;
    aDiscovery_EnumerateModules(USB, sCollect, &searched, 0);
    ASSERT_EQ(searched.specs.size(), 7u);
    std::vector<unsigned> readsBefore;
    for (int slot : slots) readsBefore.push_back(bus->counters(slot).serialReads);

    struct Listing {
        std::vector<std::string> order;  // serial numbers, "?" for the unreadable one
    } listing;
    aDiscovery_EnumerateUSBModulesWithFailures(
        [](const linkSpec* spec, bool* found, void* reference) {
            char text[16];
            std::snprintf(text, sizeof text, "%08X", spec->serial_num);
            static_cast<Listing*>(reference)->order.push_back(text);
            *found = true;
            return true;
        },
        [](uint32_t, aErr, void* reference) {
            static_cast<Listing*>(reference)->order.push_back("?");
        },
        &listing);
    std::vector<std::string> expected;
    for (const linkSpec& spec : searched.specs) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", spec.serial_num);
        expected.push_back(text);
    }
    // The search leaves the unreadable device out; the listing tells of it.
    ASSERT_EQ(listing.order.size(), 8u);
    const auto mark = std::find(listing.order.begin(), listing.order.end(), "?");
    ASSERT_NE(mark, listing.order.end());
    std::vector<std::string> readable = listing.order;
    readable.erase(readable.begin() + (mark - listing.order.begin()));
    EXPECT_EQ(readable, expected);
    // The unreadable one is asked in its kept language and then afresh.
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(bus->counters(slots[i]).serialReads, readsBefore[i] + (i == 3 ? 2 : 1))
            << "slot " << i;
}

// The languages of a device's strings are asked once per appearance on the
// bus: later serial-number reads ask for the string alone, a device
// plugged again is asked again, and a read in the kept language that fails
// asks for the languages again rather than giving up.
TEST_F(UsbDiscovery, StringLanguagesAreAskedOncePerAppearance) {
    const int slot = plug(0x0C0FFEE0, 13);
    auto walk = [] {
        Found f;
        aDiscovery_EnumerateModules(USB, sCollect, &f, 0);
        return f.specs.size() == 1 && f.specs[0].serial_num == 0x0C0FFEE0u;
    };
    ASSERT_TRUE(walk());
    EXPECT_EQ(bus->counters(slot).languageReads, 1u);
    EXPECT_EQ(bus->counters(slot).serialReads, 1u);
    ASSERT_TRUE(walk());
    ASSERT_TRUE(Spec(aDiscovery_FindModule(USB, 0x0C0FFEE0, 0)));
    EXPECT_EQ(bus->counters(slot).languageReads, 1u) << "asked again on the same appearance";
    EXPECT_EQ(bus->counters(slot).serialReads, 3u);

    tsim::UsbFaults once;
    once.serialReadFails = 1;
    bus->setFaults(slot, once);
    EXPECT_TRUE(walk()) << "a failed read in the kept language was the end of it";
    EXPECT_EQ(bus->counters(slot).languageReads, 2u);
    EXPECT_EQ(bus->counters(slot).serialReads, 5u);

    bus->unplug(slot);
    std::string error;
    ASSERT_TRUE(bus->plug(slot, &error)) << error;
    ASSERT_TRUE(walk());
    EXPECT_EQ(bus->counters(slot).languageReads, 3u) << "a new appearance was not asked";
}

TEST_F(UsbDiscovery, FindsAModuleBySerialNumberAndTheFirstWithANonZeroSerial) {
    // Plugged first and given an all-zero serial string, so that the search for the first module
    // has a candidate it must pass over.
    plug(0, 5, {0x24FF, 5, "00000000", true});
    plug(0x40F5849A, 13);
    plug(0x0BADCAFE, 21);

    Spec byNumber(aDiscovery_FindModule(USB, 0x0BADCAFE, 0));
    ASSERT_TRUE(byNumber);
    EXPECT_EQ(byNumber->type, static_cast<uint32_t>(USB));
    EXPECT_EQ(byNumber->serial_num, 0x0BADCAFEu);
    EXPECT_EQ(byNumber->model, 21u);
    EXPECT_EQ(byNumber->t.usb.usb_id, 0x0BADCAFEu);

    EXPECT_FALSE(Spec(aDiscovery_FindModule(USB, 0x12345678, 0))) << "absent serial number found";
    // This serial number is on the bus, so only the link type can make the search come back empty.
    EXPECT_FALSE(Spec(aDiscovery_FindModule(SERIAL, 0x40F5849A, 0)))
        << "SERIAL is not discoverable";

    Spec first(aDiscovery_FindFirstModule(USB, 0));
    ASSERT_TRUE(first);
    EXPECT_NE(first->serial_num, 0u) << "the module with serial number 0 was taken";
    // Either non-zero module will do, because the order of the walk is not fixed.
    EXPECT_TRUE(first->serial_num == 0x40F5849Au || first->serial_num == 0x0BADCAFEu);
}

// A family member whose serial-number string cannot be read is there all
// the same: the walk tells of it, with its model and the reason, instead of
// leaving it out. Devices outside the family's numbering stay unmentioned.
TEST_F(UsbDiscovery, AFamilyMemberThatCannotBeReadIsToldOfNotLeftOut) {
    struct Walk {
        std::vector<uint32_t> serials;
        std::vector<std::pair<uint32_t, aErr>> unreadable;
        std::vector<std::string> order;  // "serial" or "unreadable", in walk order
    };
    auto walk = [] {
        Walk w;
        aDiscovery_EnumerateUSBModulesWithFailures(
            [](const linkSpec* spec, bool* found, void* reference) {
                Walk* w = static_cast<Walk*>(reference);
                w->serials.push_back(spec->serial_num);
                w->order.push_back("serial");
                *found = true;
                return true;
            },
            [](uint32_t model, aErr reason, void* reference) {
                Walk* w = static_cast<Walk*>(reference);
                w->unreadable.push_back({model, reason});
                w->order.push_back("unreadable");
            },
            &w);
        return w;
    };
    plug(0x40F5849A, 13);
    const int stalls = plug(0x0BADCAFE, 21);
    plug(0x11111111, 13, {0x24FF, 13, "0000WXYZ", true});  // not a serial number: not told of
    plug(0x22222222, 13, {0x1234, 13, "0000F00D", true});  // other vendor
    tsim::UsbFaults faults;
    faults.serialReadFails = 1000;
    bus->setFaults(stalls, faults);

    Found plain;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &plain, 0), 1);
    const Walk w = walk();
    EXPECT_EQ(w.serials, std::vector<uint32_t>{0x40F5849Au});
    ASSERT_EQ(w.unreadable.size(), 1u);
    EXPECT_EQ(w.unreadable[0].first, 21u);
    EXPECT_EQ(w.unreadable[0].second, aErrIO);

    // Readable again: the next walk reports it by its serial number.
    bus->setFaults(stalls, {});
    const Walk again = walk();
    EXPECT_TRUE(again.unreadable.empty());
    std::vector<uint32_t> serials = again.serials;
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<uint32_t>{0x0BADCAFEu, 0x40F5849Au}));
    // Told of in its place on the bus, where it is reported when readable.
    const size_t readableAt =
        std::find(again.serials.begin(), again.serials.end(), 0x0BADCAFEu) - again.serials.begin();
    const size_t unreadableAt =
        std::find(w.order.begin(), w.order.end(), "unreadable") - w.order.begin();
    EXPECT_EQ(readableAt, unreadableAt);
}

TEST_F(UsbDiscovery, AnEmptyBusFindsNothing) {
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &f, 0), 0);
    EXPECT_TRUE(f.specs.empty());
    EXPECT_FALSE(Spec(aDiscovery_FindFirstModule(USB, 0)));
}

// The walk notes where each serial number sits, so that opening a module
// goes straight to it instead of opening every module in turn. The note is
// only where to look first: the serial number read from the device decides.
TEST_F(UsbDiscovery, OpeningGoesWhereTheSerialWasSeenButTrustsOnlyTheSerialItReads) {
    const uint32_t serials[2] = {0x0A0A0A0A, 0x0B0B0B0B};
    const int slots[2] = {plug(serials[0], 13), plug(serials[1], 13)};
    Found f;
    // This walk has to come first: it records the serial numbers that the opens below rely on.
    ASSERT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &f, 0), 2);

    auto reads = [&](int which) { return bus->counters(slots[which]).serialReads; };
    auto claims = [&](int which) { return bus->counters(slots[which]).claims; };
    for (int which : {0, 1}) {
        // The walk has already read both serials, so the check compares against a snapshot instead
        // of zero.
        const unsigned otherReads = reads(1 - which);
        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateUSB(serials[which], &stream), aErrNone);
        aStream_Destroy(&stream);
        EXPECT_EQ(claims(which), 1u) << which;
        EXPECT_EQ(reads(1 - which), otherReads) << "the other module was not opened";
    }

    // A note that points at the wrong device costs one open of it; the
    // module with the serial number asked for is the one claimed.
    libusb_context* context = Tessaroid_libusb_hold();
    ASSERT_NE(context, nullptr);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // Slots and libusb's list share no index, so B is matched by its node path: bus 1, address 4
    // would give /dev/bus/usb/001/004.
    const std::string nodeOfB = bus->devnode(slots[1]);
    for (ssize_t i = 0; i < count; ++i) {
        char node[64];
        snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list[i]),
                 libusb_get_device_address(list[i]));
        // Deliberately files A's serial number under B's device, so the next open of A looks at B
        // first.
        if (nodeOfB == node) tsusb_note_serial(list[i], "0A0A0A0A");
    }
    // The 1 also drops the list's reference on each device. This happens while the context is
    // still held.
    libusb_free_device_list(list, 1);
    Tessaroid_libusb_release(context);

    const unsigned readsOfB = reads(1);
    const unsigned claimsOfB = claims(1);
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(serials[0], &stream), aErrNone);
    aStream_Destroy(&stream);
    EXPECT_EQ(reads(1), readsOfB + 1) << "the note was followed";
    EXPECT_EQ(claims(1), claimsOfB) << "the wrong module was claimed";
    // One claim from the loop above and one from this open.
    EXPECT_EQ(claims(0), 2u);
}

}  // namespace
