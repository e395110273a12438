// The command-line parser: every rule that decides which device, build or
// server a run acts on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "RecordingDisplay.h"

namespace {

// Everything one parse produces. Each case makes its own, so options and error lines from one
// command line cannot carry over into the next.
struct Parsed {
    int result;
    Parameters params;
    RecordingDisplay display;
};

// Parses "updater <args>" with a fresh trace mask.
void parse(const std::vector<std::string>& args, Parsed& out) {
    // The trace mask is global and -X changes it, so it is cleared before the parse and again
    // after it. A test that wants to see the mask itself cannot use this helper, because it is
    // zero again on return; LogPackages calls _get_params directly for that reason.
    Log::package_bitmask = 0;
    std::vector<const char*> argv{"/usr/local/bin/updater"};
    // The pointers borrow the strings in args, which outlive this call. The vector has no closing
    // null pointer, so the count passed below is what ends the scan.
    for (const auto& a : args) argv.push_back(a.c_str());
    out.result = _get_params(out.display, static_cast<int>(argv.size()), argv.data(), out.params);
    Log::package_bitmask = 0;
}

// These are the values other tests fall back on: an absent or refused -o leaves 115200, and
// multi-byte load is on unless -m turns it off. Transport 1 is the number that "USB" gives in the
// Transport test, and the program name is argv[0] without its directory.
TEST(Parameters, DefaultsBeforeAnyOption) {
    Parsed p;
    parse({}, p);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Mask(), 0u);
    EXPECT_EQ(p.params.transport, 1u);
    EXPECT_EQ(p.params.baud_rate, 115200u);
    EXPECT_TRUE(p.params.uei_bytes_load);
    EXPECT_EQ(p.params.log_file, "Updater.log");
    EXPECT_EQ(p.params.program_name, "updater");
    EXPECT_EQ(p.params.server_url, "https://" UPDATER_SERVER_HOST "/cgi/u");
    EXPECT_TRUE(p.display.errors.empty());
}

TEST(Parameters, SerialNumbers) {
    // Serials are read as hex with or without a 0x prefix, in either case, and the value may
    // follow a blank or an equals sign. Zero is refused like a malformed number. The prefix is
    // dropped before the error text is made, so "0x" is reported as []. "1234567890" is ten hex
    // digits, 40 bits, while FFFFFFFF is the largest that fits.
    struct Case {
        std::vector<std::string> args;
        int result;
        uint32_t serial;
        uint32_t router;
        std::string error;
    } cases[] = {
        {{"-d", "0x40F5849A"}, 0, 0x40F5849A, 0, ""},
        {{"-d", "40f5849a"}, 0, 0x40F5849A, 0, ""},
        {{"-d", "0X1"}, 0, 1, 0, ""},
        {{"-d=ABC"}, 0, 0xABC, 0, ""},
        {{"-d", "12G4"}, 1, 0, 0, "Invalid serial number obtained from argument [12G4]"},
        {{"-d", "0"}, 1, 0, 0, "Invalid serial number obtained from argument [0]"},
        {{"-d", "0x"}, 1, 0, 0, "Invalid serial number obtained from argument []"},
        {{"-d="}, 1, 0, 0, "Invalid serial number obtained from argument []"},
        // More than 32 bits would silently address another device.
        {{"-d", "1234567890"},
         1,
         0,
         0,
         "Invalid serial number obtained from argument [1234567890]"},
        {{"-d", "FFFFFFFF"}, 0, 0xFFFFFFFF, 0, ""},
        {{"-r", "0x1A2B3C4D"}, 0, 0, 0x1A2B3C4D, ""},
        {{"-r", "zz"}, 1, 0, 0, "Invalid router serial number obtained from argument [zz]"},
        // A value the scanner could not read is named, never skipped.
        {{"-d"}, 1, 0, 0, "Missing value for option [-d]"},
        {{"-d", "-G"}, 1, 0, 0, "Missing value for option [-d]"},
        {{"-d40F5849A"},
         1,
         0,
         0,
         "Unrecognised argument [-d40F5849A]: give the value of -d after a blank or \"=\""},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.result) << label;
        // Checked for refused lines too: both fields must still be zero, so no part of a bad
        // number is left behind for a run to use.
        EXPECT_EQ(p.params.serial_number, c.serial) << label;
        EXPECT_EQ(p.params.router_serial, c.router) << label;
        if (c.error.empty()) {
            EXPECT_TRUE(p.display.errors.empty()) << label;
        } else {
            EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
        }
    }
}

// -d names one device or several: lists and repeats add up, a device named
// twice is one, and one bad number refuses the command line.
TEST(Parameters, DeviceLists) {
    // Duplicates are found after conversion, so 40f5849a, 40F5849A and 0x40F5849A are one device.
    // The order of first mention is kept: "1,2" followed by "2,1" gives 1, 2. An empty item, as in
    // "1,,2" or "1,", counts as a bad number. The serials are compared for accepted lines only.
    struct Case {
        std::vector<std::string> args;
        std::vector<uint32_t> serials;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"-d", "40F5849A,1A2B3C4D"}, {0x40F5849A, 0x1A2B3C4D}, ""},
        {{"-d", "40F5849A", "-d", "0x1A2B3C4D,3"}, {0x40F5849A, 0x1A2B3C4D, 3}, ""},
        {{"-d=1,2", "-d", "2,1"}, {1, 2}, ""},
        {{"-d", "40f5849a,40F5849A", "-d", "0x40F5849A"}, {0x40F5849A}, ""},
        {{"-d", "1,,2"}, {1, 2}, "Invalid serial number obtained from argument []"},
        {{"-d", "1,"}, {1}, "Invalid serial number obtained from argument []"},
        {{"-d", "1,zz,2"}, {1, 2}, "Invalid serial number obtained from argument [zz]"},
        {{"-d", "1,0"}, {1}, "Invalid serial number obtained from argument [0]"},
        {{"-d", "1 2"}, {}, "Invalid serial number obtained from argument [1 2]"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << label;
        if (c.error.empty()) {
            EXPECT_EQ(p.params.serial_numbers, c.serials) << label;
            // The single-device field has to agree with the head of the list, so code that handles
            // one device and code that handles many start from the same unit.
            EXPECT_EQ(p.params.serial_number, c.serials.front()) << "the first is the one device";
            EXPECT_TRUE(p.display.errors.empty()) << label;
        } else {
            EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
        }
    }
}

// -j: how many devices at once; a value that is not a count from 1 to 16
// is refused rather than read as "all".
TEST(Parameters, DevicesAtOnce) {
    const std::string use = ": use 1 to 16";
    // Values are decimal even with a leading zero, so "08" is 8. The value 4294967300 is 2^32 + 4:
    // cut to 32 bits it would become 4 and pass the range check, so it has to be refused as a
    // whole. The field stays 0 when -j is absent or refused.
    struct Case {
        std::vector<std::string> args;
        uint32_t jobs;
        std::string error;  // empty: accepted
    } cases[] = {
        {{}, 0, ""},
        {{"-j", "1"}, 1, ""},
        {{"-j=16"}, 16, ""},
        {{"-j", "08"}, 8, ""},
        {{"-j", "0"}, 0, "Invalid number of devices at once obtained from argument [0]" + use},
        {{"-j", "17"}, 0, "Invalid number of devices at once obtained from argument [17]" + use},
        {{"-j", "four"},
         0,
         "Invalid number of devices at once obtained from argument [four]" + use},
        {{"-j", "4x"}, 0, "Invalid number of devices at once obtained from argument [4x]" + use},
        {{"-j", "4294967300"},
         0,
         "Invalid number of devices at once obtained from argument [4294967300]" + use},
        {{"-j"}, 0, "Missing value for option [-j]"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << label;
        EXPECT_EQ(p.params.jobs, c.jobs) << label;
        if (c.error.empty())
            EXPECT_TRUE(p.display.errors.empty()) << label;
        else
            EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
    }
}

// The -G after -d is not swallowed as a serial number. The line is refused, yet the scan goes on
// and still records -G as a command.
TEST(Parameters, MissingValueLeavesNextArgumentAnOption) {
    Parsed p;
    parse({"-d", "-G"}, p);
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.params.commands.IsSet(COMMAND_GET_FIRMWARE));
    EXPECT_EQ(p.params.serial_number, 0u);
}

TEST(Parameters, NumbersForBuildAndBaudRate) {
    const std::string rates = "use one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";
    // Build numbers are kept as text but rewritten from the parsed number, so "007" becomes "7".
    // 4294967295 is the largest 32-bit value and is accepted; 99999999999 does not fit. A refused
    // build leaves the text empty.
    struct Case {
        std::vector<std::string> args;
        std::string build;
        uint32_t baud;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"-b", "1234"}, "1234", 115200, ""},
        {{"-b", "007"}, "7", 115200, ""},
        {{"-b", "4294967295"}, "4294967295", 115200, ""},
        // Anything but a decimal build number would fetch or write the
        // newest build instead of the one named.
        {{"-b", "12ab"}, "", 115200, "Invalid build number obtained from argument [12ab]"},
        {{"-b", "x"}, "", 115200, "Invalid build number obtained from argument [x]"},
        {{"-b", "0"}, "", 115200, "Invalid build number obtained from argument [0]"},
        {{"-b", "99999999999"},
         "",
         115200,
         "Invalid build number obtained from argument [99999999999]"},
        {{"-b="}, "", 115200, "Invalid build number obtained from argument []"},
        // Only a rate the serial layer can set: any other would talk to the
        // boot ROM at a rate nobody asked for.
        {{"-o", "9600"}, "", 9600, ""},
        {{"-o", "230400"}, "", 230400, ""},
        {{"-o", "96k"}, "", 115200, "Invalid baud rate obtained from argument [96k]: " + rates},
        {{"-o", "abc"}, "", 115200, "Invalid baud rate obtained from argument [abc]: " + rates},
        {{"-o", "12345"}, "", 115200, "Invalid baud rate obtained from argument [12345]: " + rates},
        {{"-o", "0"}, "", 115200, "Invalid baud rate obtained from argument [0]: " + rates},
        {{"-o", "460800"},
         "",
         115200,
         "Invalid baud rate obtained from argument [460800]: " + rates},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << label;
        EXPECT_EQ(p.params.build, c.build) << label;
        // A refused rate must leave the default 115200 in place, which is why this is checked for
        // every case and not just for accepted ones.
        EXPECT_EQ(p.params.baud_rate, c.baud) << label;
        if (c.error.empty()) {
            EXPECT_TRUE(p.display.errors.empty()) << label;
        } else {
            EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
        }
    }
}

TEST(Parameters, Transport) {
    // The word is matched whole and without regard to case, with TCP as the one short form.
    // Neither a beginning such as "US" or "TCPI" nor a longer text such as "RECOVERY" or "USB "
    // with its blank is accepted.
    struct Case {
        std::string value;
        int result;
        uint32_t transport;
    } cases[] = {
        {"USB", 0, 1},      {"TCPIP", 0, 2},  {"TCP", 0, 2},   {"RECOVER", 0, 0xFF},
        {"usb", 0, 1},      {"TcpIp", 0, 2},  {"tcp", 0, 2},   {"recover", 0, 0xFF},
        {"RECOVERY", 1, 0}, {"USBXYZ", 1, 0}, {"TCPXX", 1, 0}, {"TCPI", 1, 0},
        {"serial", 1, 0},   {"US", 1, 0},     {"", 1, 0},      {"USB ", 1, 0},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse({"-t", c.value}, p);
        EXPECT_EQ(p.result, c.result) << c.value;
        // A refused value sets the transport to 0 and does not leave the default of 1, so a
        // mistyped link type cannot be taken for USB.
        EXPECT_EQ(p.params.transport, c.transport) << c.value;
        // This flag records that -t appeared, whether or not its value was usable.
        EXPECT_TRUE(p.params.transport_given);
        if (c.result) {
            EXPECT_EQ(p.display.errors,
                      std::vector<std::string>{"Invalid transport type:[" + c.value +
                                               "]\nMust be one of the following: USB, TCPIP, "
                                               "RECOVER"});
        }
    }
}

TEST(Parameters, PrefixMatchingIsCaseSensitiveAndUnique) {
    // An option may be shortened to any beginning that fits just one option, so -O and -OV both
    // mean -OVERRIDE. Case separates -O from -o: if it were ignored, "-o 2400" could turn on the
    // override instead of setting a rate.
    struct Case {
        std::vector<std::string> args;
        bool override_checks;
        uint32_t baud;
    } cases[] = {
        {{"-OV"}, true, 115200},
        {{"-O"}, true, 115200},
        {{"-OVERRIDE"}, true, 115200},
        {{"-o", "2400"}, false, 2400},  // -o stays the baud rate
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, 0) << label;
        EXPECT_EQ(p.params.override_checks, c.override_checks) << label;
        EXPECT_EQ(p.params.baud_rate, c.baud) << label;
        EXPECT_TRUE(p.display.errors.empty()) << label;
    }
}

// Whatever is not an option the tool has, or not a value of one, is
// refused with that argument named, once: running on would act on
// something other than what was typed.
TEST(Parameters, UnknownOptionsAndStrayArgumentsAreRefused) {
    // Each line must give exactly one error, which also fixes what is not reported. In "-bb 1200"
    // the number belongs to the unknown option and gets no message of its own, but in "-D stray"
    // it does, because -D takes no value. "--ht" is ambiguous because it begins both --http and
    // --https.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-OVERRIDEX"}, "Unknown option [-OVERRIDEX]"},  // longer than any option
        {{"-q"}, "Unknown option [-q]"},
        {{"--foo"}, "Unknown option [--foo]"},
        {{"-D", "--bar"}, "Unknown option [--bar]"},
        {{"-DU"}, "Unknown option [-DU]"},  // clusters are not recognised
        {{"--"}, "Unknown option [--]"},
        // A mistyped option's value is part of the one mistake.
        {{"-U", "-d", "1", "-bb", "1200"}, "Unknown option [-bb]"},
        {{"--foo", "bar", "-D"}, "Unknown option [--foo]"},
        {{"--ht", "-D"}, "Ambiguous option [--ht]: it abbreviates more than one option"},
        {{"-D=1"}, "Option [-D=1] takes no value"},
        {{"D"}, "Unexpected argument [D]: a value must follow its option"},
        {{"-U", "-d", "1", "1200"}, "Unexpected argument [1200]: a value must follow its option"},
        {{"-D", "stray", "-U"}, "Unexpected argument [stray]: a value must follow its option"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, 1) << label;
        EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
    }
}

// An option that names one thing, given twice, would silently act on the
// last one only.
TEST(Parameters, OptionsThatNameOneThingAreGivenOnce) {
    // Every value here is acceptable by itself, so the repetition alone causes the refusal. The
    // message shows the second value, the one that would have replaced the first.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-j", "2", "-j", "3"}, "Option -j given more than once [3]"},
        {{"-b", "1200", "-b", "1300"}, "Option -b given more than once [1300]"},
        {{"-f", "a.bird", "-f", "b.bird"}, "Option -f given more than once [b.bird]"},
        {{"-s", "/dev/ttyS0", "-s", "/dev/ttyS1"}, "Option -s given more than once [/dev/ttyS1]"},
        {{"-r", "1", "-r", "2"}, "Option -r given more than once [2]"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, 1) << label;
        EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error}) << label;
    }
    // Trace packages add up.
    Parsed p;
    // Repeated -X options are the exception: 0x1 and 0x10000 combine to 0x10001, and neither
    // replaces the other.
    parse({"-X", "0x1", "-X", "0x10000"}, p);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.log_packages, 0x10001u);
}

TEST(Parameters, ServerChoices) {
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string url;
    } cases[] = {
        {{"--http"}, 0, "http://" UPDATER_SERVER_HOST "/cgi/u"},
        {{"--https"}, 0, "https://" UPDATER_SERVER_HOST "/cgi/u"},
        {{"-u", "http://127.0.0.1:8080/cgi/u"}, 0, "http://127.0.0.1:8080/cgi/u"},
        // host:port names an update server over HTTPS on the usual path.
        {{"-u", "127.0.0.1:8443"}, 0, "https://127.0.0.1:8443/cgi/u"},
        {{"-u", "updates.example:8443/other/path"}, 0, "https://updates.example:8443/other/path"},
        {{"-u=localhost"}, 0, "https://localhost/cgi/u"},
        {{"--https", "-u", "http://x/cgi/u"}, 1, ""},
        {{"--http", "--http"}, 1, ""},
        {{"-u", "a", "-u", "b"}, 1, ""},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.result) << label;
        // The URL is compared only when the line was accepted; refused lines are judged by their
        // one error message.
        if (c.result == 0) {
            EXPECT_EQ(p.params.server_url, c.url) << label;
            EXPECT_TRUE(p.display.errors.empty()) << label;
        } else {
            EXPECT_EQ(p.display.errors,
                      std::vector<std::string>{
                          "Multiple update server URLs specified. Choose one of: --https, "
                          "--http, or -u <host:port>."})
                << label;
        }
    }
}

