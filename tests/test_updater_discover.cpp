// updater -D end to end: simulated modules on the emulated USB bus hosted by
// this process, Ethernet modules and a router answering inside a network
// namespace of the test's own, and the device table the tool prints.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDisplay.h"
#include "SimDevice.h"
#include "SimServer.h"
#include "Tessaroid-C.h"
#include "Updater.h"
#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"
#include "child_process.h"
#include "discover.h"
#include "emulated_usb.h"
#include "json_lines.h"
#include "tests_support.h"

namespace {

using testing_support::RunResult;

// Presence alone counts: insideNamespace() checks for null, not for a value. The Namespaces test
// sets it for its second run, where it switches the network tests on and keeps that test from
// starting itself again.
const char* const kInsideEnv = "UPDATER_DISCOVER_IN_NETNS";
const char* const kHere = "10.77.0.1";  // this namespace's end of the veth pair

// Splits at newlines. The newline that ends the output adds no empty last element, and an empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The device table: from its "Discovered Devices" line to the end.
std::vector<std::string> table(const std::string& out) {
    std::vector<std::string> all = lines(out);
    // The heading is matched as a prefix because the transport follows it, as in "(USB)". With no
    // heading, start equals end and the result is empty, which the tests for a missing router
    // check for.
    auto start = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("Discovered Devices:", 0) == 0;
    });
    return std::vector<std::string>(start, all.end());
}

// Builds the line the tool should print for a USB device. The version comes in as text: "2.10.3"
// with build 1001 becomes "  2.10.3 (      1001)". An empty name still leaves the nine spaces
// before it, and they are part of the comparison.
std::string row(uint32_t serial, uint8_t module, uint8_t router, uint8_t model, const char* version,
                uint32_t build, const std::string& name) {
    int major = 0, minor = 0, patch = 0;
    sscanf(version, "%d.%d.%d", &major, &minor, &patch);
    char text[256];
    snprintf(text, sizeof text, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
             serial, module, router, aDefs_GetModelName(model), major, minor, patch, build,
             name.c_str());
    return text;
}

std::string networkRow(uint32_t serial, uint8_t module, uint8_t router, uint8_t model,
                       const char* version, uint32_t build, const std::string& address,
                       const std::string& name) {
    int major = 0, minor = 0, patch = 0;
    sscanf(version, "%d.%d.%d", &major, &minor, &patch);
    char text[256];
    snprintf(text, sizeof text,
             "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", serial,
             module, router, aDefs_GetModelName(model), major, minor, patch, build,
             ("[" + address + "]").c_str(), name.c_str());
    return text;
}

