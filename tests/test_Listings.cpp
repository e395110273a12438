// The device table, build table, fingerprint and token lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Listings.h"
#include "RecordingDisplay.h"

namespace {

// Builds a device whose fields are fixed except for link type, serial number and error, so a table
// test varies only what it is about. The values show the row's formatting: module 6 prints as 06,
// router 0x0A as 0A, and version 2, 10, 4 with build 1234 as "2.10.4 (      1234)".
DeviceInfo device(uint32_t type, uint32_t serial, aErr error = aErrNone) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serial_num = serial;
    d.spec.module = 6;
    d.spec.router = 0x0A;
    d.spec.model = 13;
    d.model_name = aDefs_GetModelName(13);
    d.version_major = 2;
    d.version_minor = 10;
    d.version_patch = 4;
    d.build = 1234;
    d.name = "bench hub";
    d.error = error;
    return d;
}

TEST(Listings, UsbDeviceTable) {
    RecordingDisplay display;
    DeviceInfo held = device(USB, 0x2B3C, aErrBusy);
    held.held = true;
    // A name that cannot be read, and one that came with a control byte.
    held.holders = {{4242, "dfu-util"}, {77, ""}, {9, "x\x1b[2J"}};
    // Both busy devices carry the same error, but only the one marked held gets the "in use by"
    // part. An empty holder name becomes "an unknown program", and the escape byte in the last
    // name becomes a dot, giving "x.[2J".
    _display_device_list(display, {device(USB, 0x40F5849A), device(USB, 0x1A2B, aErrBusy), held},
                         USB);
    // The model text comes from aDefs_GetModelName, so the expected row is built from the same
    // call and padded to the 12-character column instead of spelling the name out here.
    char expected[200];
    snprintf(expected, sizeof(expected),
             "    40F5849A  06       0A      %-12s   2.10.4 (      1234)         bench hub",
             aDefs_GetModelName(13));
    EXPECT_EQ(
        display.info,
        (std::vector<std::string>{
            "Discovered Devices: (USB)",
            "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
            expected, "    00001A2B  [Error (5): Is someone else connected to this device?]",
            "    00002B3C  [Error (5): Is someone else connected to this device?]  in use by "
            "dfu-util (pid 4242), an unknown program (pid 77), x.[2J (pid 9)"}));
}

// A device it could not read shows its error, as a USB row does, never a
// version of 0.0.0; its address still tells which one it is.
TEST(Listings, NetworkDeviceTableShowsTheAddress) {
    DeviceInfo d = device(TCPIP, 0x40F5849A);
    inet_pton(AF_INET, "192.0.2.17", &d.spec.t.ip.ip_address);
    DeviceInfo unread = device(TCPIP, 0x1A2B, aErrBusy);
    // With all four numbers at zero, a row that went on to print the version would show 0.0.0,
    // which the last expectation rules out.
    unread.version_major = unread.version_minor = unread.version_patch = unread.build = 0;
    inet_pton(AF_INET, "192.0.2.18", &unread.spec.t.ip.ip_address);
    RecordingDisplay display;
    _display_device_list(display, {d, unread}, TCPIP);
    // The checks below index into the list, so a wrong count has to end the test here.
    ASSERT_EQ(display.info.size(), 4u);
    EXPECT_EQ(display.info[0], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(display.info[1],
              "    Device    Module   Router  Model          Firmware Version (Build)   [IP "
              "address]       Device Name");
    char expected[200];
    snprintf(expected, sizeof(expected),
             "    40F5849A  06       0A      %-12s   2.10.4 (      1234)        %-17s  bench hub",
             aDefs_GetModelName(13), "[192.0.2.17]");
    EXPECT_EQ(display.info[2], expected);
    EXPECT_EQ(display.info[3],
              "    00001A2B  [Error (5): Is someone else connected to this device?]  [192.0.2.18]");
}

// Each byte outside printable ASCII becomes one dot, so a two-byte UTF-8 character gives two. The
// explicit lengths 11 and 7 fix how many bytes enter the string; without the 7, the trailing zero
// bytes would be lost.
TEST(Listings, DeviceNamesAreShownPrintableAndCut) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain name", "plain name"},
        {std::string("a\x1b[2Jb\x07\x7f\xc3\xa9z", 11), "a.[2Jb....z"},  // escape, bell, DEL, UTF-8
        {std::string(40, 'N') + "tail", std::string(32, 'N')},           // longer than the column
        {std::string("name\0\0\0", 7), "name"},                          // zero-padded
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_printable_device_name(c.name), c.shown);
        DeviceInfo d = device(USB, 0x40F5849A);
        d.name = c.name;
        RecordingDisplay display;
        _display_device_list(display, {d}, USB);
        ASSERT_EQ(display.info.size(), 3u);
        const std::string& row = display.info[2];
        EXPECT_EQ(row.substr(row.size() - c.shown.size()), c.shown);
        // Bytes from 0x80 up fail this check whether char is signed or not: 0xC3 is either
        // negative or 195, outside the range both ways.
        for (char ch : row) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "raw byte in " << row;
    }
}

// An empty list still yields output: the device table keeps its title and drops the column header,
// while the build table is replaced by a single line. Link type 7 shows as "Unknown".
TEST(Listings, EmptyTablesAndUnknownLinkType) {
    RecordingDisplay display;
    _display_device_list(display, {}, 7);
    EXPECT_EQ(display.info,
              (std::vector<std::string>{"Discovered Devices: (Unknown)", "    No devices found."}));

    RecordingDisplay builds;
    _display_builds(builds, {}, 0x40F5849A);
    EXPECT_EQ(builds.info, std::vector<std::string>{"No builds found for device [40F5849A]"});
}

// A text longer than its column is shown whole, not cut at 15.
TEST(Listings, BuildTableNewestFirstAndWhole) {
    RecordingDisplay display;
    _display_builds(display,
                    {{"1200", "2.10.1"},
                     {"1300", "2.9.0"},
                     {"1400", "garbage"},
                     {"12345678901234567890", "3.0.0"}},
                    0x1A2B);
    // Rows are ordered by version, not by build number, and version parts compare as numbers:
    // 2.10.1 comes before 2.9.0 although build 1200 is lower than 1300. A version that does not
    // parse sorts last.
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "Build List for device [00001A2B]:\n",
                                "Build          \tVersion        ",
                                "12345678901234567890\t3.0.0          ",
                                "1200           \t2.10.1         ",
                                "1300           \t2.9.0          ",
                                "1400           \tgarbage        ",
                            }));
}

// The four words print in index order as eight hex digits with leading zeros. An empty token still
// produces one line, an empty one.
TEST(Listings, FingerprintAndToken) {
    RecordingDisplay display;
    Fingerprint fp;
    fp.word[0] = 0x1;
    fp.word[1] = 0xABCDEF01;
    fp.word[2] = 0;
    fp.word[3] = 0xFFFFFFFF;
    _display_fingerprint(display, fp);
    _display_jwt(display, 0x40F5849A, "aa.bb.cc");
    _display_jwt(display, 0x40F5849A, "");
    EXPECT_EQ(display.info, (std::vector<std::string>{"[ 00000001 ABCDEF01 00000000 FFFFFFFF ]",
                                                      "aa.bb.cc", ""}));
}

}  // namespace