// UPDATER_SERVER_URL names the server for a shell session, read like -u;
// any server named on the command line wins.
TEST(Parameters, ServerFromTheEnvironment) {
    // An empty variable counts as unset and gives the built-in server. Even --https alone beats
    // the variable, although it names the same server as the default, so the parser has to know
    // that an option was given and not just compare the resulting URL.
    struct Case {
        const char* environment;  // null: unset
        std::vector<std::string> args;
        std::string url;
    } cases[] = {
        {"http://127.0.0.1:8080/cgi/u", {}, "http://127.0.0.1:8080/cgi/u"},
        {"127.0.0.1:8443", {}, "https://127.0.0.1:8443/cgi/u"},
        {"", {}, "https://" UPDATER_SERVER_HOST "/cgi/u"},
        {nullptr, {}, "https://" UPDATER_SERVER_HOST "/cgi/u"},
        {"127.0.0.1:8443", {"-u", "http://127.0.0.1:9/cgi/u"}, "http://127.0.0.1:9/cgi/u"},
        {"127.0.0.1:8443", {"--http"}, "http://" UPDATER_SERVER_HOST "/cgi/u"},
        {"127.0.0.1:8443", {"--https"}, "https://" UPDATER_SERVER_HOST "/cgi/u"},
    };
    for (const Case& c : cases) {
        if (c.environment)
            setenv("UPDATER_SERVER_URL", c.environment, 1);
        else
            unsetenv("UPDATER_SERVER_URL");
        Parsed p;
        parse(c.args, p);
        // The environment belongs to the whole process, so the variable is removed before any
        // check. Left set, it would change the server in tests that expect the built-in one, such
        // as DefaultsBeforeAnyOption.
        unsetenv("UPDATER_SERVER_URL");
        const std::string label = std::string(c.environment ? c.environment : "(unset)") + " " +
                                  ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, 0) << label;
        EXPECT_EQ(p.params.server_url, c.url) << label;
    }
}

TEST(Parameters, HelpStopsTheScan) {
    Parsed before;
    // Both "-d zz" and -Y would be errors if they were read, so an empty error list and a result
    // of 0 show that nothing after -h was looked at.
    parse({"-h", "-X", "10", "-d", "zz", "-Y"}, before);
    EXPECT_EQ(before.result, 0);
    EXPECT_TRUE(before.params.help);
    EXPECT_TRUE(before.params.commands.IsSet(COMMAND_HELP));
    EXPECT_FALSE(before.params.log_packages_given);
    EXPECT_TRUE(before.display.errors.empty());

    // The stop works in one direction only: an option placed before --help has already taken
    // effect and stays recorded.
    Parsed after;
    parse({"-X", "10", "--help"}, after);
    EXPECT_TRUE(after.params.help);
    EXPECT_TRUE(after.params.log_packages_given);
}

TEST(Parameters, LogPackages) {
    // Unlike -d, a value without 0x is decimal, so "10" is ten. The error shows what was left when
    // reading stopped: "12z" leaves z and "0x1G" leaves G. A value of 33 bits, 0x100000000, is
    // shown whole, since none of it could be used.
    struct Case {
        std::string value;
        uint32_t packages;
        std::string error;
    } cases[] = {
        {"0x10000", 0x10000, ""},
        {"0X400", 0x400, ""},
        {"10", 10, ""},
        {"12z", 0, "Invalid format for \"-X\" parameter, unprocessed characters [z]"},
        {"0x1G", 0, "Invalid format for \"-X\" parameter, unprocessed characters [G]"},
        {"zz", 0, "Invalid format for \"-X\" parameter, unprocessed characters [zz]"},
        {"0x100000000", 0,
         "Invalid format for \"-X\" parameter, unprocessed characters [0x100000000]"},
    };
    for (const Case& c : cases) {
        Parsed p;
        Log::package_bitmask = 0;
        std::vector<const char*> argv{"updater", "-X", c.value.c_str()};
        p.result = _get_params(p.display, 3, argv.data(), p.params);
        // The mask is copied and cleared before the first check, so later tests start from zero
        // whatever this case finds.
        const uint32_t active = Log::package_bitmask;
        Log::package_bitmask = 0;
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << c.value;
        EXPECT_TRUE(p.params.log_packages_given);
        // A refused value must leave the active mask at 0: the readable part of "12z" is not
        // applied as 12.
        EXPECT_EQ(active, c.packages) << c.value;
        if (c.error.empty()) {
            EXPECT_TRUE(p.display.errors.empty());
        } else {
            EXPECT_EQ(p.display.errors, std::vector<std::string>{c.error});
        }
    }
}

TEST(Parameters, ErrorsAreAllReportedBeforeRejecting) {
    Parsed p;
    // Four bad arguments are mixed with one good command at the end. The messages must come in
    // command-line order, so one run shows a user every mistake, and -B after the last error must
    // still be recorded.
    parse({"-Y", "-d", "12G4", "-t", "serial", "-r", "0", "-B"}, p);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.display.errors,
              (std::vector<std::string>{
                  "Unhandled command: [-Y]", "Invalid serial number obtained from argument [12G4]",
                  "Invalid transport type:[serial]\nMust be one of the following: USB, TCPIP, "
                  "RECOVER",
                  "Invalid router serial number obtained from argument [0]"}));
    EXPECT_TRUE(p.params.commands.IsSet(COMMAND_LIST_BUILDS));
}

TEST(Parameters, CommandBitsAndPlainValues) {
    Parsed p;
    // Ten command letters are given, and together they fill the ten low bits, 0x3FF. The "zz"
    // after -Z is its value; as a stray argument it would have made the result 1.
    parse({"-B",      "-L", "-D",         "-G", "-I",    "-U", "-N",   "-C",          "-J",
           "-Z",      "zz", "-n",         "-e", "-m",    "0",  "-i",   "/data/store", "-f",
           "fw.bird", "-s", "/dev/ttyS0", "-l", "hello", "-k", "x.log"},
          p);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Mask(), 0x3FFu);
    EXPECT_TRUE(p.params.option_n);
    EXPECT_TRUE(p.params.echo_bytes);
    EXPECT_FALSE(p.params.uei_bytes_load);
    EXPECT_EQ(p.params.storage_dir, "/data/store");
    EXPECT_EQ(p.params.bird_file, "fw.bird");
    EXPECT_EQ(p.params.serial_port, "/dev/ttyS0");
    EXPECT_EQ(p.params.log_message, "hello");
    EXPECT_EQ(p.params.log_file, "x.log");
}

TEST(Parameters, MultiByteLoadSwitch) {
    // "1", "10" and texts starting with lowercase "true" turn the switch on, and the other texts
    // here turn it off. Because the default is on, "yes" and "TRUE" switch it off.
    const std::pair<std::string, bool> cases[] = {
        {"1", true},  {"10", true},   {"true", true},  {"trueish", true},
        {"0", false}, {"yes", false}, {"TRUE", false}, {"tru", false},
    };
    for (const auto& [value, expected] : cases) {
        Parsed p;
        parse({"-m", value}, p);
        EXPECT_EQ(p.params.uei_bytes_load, expected) << value;
    }
}

// The end pointer is how these readers report success: it moves to the closing zero byte only if
// the whole text was a number that fits 32 bits. A caller that passes no end pointer cannot learn
// this, so it gets 0 even for a good number.
TEST(Parameters, WholeTextNumberReaders) {
    const char* end = nullptr;
    EXPECT_EQ(_get_hex_arg("40F5849A", &end), 0x40F5849Au);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(_get_hex_arg("40F5849A", nullptr), 0u);

    const char* untouched = "sentinel";
    // A known address goes in first, so the check after the bad number can tell "left alone" from
    // "set to some position in the text". With "12G4" a reader that stopped at G would move it.
    end = untouched;
    EXPECT_EQ(_get_hex_arg("12G4", &end), 0u);
    EXPECT_EQ(end, untouched);
    EXPECT_EQ(_get_hex_arg("100000000", &end), 0u);  // 33 bits
    EXPECT_EQ(_get_int_arg("4294967295", &end), 4294967295u);
    EXPECT_EQ(_get_int_arg("4294967296", &end), 0u);
    // The C library's strtoul would accept a leading sign or blank; here both make the text
    // something other than a plain number.
    EXPECT_EQ(_get_int_arg("+5", &end), 0u);
    EXPECT_EQ(_get_int_arg(" 5", &end), 0u);
}

}  // namespace

// --watch is a station of -U on USB (with -t TCPIP the network too, with
// -t RECOVER of boards in their i.MX boot ROM); --model only narrows one.
TEST(Parameters, WatchAndModelWhereTheyApply) {
    // Expected with every transport, RECOVER included: there -r gets this message and not the one
    // listing options the server decides.
    const std::string kWatchWhere = "--watch takes no units behind a router: -r does not apply";
    // Expected both when -s names a serial port and when -s is missing, since only "-s USB"
    // selects the watch for boot ROMs.
    const std::string usbOnly =
        "-U -t RECOVER --watch watches USB for i.MX boot ROMs: add -s USB (a serial port is "
        "recovered by -U -t RECOVER -s PORT)";
    // The start of a message that ends with the option at fault; -d, -f and --model each get it
    // when a RECOVER watch is otherwise complete.
    const std::string byServer =
        "-U -t RECOVER --watch recovers every board in its boot ROM with what the server says "
        "it is: ";
    // The rules concern combinations, so each option here is valid by itself and the refusal comes
    // from what it is paired with. --watch needs -U, --model needs both, and a USB or TCPIP watch
    // accepts a narrowing -d or a file that a RECOVER watch does not. Each refused line must give
    // one message, not one for every rule it touches.
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"-U", "--watch", "-f", "a.bird"}, ""},
        {{"-U", "--watch", "--model", "TS-Switch2", "-d", "1,2"}, ""},
        {{"-D", "--watch"}, "--watch applies to -U only"},
        {{"-U", "--watch", "-t", "TCPIP"}, ""},
        {{"-U", "--watch", "-t", "USB", "-j", "2"}, ""},
        {{"-U", "--watch", "-t", "RECOVER"}, usbOnly},
        {{"-U", "--watch", "-r", "1"}, kWatchWhere},
        {{"-U", "--watch", "-t", "TCPIP", "-r", "1"}, kWatchWhere},
        {{"-U", "-d", "1", "--model", "TS-Switch2"}, "--model applies to -U --watch only"},
        {{"-U", "--watch", "--model", "a", "--model", "b"},
         "Option --model given more than once [b]"},
        {{"-U", "-t", "RECOVER", "-s", "USB", "--watch"}, ""},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0", "--watch"}, usbOnly},
        {{"-U", "-t", "RECOVER", "--watch"}, usbOnly},
        {{"-U", "-t", "RECOVER", "-s", "USB", "--watch", "-d", "1"},
         byServer + "-d does not apply"},
        {{"-U", "-t", "RECOVER", "-s", "USB", "--watch", "-f", "a.bird"},
         byServer + "-f does not apply"},
        {{"-U", "-t", "RECOVER", "-s", "USB", "--watch", "--model", "TS-Switch2"},
         byServer + "--model does not apply"},
        {{"-U", "-t", "RECOVER", "-s", "USB", "--watch", "-r", "1"}, kWatchWhere},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.args, p);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << label;
        EXPECT_EQ(p.display.errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error})
            << label;
    }
    // The table looks only at results and messages, so this last parse confirms that an accepted
    // line also stores the watch flag and the model name as typed.
    Parsed p;
    parse({"-U", "--watch", "--model", "TS-Switch2"}, p);
    EXPECT_TRUE(p.params.watch);
    EXPECT_EQ(p.params.model_name, "TS-Switch2");
}