// This process as the tool names a holder: it hosts the emulated bus, so
// it has every node of it open.
std::string busHostName() {
    std::string name = testing_support::readFile("/proc/self/comm");
    // The kernel ends comm with a newline, which would otherwise land in the middle of the
    // expected row.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The form used in text rows. The JSON tests compare the name and the pid as separate fields, so
// they call busHostName() directly.
std::string busHost() {
    return busHostName() + " (pid " + std::to_string(getpid()) + ")";
}

const char* const kUsbHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kNetworkHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
    "Device Name";

// The router is left at its default here. The expected rows for such a module show its own address
// in the Router column; a module meant to sit behind another needs its router set by the caller.
tsim::ModuleConfig moduleConfig(uint32_t serial, uint8_t address, uint8_t model, uint8_t major,
                                uint8_t minor, uint8_t patch, uint32_t build,
                                const std::string& name) {
    tsim::ModuleConfig m;
    m.serial = serial;
    m.address = address;
    m.model = model;
    m.version = aVersion_Pack(major, minor, patch);
    m.build = build;
    m.name = name;
    m.heartbeatInterval = 0;
    return m;
}

// Simulated devices live in this process while the tool runs as a child and meets them over USB or
// TCP/IP. A test plugs its modules first, then calls updater() and compares what was printed.
class DiscoverCli : public usbtest::EmulatedUsb {
   protected:
    void TearDown() override {
        // The Ethernet modules' servers go before the modules they serve.
        servers.clear();
        EmulatedUsb::TearDown();
    }
    // Devices are held by pointer, so the returned reference stays good when later calls make the
    // vector grow. Adding a device here does not plug it into the USB bus; plug() does that.
    tsim::Device& add(const tsim::DeviceConfig& config) {
        devices.push_back(std::make_unique<tsim::Device>(config));
        return *devices.back();
    }
    // Returns the slot number that bus->setFaults() takes. This overload hides the base class's
    // plug, hence the qualified call. Tests reach the device just plugged through devices.back().
    int plug(const tsim::ModuleConfig& module, std::vector<tsim::ModuleConfig> behind = {}) {
        tsim::DeviceConfig config;
        config.module = module;
        config.behind = std::move(behind);
        return EmulatedUsb::plug(config);
    }
    // An Ethernet module answering discovery on this namespace's veth end.
    tsim::Device& ethernet(const tsim::ModuleConfig& module,
                           std::vector<tsim::ModuleConfig> behind = {}) {
        tsim::DeviceConfig config;
        config.module = module;
        config.behind = std::move(behind);
        tsim::Device& device = add(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = kHere;
        sc.announce = true;
        sc.announceInterface = kHere;
        servers.push_back(std::make_unique<tsim::Server>(device, sc));
        std::string error;
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a reference. After a failed start the test goes on, already marked
        // as failed.
        EXPECT_TRUE(servers.back()->start(&error)) << error;
        return device;
    }
    // Runs the tool with this test's own temporary directory as -i, so that nothing stored by one
    // test is seen by another. The time limit is 60 seconds for a run.
    RunResult updater(std::vector<std::string> args) {
        std::vector<std::string> argv = {testing_support::updaterBinary(), "-i", storage.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::RunOptions options;
        options.timeoutMs = 60000;
        return testing_support::runProgram(argv, options);
    }
    // Serial numbers in the order USB discovery reports them.
    static std::vector<uint32_t> usbOrder() {
        // The order is taken from the library's own enumeration in this process, since plugging
        // order need not match it. The callback captures nothing so that it converts to a plain
        // function pointer; the vector reaches it through the reference argument.
        std::vector<uint32_t> serials;
        aDiscovery_EnumerateModules(
            USB,
            [](const linkSpec* spec, bool* found, void* reference) {
                static_cast<std::vector<uint32_t>*>(reference)->push_back(spec->serial_num);
                *found = true;
                return true;
            },
            &serials, 0x0100007F);
        return serials;
    }
    static bool insideNamespace() { return std::getenv(kInsideEnv) != nullptr; }

    testing_support::TempDir storage;
    std::vector<std::unique_ptr<tsim::Server>> servers;
};

// The veth end comes up shortly after it is switched on.
bool vethUp() {
    // The deadline is checked after a try, so the link is looked at least once. The pipeline's
    // status is that of grep, so 0 means that v0 was listed with a carrier.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (testing_support::runProgram({"/bin/sh", "-c", "ip -o link show v0 | grep -q LOWER_UP"})
                .status == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in: from a helper
// function they would leave only the helper, and the test body would run on. The caller supplies
// the last semicolon.
#define NETWORK_ONLY()                                                  \
    if (!insideNamespace())                                             \
        GTEST_SKIP() << "runs inside the test's own network namespace " \
                        "(Namespaces.* starts it there)";               \
    ASSERT_TRUE(vethUp())

// Covers what the name column may hold: blank for firmware 2.10.3 though the module has a name, a
// dot for a control byte, and the first 32 characters of a longer name. "An extraordinarily long
// device n" is what remains of longName.
TEST_F(DiscoverCli, UsbModulesWithTheirNamesVersionsAndAModuleInUse) {
    const std::string longName = "An extraordinarily long device name, 47 bytes.";
    plug(moduleConfig(0x11111111, 2, 13, 2, 10, 3, 1001, "not read before 2.10.4"));
    plug(moduleConfig(0x22222222, 4, 13, 2, 10, 4, 1002, "bench hub"));
    plug(moduleConfig(0x33333333, 6, 21, 2, 11, 0, 1003, "ctl\x1b[31mred\x07"));
    plug(moduleConfig(0x44444444, 8, 13, 2, 10, 4, 1004, longName));
    const int claimed = plug(moduleConfig(0x55555555, 2, 13, 2, 10, 4, 1005, "busy"));
    // The first field makes the interface look claimed by someone else, so opening it fails. The
    // tool shows this as error 25 and keeps a row for the module.
    bus->setFaults(claimed, {true, 0, false, 0});

    const RunResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Searching for Tessaroid devices\n"), std::string::npos) << r.out;
    // Keyed by serial number, so that the expected table can be put together in whatever order
    // usbOrder() gives.
    const std::map<uint32_t, std::string> rows = {
        {0x11111111, row(0x11111111, 2, 2, 13, "2.10.3", 1001, "")},
        {0x22222222, row(0x22222222, 4, 4, 13, "2.10.4", 1002, "bench hub")},
        {0x33333333, row(0x33333333, 6, 6, 21, "2.11.0", 1003, "ctl.[31mred.")},
        {0x44444444, row(0x44444444, 8, 8, 13, "2.10.4", 1004, longName.substr(0, 32))},
        {0x55555555,
         "    55555555  [Error (25): Is someone else connected to this device?]  in use by " +
             busHost()},
    };
    // Rows come in the order the bus reports the devices.
    std::vector<std::string> expected = {"Discovered Devices: (USB)", kUsbHeading};
    for (uint32_t serial : usbOrder()) expected.push_back(rows.at(serial));
    // Two heading lines and five modules. Without this check, a device missing from both the
    // enumeration here and the tool's output would go unnoticed, since the two lists would still
    // match.
    ASSERT_EQ(expected.size(), 7u);
    EXPECT_EQ(table(r.out), expected) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no control byte reaches the terminal";
}

// A module that another program holds: its row names that program, in
// text and in JSON. On the emulated bus the process that hosts it has every
// node open as well, and is named too: the tool names every program the
// system shows with the node open.
TEST_F(DiscoverCli, AModuleHeldByAnotherProgramNamesIt) {
    plug(moduleConfig(0x11111111, 2, 13, 2, 10, 4, 1001, "free"));
    plug(moduleConfig(0x66666666, 4, 13, 2, 10, 4, 1006, "held"));
    testing_support::ChildProcess holder({USB_HOLDER_BIN, "66666666"});
    std::string said;
    // The tool must not start before the module is really held, so the test waits up to 20 seconds
    // for the holder to say so.
    ASSERT_TRUE(holder.readLine("", &said, 20000));
    ASSERT_EQ(said, "held");
    const std::string heldBy = "usb_holder (pid " + std::to_string(holder.pid()) + ")";

    const RunResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> shown = table(r.out);
    const std::string prefix =
        "    66666666  [Error (25): Is someone else connected to this device?]  in use by ";
    // Only the start of the row is fixed. More than one program is named after it, in an order
    // this test does not rely on, so the holder is searched for within the rest of the line.
    const auto held = std::find_if(shown.begin(), shown.end(),
                                   [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(held, shown.end()) << r.out << r.err;
    EXPECT_NE(held->find(heldBy), std::string::npos) << *held;
    EXPECT_NE(
        std::find(shown.begin(), shown.end(), row(0x11111111, 2, 2, 13, "2.10.4", 1001, "free")),
        shown.end())
        << r.out;

    const RunResult j = updater({"--json", "-D", "-t", "USB"});
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    // One object per program.
    const jsontest::json expected = {{{"pid", holder.pid()}, {"program", "usb_holder"}},
                                     {{"pid", getpid()}, {"program", busHostName()}}};
    // The checks on the held module sit inside the loop and would pass unnoticed if no object had
    // its serial number; this flag makes that a failure.
    bool named = false;
    for (const jsontest::json& d : jsontest::parseRun(j.out, j.status, "discover").of("device")) {
        if (d["serial"] == "66666666") {
            EXPECT_EQ(d["error_code"], static_cast<int>(aErrConnection)) << d.dump();
            ASSERT_TRUE(d.contains("held_by") && d["held_by"].is_array()) << d.dump();
            jsontest::json got = d["held_by"];
            // The order of the holders is not part of what is tested, so both arrays are sorted
            // before they are compared. The copy is needed because d is const.
            std::sort(got.begin(), got.end());
            jsontest::json want = expected;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << d.dump();
            named = true;
        } else {
            EXPECT_FALSE(d.contains("held_by")) << d.dump();
        }
    }
    EXPECT_TRUE(named) << j.out;
}

// A module on the bus whose serial number cannot be read at that moment is
// still there: it keeps a row with the error, in text and in JSON, and the
// others are listed as usual.
TEST_F(DiscoverCli, AModuleWhoseSerialNumberCannotBeReadKeepsAnErrorRow) {
    plug(moduleConfig(0x11111111, 2, 13, 2, 10, 4, 1001, "readable"));
    const int unreadable = plug(moduleConfig(0x22222222, 4, 21, 2, 10, 4, 1002, "stalls"));
    tsim::UsbFaults faults;
    // Set high so that the fault outlasts both runs of the tool below, first for text and then for
    // JSON.
    faults.serialReadFails = 1000;
    bus->setFaults(unreadable, faults);
    const std::string errorRow =
        "    ????????  [Error (6): Is someone else connected to this device?]";

    const RunResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown = table(r.out);
    // usbOrder() cannot place a row that has no serial number, so here both tables are sorted and
    // only their content is compared.
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected = {"Discovered Devices: (USB)", kUsbHeading,
                                         row(0x11111111, 2, 2, 13, "2.10.4", 1001, "readable"),
                                         errorRow};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected) << r.out << r.err;

    const RunResult j = updater({"--json", "-D", "-t", "USB"});
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    const std::vector<jsontest::json> found =
        jsontest::parseRun(j.out, j.status, "discover").of("device");
    ASSERT_EQ(found.size(), 2u) << j.out;
    int errors = 0;
    for (const jsontest::json& d : found) {
        if (d.value("serial", "") == "11111111") {
            EXPECT_FALSE(d.contains("error")) << d;
            continue;
        }
        ++errors;
        EXPECT_EQ(d.value("error_code", 0), static_cast<int>(aErrIO)) << d;
        // The model is still known when the serial number is not: 21 is the model this module was
        // plugged with. The version is absent.
        EXPECT_EQ(d.value("model_code", 0), 21) << d;
        EXPECT_FALSE(d.contains("version")) << d;
    }
    EXPECT_EQ(errors, 1) << j.out;
}

// Finding nothing in a plain search is a success with status 0, with or without -t. A router scan
// that finds nothing ends with status 1 instead, as RouterThatCannotBeFound shows.
TEST_F(DiscoverCli, NoDevices) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-D"}, {"-D", "-t", "USB"}}) {
        const RunResult r = updater(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table(r.out),
                  (std::vector<std::string>{"Discovered Devices: (USB)", "    No devices found."}))
            << r.out;
    }
}

TEST_F(DiscoverCli, RouterScanOverUsb) {
    std::vector<tsim::ModuleConfig> behind = {
        moduleConfig(0x0000BEEF, 4, 7, 2, 10, 4, 77, "behind"),
        moduleConfig(0x0000CAFE, 10, 21, 2, 9, 1, 78, "")};
    // Must equal the address of the module they sit behind, 6 here; the expected rows show it in
    // the Router column.
    for (auto& m : behind) m.router = 6;
    plug(moduleConfig(0x0A0A0A0A, 6, 13, 2, 10, 4, 500, "router"), behind);
    tsim::Device& router = *devices.back();
    // Something at 12 acknowledges the probe but never answers a module's
    // request.
    router.withModule(6, [](tsim::SimModule& m) { m.setI2CTargets({4, 10, 12}); });

    const RunResult r = updater({"-D", "-r", "0A0A0A0A", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Searching for Tessaroid Network devices connected to 0A0A0A0A\n"),
              std::string::npos);
    const std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        kUsbHeading,
        row(0x0000BEEF, 4, 6, 7, "2.10.4", 77, ""),  // devices behind a router get no name
        row(0x0000CAFE, 10, 6, 21, "2.9.1", 78, ""),
    };
    EXPECT_EQ(table(r.out), expected) << r.out << r.err;

    std::vector<uint8_t> probed;
    std::vector<uint8_t> routeToMe;
    router.withModule(6, [&](tsim::SimModule& m) {
        probed = m.i2cWrites();
        routeToMe = m.routeToMeHistory();
    });
    // The even numbers from 2 to 252 are 126 addresses; leaving out the router's own 6 makes 125
    // probes, expected in rising order.
    std::vector<uint8_t> every;
    for (int a = 2; a <= 252; a += 2)
        if (a != 6) every.push_back(static_cast<uint8_t>(a));
    EXPECT_EQ(probed, every) << "every even address but the router's own, once";
    // The setting was switched on once and off once, so the scan leaves the router as it was. The
    // next line checks the current state as well.
    EXPECT_EQ(routeToMe, (std::vector<uint8_t>{1, 0}));
    EXPECT_FALSE(router.status(6).routeToMe);
}

// A router that is not there is an error, and so is a module with nobody
// behind it: it is no router, or its devices are not connected.
TEST_F(DiscoverCli, RouterThatCannotBeFound) {
    plug(moduleConfig(0x22222222, 4, 13, 2, 10, 4, 1002, "not a router we asked for"));
    const RunResult r = updater({"-D", "-r", "0BADF00D", "-t", "USB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Router 0BADF00D not found over USB\n");
    // Empty means that not even the heading was printed. The second scan below differs: there the
    // router is found, so a table saying "No devices found." comes along with the error.
    EXPECT_TRUE(table(r.out).empty()) << r.out;

    // The module that is there, scanned as a router: nobody on its bus.
    const RunResult alone = updater({"-D", "-r", "22222222"});
    EXPECT_EQ(alone.status, 1) << alone.err;
    EXPECT_EQ(table(alone.out),
              (std::vector<std::string>{"Discovered Devices: (USB)", "    No devices found."}));
    EXPECT_EQ(alone.err,
              "Nothing answered on the I2C network of 22222222: it is not a router, or no "
              "device is connected to it\n");
}

TEST_F(DiscoverCli, EthernetModules) {
    NETWORK_ONLY();
    tsim::Device& one = ethernet(moduleConfig(0x66666666, 2, 13, 2, 10, 4, 2001, "eth one"));
    tsim::Device& two = ethernet(moduleConfig(0x77777777, 4, 21, 2, 10, 3, 2002, "old firmware"));
    (void)one;
    (void)two;
    const RunResult r = updater({"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = table(r.out);
    // Two headings and two modules. The size is checked before the elements are used, and it also
    // rules out a repeated row, which the set below would swallow.
    ASSERT_EQ(got.size(), 4u) << r.out << r.err;
    EXPECT_EQ(got[0], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(got[1], kNetworkHeading);
    const std::set<std::string> rows(got.begin() + 2, got.end());
    EXPECT_EQ(rows, (std::set<std::string>{
                        networkRow(0x66666666, 2, 2, 13, "2.10.4", 2001, kHere, "eth one"),
                        networkRow(0x77777777, 4, 4, 21, "2.10.3", 2002, kHere, "")}));
}

// Calls Updater directly instead of running the tool, so that the DeviceInfo fields can be
// checked. The Ethernet module is set up before the USB one, so a result with USB first cannot
// come from the order of setting up.
TEST_F(DiscoverCli, BothTransportsUsbFirst) {
    NETWORK_ONLY();
    ethernet(moduleConfig(0x66666666, 2, 13, 2, 10, 4, 2001, "eth"));
    plug(moduleConfig(0x22222222, 4, 13, 2, 10, 4, 1002, "usb"));
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:9/cgi/u", storage.path(), display);
    const std::vector<DeviceInfo> found = updater.Discover_Devices(0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].spec.type, static_cast<uint32_t>(USB));
    EXPECT_EQ(found[0].spec.serial_num, 0x22222222u);
    EXPECT_EQ(found[0].name, "usb");
    EXPECT_EQ(found[1].spec.type, static_cast<uint32_t>(TCPIP));
    EXPECT_EQ(found[1].spec.serial_num, 0x66666666u);
    EXPECT_EQ(found[1].name, "eth");
    for (const DeviceInfo& d : found) EXPECT_EQ(d.error, aErrNone);
    EXPECT_TRUE(display.errors.empty());
}

// The module behind the router has no server of its own, so its row carries the address at which
// the router was reached. Here the route setting must also go on and off again exactly once.
TEST_F(DiscoverCli, RouterFoundOverTheNetworkLendsItsAddress) {
    NETWORK_ONLY();
    tsim::ModuleConfig behind = moduleConfig(0x0000BEEF, 8, 7, 2, 10, 4, 77, "");
    behind.router = 2;
    ethernet(moduleConfig(0x0A0A0A0A, 2, 13, 2, 10, 4, 500, "router"), {behind});
    tsim::Device& router = *devices.back();

    // No -t: the router's transport is found first (USB, then TCP/IP) and
    // named in the table's heading.
    const RunResult r = updater({"-D", "-r", "0A0A0A0A"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {
        "Discovered Devices: (TCPIP)",
        kNetworkHeading,
        networkRow(0x0000BEEF, 8, 2, 7, "2.10.4", 77, kHere, ""),
    };
    EXPECT_EQ(table(r.out), expected) << r.out << r.err;
    router.withModule(2, [](tsim::SimModule& m) {
        EXPECT_EQ(m.routeToMeHistory(), (std::vector<uint8_t>{1, 0}));
    });

    const RunResult missing = updater({"-D", "-r", "0BADF00D"});
    EXPECT_EQ(missing.status, 1);
    // Without -t both transports are searched, and the message names both; with "-t USB" it names
    // USB alone.
    EXPECT_EQ(missing.err, "Router 0BADF00D not found over USB or TCPIP\n");
    EXPECT_TRUE(table(missing.out).empty()) << missing.out;
}

// Eight modules read side by side, one in use by another program and one
// that takes every request and answers none. Each module keeps its row in
// the order the bus reports it, and the two that cannot be read say why.
class DiscoverFleet : public DiscoverCli {
   protected:
    // The eight healthy modules take kFirst to kFirst + 7, up to 0x60000008. The two faulty ones
    // lie beyond that range, so serial - kFirst gives back a healthy module's index.
    static constexpr uint32_t kFirst = 0x60000001;
    static constexpr uint32_t kClaimed = 0x6000000A;
    static constexpr uint32_t kSilent = 0x6000000B;

    void SetUp() override {
        DiscoverCli::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself before it plugs anything.
        if (IsSkipped()) return;
        // For i = 4 this gives serial 0x60000005, address 10, model 21, version 2.11.8 and build
        // 3004. No version falls below 2.10.4, so names are expected in the rows of all eight.
        for (uint32_t i = 0; i < 8; ++i) {
            const tsim::ModuleConfig m =
                moduleConfig(kFirst + i, static_cast<uint8_t>(2 + 2 * i), i % 2 ? 13 : 21, 2,
                             static_cast<uint8_t>(10 + i % 3), static_cast<uint8_t>(4 + i),
                             3000 + i, "fleet " + std::to_string(i));
            plug(m);
            rows[m.serial] =
                row(m.serial, m.address, m.address, m.model,
                    ("2." + std::to_string(10 + i % 3) + "." + std::to_string(4 + i)).c_str(),
                    m.build, "fleet " + std::to_string(i));
            watch(*devices.back(), m.serial);
        }
        const int claimed = plug(moduleConfig(kClaimed, 2, 13, 2, 10, 4, 3100, "busy"));
        bus->setFaults(claimed, {true, 0, false, 0});
        rows[kClaimed] =
            "    6000000A  [Error (25): Is someone else connected to this device?]  in use by " +
            busHost();

        tsim::DeviceConfig silent;
        silent.module = moduleConfig(kSilent, 2, 13, 2, 10, 4, 3101, "silent");
        // Goes into the configuration before the device is made from it, unlike the claimed
        // module's fault, which is set on the bus slot after plugging.
        usbtest::addFaults(silent, {"drop=any@*"});
        EmulatedUsb::plug(silent);
        watch(*devices.back(), kSilent);
        rows[kSilent] = "    6000000B  [Error (25): Is someone else connected to this device?]";
    }

    // When each device received requests, first and last.
    struct Seen {
        std::chrono::steady_clock::time_point first, last;
        // While this is false, first and last hold no real time and must not be compared.
        bool any = false;
    };
    void watch(tsim::Device& device, uint32_t serial) {
        device.setTrace([this, serial](const std::string& line) {
            if (line.find("<- ") == std::string::npos) return;
            const auto now = std::chrono::steady_clock::now();
            // The watched devices share one map, which the test body reads too, so access on both
            // sides goes through seenLock.
            std::lock_guard<std::mutex> g(seenLock);
            Seen& s = seen[serial];
            // Set by the first request only, while last moves on with each further one; together
            // they span the time in which the module was being asked.
            if (!s.any) s.first = now;
            s.last = now;
            s.any = true;
        });
    }

    std::map<uint32_t, std::string> rows;
    std::mutex seenLock;
    std::map<uint32_t, Seen> seen;
};

TEST_F(DiscoverFleet, EveryModuleKeepsItsRowInBusOrder) {
    const RunResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {"Discovered Devices: (USB)", kUsbHeading};
    for (uint32_t serial : usbOrder()) expected.push_back(rows.at(serial));
    // Two headings, eight healthy modules, the claimed one and the silent one.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(table(r.out), expected) << r.out << r.err;
}

TEST_F(DiscoverFleet, JsonObjectsInBusOrderWithTheErrorsOfTheTwo) {
    const RunResult r = updater({"--json", "-D", "-t", "USB"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<jsontest::json> found =
        jsontest::parseRun(r.out, r.status, "discover").of("device");
    std::vector<std::string> serials;
    for (const jsontest::json& d : found) serials.push_back(d.value("serial", ""));
    std::vector<std::string> expected;
    for (uint32_t serial : usbOrder()) {
        // Eight hex digits and the terminating null.
        char text[9];
        snprintf(text, sizeof text, "%08X", serial);
        expected.push_back(text);
    }
    EXPECT_EQ(serials, expected) << r.out;
    for (const jsontest::json& d : found) {
        const uint32_t serial = std::stoul(d.value("serial", "0"), nullptr, 16);
        if (serial == kClaimed || serial == kSilent) {
            // Both links failed to come up; the claimed one is told apart
            // from a module that never answers by the program named.
            EXPECT_EQ(d.value("error_code", 0), static_cast<int>(aErrConnection)) << d;
            EXPECT_EQ(d.value("error", ""), aError_GetErrorText(aErrConnection)) << d;
            if (serial == kClaimed)
                EXPECT_EQ(d["held_by"],
                          (jsontest::json{{{"pid", getpid()}, {"program", busHostName()}}}))
                    << d;
            else
                EXPECT_FALSE(d.contains("held_by")) << d;
            EXPECT_FALSE(d.contains("version")) << d;
            continue;
        }
        // Undoes the numbering of SetUp. Serial 0x60000008 gives i = 7, hence version 2.11.11,
        // build 3007 and address 16.
        const uint32_t i = serial - kFirst;
        EXPECT_EQ(d.value("version", ""),
                  "2." + std::to_string(10 + i % 3) + "." + std::to_string(4 + i))
            << d;
        EXPECT_EQ(d.value("build", 0u), 3000 + i) << d;
        EXPECT_EQ(d.value("address", 0), static_cast<int>(2 + 2 * i)) << d;
        EXPECT_EQ(d.value("name", ""), "fleet " + std::to_string(i)) << d;
        EXPECT_FALSE(d.contains("error")) << d;
    }
}

// The module that never answers holds its own probe for its whole time-out;
// the others are read meanwhile, not after it (nor all before it).
TEST_F(DiscoverFleet, AModuleThatNeverAnswersDoesNotHoldTheOthers) {
    const RunResult r = updater({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::lock_guard<std::mutex> g(seenLock);
    ASSERT_TRUE(seen[kSilent].any) << "the silent module was asked";
    const Seen silent = seen[kSilent];
    int readMeanwhile = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        const Seen& other = seen[kFirst + i];
        EXPECT_TRUE(other.any) << std::hex << kFirst + i;
        // Counts a module only when its first and last requests both fall strictly inside the
        // silent module's span. That span has a length only if the silent module was asked more
        // than once; with a single request nothing could be counted.
        if (other.any && other.first > silent.first && other.last < silent.last) ++readMeanwhile;
    }
    // More than zero, not all eight: a module whose reading began before the silent one was first
    // asked is not counted, and that is no fault.
    EXPECT_GT(readMeanwhile, 0) << "no module was read while the silent one was tried";
}

// Runs the network tests again inside a user and network namespace of
// their own, with a veth pair: discovery's multicast never leaves it.
TEST(Namespaces, NetworkTestsPassInsideANamespaceOfTheirOwn) {
    if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside";
    const char* unshare = "/usr/bin/unshare";
    if (access(unshare, X_OK) != 0)
        GTEST_SKIP() << "no " << unshare << " (util-linux) on this machine";
    // Both ends are switched on because a veth end has a carrier only while its peer is up, and
    // vethUp() waits for that carrier on v0.
    const std::string setup =
        std::string("ip link set lo up && ip link add v0 type veth peer name v1 && ") +
        "ip addr add " + kHere + "/24 broadcast 10.77.0.255 dev v0 && " +
        "ip link set v1 up && ip link set v0 up";
    // A trial of the setup alone, so that a machine which does not allow it skips the test rather
    // than failing it. This namespace ends with its shell, so the real run does the setup again.
    if (testing_support::runProgram({unshare, "-rn", "sh", "-c", setup}).status != 0)
        GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
    // readlink adds no terminating null; the zeroed buffer and the byte held back provide it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing_support::RunOptions options;
    options.env[kInsideEnv] = "1";
    options.timeoutMs = 150000;
    // "$0" is the first argument after the script, here the path of this test program, so the path
    // needs no quoting of its own. A new test that uses NETWORK_ONLY has to be added to this
    // filter to be run at all.
    const std::string inside = setup + " && exec \"$0\" --gtest_brief=1 --gtest_filter=" +
                               "DiscoverCli.EthernetModules:DiscoverCli.BothTransportsUsbFirst:" +
                               "DiscoverCli.RouterFoundOverTheNetworkLendsItsAddress";
    const RunResult r =
        testing_support::runProgram({unshare, "-rn", "sh", "-c", inside, self}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A skipped test leaves the exit status at 0, so the output is searched as well: inside the
    // namespace the network tests have to run.
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace
