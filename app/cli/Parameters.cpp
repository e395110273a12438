#include "Parameters.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Log.h"
#include "NumberText.h"
#include "aDirectory.h"
#include "aStream.h"

namespace {

enum OptionId {
    kHelp = 0,
    kCommand = 1,
    kParameter = 2,
    kHttps = 3,
    kHttp = 4,
    kJson = 5,
    kVersion = 6,
    kTrustedKeys = 7,
    kAllowUnsigned = 8,
    kFlag = 9,  // a long option without a value, told apart by its text
    kMaxFailures = 10,
    kModel = 11,
};

const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// Takes off one leading 0x or 0X, since the number reader accepts nothing but digits of the base:
// "0x40F5849A" becomes "40F5849A". Text without the prefix comes back as it was.
std::string sDropHexPrefix(const std::string& value, const char* logText) {
    if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logText);
        return value.substr(2);
    }
    return value;
}

// -d and -r: hexadecimal serial numbers; 0 or anything unreadable fails.
bool sSerialValue(UpdaterDisplayInterface& display, const std::string& value, bool router,
                  uint32_t& out) {
    // The error message below shows these digits, so a prefix that was typed does not appear in
    // it.
    const std::string digits =
        sDropHexPrefix(value, router ? "Discarding '0x' router serial number prefix\n"
                                     : "Discarding '0x' serial number prefix\n");
    const char* end = nullptr;
    out = _get_hex_arg(digits.c_str(), &end);
    // 0 is the reader's failure result, so a serial number of 0 cannot be told from bad text and
    // is refused with it.
    if (out != 0) return true;
    display.message(ERR,
                    router ? "Invalid router serial number obtained from argument [%s]"
                           : "Invalid serial number obtained from argument [%s]",
                    digits.c_str());
    return false;
}

// -d: one serial number or several separated by commas; repeated -d add
// up, and a device named twice is one device.
bool sSerialList(UpdaterDisplayInterface& display, const std::string& value, Parameters& params) {
    // A bad entry clears this flag but does not end the loop, so the remaining entries are still
    // read and reported.
    bool ok = true;
    size_t begin = 0;
    for (;;) {
        // For "40F5849A,1A2B3C4D" the comma is at 8: the first piece is characters 0 to 7, begin
        // becomes 9, and the next search finds no comma, which makes the rest the last piece. A
        // trailing comma leaves an empty last piece, which is checked like the others.
        const size_t comma = value.find(',', begin);
        const std::string one =
            value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        uint32_t serial = 0;
        if (!sSerialValue(display, one, false, serial)) {
            ok = false;
        } else if (std::find(params.serial_numbers.begin(), params.serial_numbers.end(), serial) ==
                   params.serial_numbers.end()) {
            params.serial_numbers.push_back(serial);
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    // Set again after each -d, but later devices are appended, so the first one named stays the
    // single device for commands that take one.
    params.serial_number = params.serial_numbers.empty() ? 0 : params.serial_numbers.front();
    return ok;
}

// -j: how many devices are updated at once, 1 to kMaxJobs.
bool sJobs(UpdaterDisplayInterface& display, const std::string& value, uint32_t& jobs) {
    // The reader gives 0 for unreadable text, so the range test below also catches that. On
    // failure jobs keeps its earlier value; its default of 0 means all devices and cannot be
    // typed.
    const char* end = nullptr;
    const uint32_t number = _get_int_arg(value.c_str(), &end);
    if (number == 0 || number > kMaxJobs) {
        display.message(
            ERR, "Invalid number of devices at once obtained from argument [%s]: use 1 to %u",
            value.c_str(), kMaxJobs);
        return false;
    }
    jobs = number;
    return true;
}

// -b: a build number in decimal digits. Anything else (and 0, which
// stands for "the newest build") is refused rather than read as 0, so no
// command fetches or writes another build than the one named.
bool sBuildValue(UpdaterDisplayInterface& display, const std::string& value, std::string& build) {
    const char* end = nullptr;
    const uint32_t number = _get_int_arg(value.c_str(), &end);
    if (number == 0) {
        display.message(ERR, "Invalid build number obtained from argument [%s]", value.c_str());
        return false;
    }
    // Stored as text made from the number, not as typed, so "0123" becomes "123". An empty build
    // is left to mean that -b was not given.
    build = std::to_string(number);
    return true;
}

// Reads one -X mask, in hexadecimal after 0x and otherwise in decimal, so "0x10" and "16" name the
// same bit. Masks from several -X are combined with OR.
bool sLogPackages(UpdaterDisplayInterface& display, const ScannedOption& opt, Parameters& params) {
    // Set before the value is checked: the help text uses this flag, not the mask, to decide
    // whether to list the trace packages.
    params.log_packages_given = true;
    const std::string& value = opt.value;
    const bool hex = value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good mask.
    errno = 0;
    const unsigned long long bits = strtoull(value.c_str(), &end, hex ? 16 : 10);
    // Checked first so that the message can show just the part that was not read: "12ab" is
    // reported as "ab".
    if (end && *end != '\0') {
        display.message(ERR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        opt.option->text, end);
        return false;
    }
    // Three cases leave no unread characters and need their own test: a value too large for
    // strtoull, one that fits there but not in 32 bits, such as 0x100000000, and an empty value,
    // which reads as 0.
    if (errno == ERANGE || bits > UINT32_MAX || value.empty()) {
        display.message(ERR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        opt.option->text, value.c_str());
        return false;
    }
    params.log_packages |= static_cast<uint32_t>(bits);
    // Applied during parsing, so the argument listing logged at the end of _get_params already
    // runs with these packages active.
    Log::ActivatePackage(static_cast<uint32_t>(bits));
    return true;
}

// -o: only a rate the serial layer can set; anything else would run the
// boot ROM exchange at another rate than the one named.
bool sBaudRate(UpdaterDisplayInterface& display, const std::string& value, uint32_t& rate) {
    const char* end = nullptr;
    const uint32_t number = _get_int_arg(value.c_str(), &end);
    std::string rates;
    // The accepted rates come from the serial layer's own table, and the loop also collects them
    // as text for the error message. A rate added to that table is therefore accepted and listed
    // with no change here.
    for (uint32_t code = 0; code < aSTREAM_BAUD_CODES; ++code) {
        const uint32_t known = aStream_BaudRate(code);
        // Unreadable text arrives as 0, so 0 is kept from matching whatever the table returns.
        if (number != 0 && known == number) {
            rate = number;
            return true;
        }
        rates += (rates.empty() ? "" : ", ") + std::to_string(known);
    }
    display.message(ERR, "Invalid baud rate obtained from argument [%s]: use one of %s",
                    value.c_str(), rates.c_str());
    return false;
}

// -t: the whole name, in any letter case; a name with more after it
// ("USBXYZ") is a typing error, not a choice.
bool sTransport(UpdaterDisplayInterface& display, const std::string& value, Parameters& params) {
    params.transport_given = true;
    const char* name = value.c_str();
    if (strcasecmp(name, "USB") == 0) {
        params.transport = 1;
    } else if (strcasecmp(name, "TCP") == 0 || strcasecmp(name, "TCPIP") == 0) {
        params.transport = 2;
    } else if (strcasecmp(name, "RECOVER") == 0) {
        params.transport = TRANSPORT_RECOVER;
    } else {
        display.message(ERR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, "
                        "RECOVER",
                        value.c_str());
        params.transport = 0;
        return false;
    }
    return true;
}

// Command options, chosen by the second character of the option text.
bool sCommand(UpdaterDisplayInterface& display, const ScannedOption& opt, Parameters& params) {
    // The text comes from the table entry, not from what was typed, so an abbreviated option still
    // reaches its own case.
    switch (opt.option->text[1]) {
        case 'B':
            params.commands.Set(COMMAND_LIST_BUILDS);
            return true;
        case 'L':
            params.commands.Set(COMMAND_LIST_LOCAL_BUILDS);
            return true;
        case 'D':
            params.commands.Set(COMMAND_DISCOVER);
            return true;
        case 'G':
            params.commands.Set(COMMAND_GET_FIRMWARE);
            return true;
        case 'I':
            params.commands.Set(COMMAND_VIEW_INFO);
            return true;
        case 'U':
            params.commands.Set(COMMAND_UPDATE);
            return true;
        case 'O':
            // A modifier for other commands; it sets no command bit of its own.
            params.override_checks = true;
            return true;
        case 'N':
            params.commands.Set(COMMAND_FINGERPRINT);
            return true;
        case 'C':
            params.commands.Set(COMMAND_CHECK_BIRD);
            return true;
        case 'J':
            params.commands.Set(COMMAND_GET_JWT);
            return true;
        default:
            display.message(ERR, "Unhandled command: [%s]", opt.option->text);
            return false;
    }
}

// Parameter options, chosen by the second character of the option text.
bool sParameter(UpdaterDisplayInterface& display, const ScannedOption& opt, Parameters& params,
                int& serverChoices) {
    const std::string& value = opt.value;
    switch (opt.option->text[1]) {
        case 'n':
            params.option_n = true;
            return true;
        case 'X':
            return sLogPackages(display, opt, params);
        case 'Z':
            params.commands.Set(COMMAND_OPTION_Z);
            return true;
        case 'm':
            // A value that starts with "1" or "true" turns this on and any other turns it off.
            // compare from position 0 is valid on an empty string too, which gives false.
            params.uei_bytes_load =
                value.compare(0, 1, "1") == 0 || value.compare(0, 4, "true") == 0;
            return true;
        case 'i':
            params.storage_dir = value;
            return true;
        case 'b':
            return sBuildValue(display, value, params.build);
        case 'd':
            return sSerialList(display, value, params);
        case 'j':
            return sJobs(display, value, params.jobs);
        case 't':
            return sTransport(display, value, params);
        case 'f':
            params.bird_file = value;
            return true;
        case 'r':
            return sSerialValue(display, value, true, params.router_serial);
        case 's':
            params.serial_port = value;
            return true;
        case 'o':
            return sBaudRate(display, value, params.baud_rate);
        case 'e':
            params.echo_bytes = true;
            return true;
        case 'l':
            params.log_message = value;
            return true;
        case 'k':
            params.log_file = value;
            return true;
        case 'u':
            // Counted before the value is checked, so an empty -u still counts as a server choice
            // and the environment is not consulted in its place.
            ++serverChoices;
            if (value.empty()) {
                display.message(ERR, "Missing value for option [%s]", opt.given.c_str());
                return false;
            }
            params.server_url = ServerUrlFromOption(value);
            return true;
        default:
            display.message(ERR, "Unhandled command: [%s]", opt.option->text);
            return false;
    }
}

// Whatever the scanner could not read is refused with its argument named:
// running on would act on something other than what was typed (the newest
// build, another device, a default rate).
void sScanProblem(UpdaterDisplayInterface& display, const ScannedOption& opt) {
    const char* given = opt.given.c_str();
    switch (opt.problem) {
        case ScannedOption::kMissingValue:
            display.message(ERR, "Missing value for option [%s]", given);
            break;
        case ScannedOption::kJoinedValue:
            // This is the one case that reads opt.option; the others print only the argument as
            // given. The scanner must have set the option for this problem.
            display.message(ERR,
                            "Unrecognised argument [%s]: give the value of %s after a blank "
                            "or \"=\"",
                            given, opt.option->text);
            break;
        case ScannedOption::kAmbiguous:
            display.message(ERR, "Ambiguous option [%s]: it abbreviates more than one option",
                            given);
            break;
        case ScannedOption::kUnwantedValue:
            display.message(ERR, "Option [%s] takes no value", given);
            break;
        case ScannedOption::kStray:
            display.message(ERR, "Unexpected argument [%s]: a value must follow its option", given);
            break;
        default:
            display.message(ERR, "Unknown option [%s]", given);
            break;
    }
}

// Options that name one thing (a device, a build, a file, a port) may be
// given once: a second would silently replace the first. -X adds trace
// packages and -d devices; the server choices have their own rule.
bool sGivenOnce(const OptionEntry& option) {
    if (option.id == kTrustedKeys) return true;
    return option.id == kParameter && option.argKind == 1 && strcmp(option.text, "-X") != 0 &&
           strcmp(option.text, "-d") != 0 && strcmp(option.text, "-u") != 0;
}

// Only -U and -G act on several devices; the other commands that read -d
// act on one, and the ones that reach a device through a router or a boot
// ROM do too.
bool sOneDeviceWhereNeeded(UpdaterDisplayInterface& display, const Parameters& params) {
    // Duplicates were dropped while parsing, so "-d 40F5849A,40F5849A" counts as one device and
    // passes.
    const size_t given = params.serial_numbers.size();
    if (given < 2) return true;
    const CommandsClass& commands = params.commands;
    const char* command = nullptr;
    // The first match supplies the name for the message. A listing command is refused even beside
    // -U: "-U -B" with two devices is reported as -B.
    if (commands.IsSet(COMMAND_LIST_BUILDS))
        command = "-B";
    else if (commands.IsSet(COMMAND_LIST_LOCAL_BUILDS))
        command = "-L";
    else if (commands.IsSet(COMMAND_GET_JWT))
        command = "-J";
    else if (commands.IsSet(COMMAND_UPDATE) && params.transport == TRANSPORT_RECOVER)
        command = "-U -t RECOVER";
    else if (commands.IsSet(COMMAND_UPDATE) && params.router_serial != 0)
        command = "-U -r";
    if (!command) return true;
    display.message(ERR, "%s takes one device with -d; %zu were given", command, given);
    return false;
}

void sFlag(const ScannedOption& opt, Parameters& params) {
    const std::string text = opt.option->text;
    if (text == "--reinstall") params.reinstall = true;
    if (text == "--allow-older") params.allow_older = true;
    if (text == "--dry-run") params.dry_run = true;
    if (text == "--history") params.commands.Set(COMMAND_HISTORY);
    if (text == "--watch") params.watch = true;
}

// --max-failures: a count of devices, 1 or more.
bool sMaxFailures(UpdaterDisplayInterface& display, const std::string& value, uint32_t& count) {
    const char* end = nullptr;
    const uint32_t number = _get_int_arg(value.c_str(), &end);
    if (number == 0) {
        display.message(ERR, "Invalid number of failures obtained from argument [%s]",
                        value.c_str());
        return false;
    }
    count = number;
    return true;
}

// A recovery station takes boards in their i.MX boot ROM on USB HID: an
// LPC ROM on a serial port shows no arrival to watch for, and nothing is
// known of a board before its ROM has answered, so -d, -f and --model have
// nothing to choose by.
bool sRecoveryWatchWhereItApplies(UpdaterDisplayInterface& display, const Parameters& params) {
    if (params.serial_port != "USB") {
        display.message(ERR,
                        "-U -t RECOVER --watch watches USB for i.MX boot ROMs: add -s USB "
                        "(a serial port is recovered by -U -t RECOVER -s PORT)");
        return false;
    }
    const char* unused = !params.serial_numbers.empty() ? "-d"
                         : !params.bird_file.empty()    ? "-f"
                         : !params.model_name.empty()   ? "--model"
                                                        : nullptr;
    if (!unused) return true;
    display.message(ERR,
                    "-U -t RECOVER --watch recovers every board in its boot ROM with what the "
                    "server says it is: %s does not apply",
                    unused);
    return false;
}

// --watch is a station of -U over USB, with -t TCPIP over the network too,
// and with -t RECOVER of boards in their i.MX boot ROM: units through a
// router are not watched for. --model narrows a station.
bool sWatchWhereItApplies(UpdaterDisplayInterface& display, const Parameters& params) {
    if (!params.watch) {
        if (params.model_name.empty()) return true;
        display.message(ERR, "--model applies to -U --watch only");
        return false;
    }
    if (!params.commands.IsSet(COMMAND_UPDATE)) {
        display.message(ERR, "--watch applies to -U only");
        return false;
    }
    if (params.transport == TRANSPORT_RECOVER && params.router_serial == 0)
        return sRecoveryWatchWhereItApplies(display, params);
    // Every other transport is refused while the options are read.
    if (params.router_serial != 0) {
        display.message(ERR, "--watch takes no units behind a router: -r does not apply");
        return false;
    }
    return true;
}

// --dry-run stops an update or a download before its first write; it
// means nothing to the other commands, and a recovery cannot check its
// device without writing a loader to it.
bool sDryRunWhereItApplies(UpdaterDisplayInterface& display, const Parameters& params) {
    if (!params.dry_run) return true;
    const CommandsClass& commands = params.commands;
    if (commands.IsSet(COMMAND_UPDATE) && params.transport == TRANSPORT_RECOVER) {
        display.message(ERR, "--dry-run does not apply to -U -t RECOVER");
        return false;
    }
    if (commands.IsSet(COMMAND_UPDATE | COMMAND_GET_FIRMWARE)) return true;
    display.message(ERR, "--dry-run applies to -U and -G only");
    return false;
}

// Keeps what follows the last slash or backslash, so "/usr/bin/updater" gives "updater". A null
// argv0 gives an empty name.
std::string sProgramName(const char* argv0) {
    if (!argv0) return std::string();
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

}  // namespace

const OptionEntry g_rgOptions[] = {
    {kCommand, "-B", 0},
    {kCommand, "-L", 0},
    {kCommand, "-D", 0},
    {kCommand, "-G", 0},
    {kCommand, "-I", 0},
    {kCommand, "-U", 0},
    {kCommand, "-OVERRIDE", 0},
    {kCommand, "-N", 0},
    {kCommand, "-Y", 0},
    {kCommand, "-C", 0},
    {kCommand, "-J", 0},
    {kHelp, "-h", 0},
    {kHelp, "-H", 0},
    {kParameter, "-n", 0},
    {kParameter, "-X", 1},
    {kParameter, "-Z", 1},
    {kParameter, "-m", 1},
    {kParameter, "-i", 1},
    {kParameter, "-b", 1},
    {kParameter, "-d", 1},
    {kParameter, "-t", 1},
    {kParameter, "-f", 1},
    {kParameter, "-r", 1},
    {kParameter, "-s", 1},
    {kParameter, "-o", 1},
    {kParameter, "-e", 0},
    {kParameter, "-l", 1},
    {kParameter, "-k", 1},
    {kParameter, "-u", 1},
    {kHelp, "--help", 0},
    {kHttp, "--http", 0},
    {kHttps, "--https", 0},
    {kJson, "--json", 0},
    {kParameter, "-j", 1},
    {kVersion, "--version", 0},
    {kTrustedKeys, "--trusted-keys", 1},
    {kAllowUnsigned, "--allow-unsigned", 0},
    {kFlag, "--reinstall", 0},
    {kFlag, "--allow-older", 0},
    {kFlag, "--dry-run", 0},
    {kFlag, "--history", 0},
    {kMaxFailures, "--max-failures", 1},
    {kFlag, "--watch", 0},
    {kModel, "--model", 1},
    {-1, nullptr, 0},
};

// A serial number with one digit too many, such as 40F5849AB, needs 36 bits and so gives 0, which
// callers report as invalid instead of using a shortened number.
uint32_t _get_hex_arg(const char* text, const char** end) {
    return WholeNumber(text, 16, end);
}

uint32_t _get_int_arg(const char* text, const char** end) {
    return WholeNumber(text, 10, end);
}

int _validate_params(Parameters&) {
    return 0;
}

// Scans all the arguments, also those after -h where _get_params stops, so "-h --json" still
// selects the JSON display. Arguments with problems are passed over silently here; _get_params
// reports them.
bool _wants_json(int argc, const char* const* argv) {
    OptionScanner scanner(g_rgOptions, argc, argv);
    ScannedOption opt;
    while (scanner.Next(opt))
        if (opt.ok && opt.option->id == kJson) return true;
    return false;
}

const char* _command_name(const CommandsClass& commands) {
    // The command that gives the run its result, in the order they run.
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {COMMAND_HELP, "help"},
        {COMMAND_CHECK_BIRD, "check"},
        {COMMAND_DISCOVER, "discover"},
        {COMMAND_UPDATE, "update"},
        {COMMAND_LIST_BUILDS, "builds"},
        {COMMAND_LIST_LOCAL_BUILDS, "local-builds"},
        {COMMAND_GET_JWT, "token"},
        {COMMAND_HISTORY, "history"},
        {COMMAND_GET_FIRMWARE, "download"},
        {COMMAND_FINGERPRINT, "fingerprint"},
    };
    for (const auto& entry : kNames)
        if (commands.IsSet(entry.bit)) return entry.name;
    return "help";
}

// Puts back the defaults, which are not all empty: server_url is again the HTTPS one and log_file
// is "Updater.log".
int _release_params(Parameters& params) {
    params = Parameters();
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv,
                Parameters& params) {
    params = Parameters();
    params.program_name = sProgramName(argc > 0 ? argv[0] : nullptr);
    char home[2048];
    aDirectory_GetHomeDirectory(home, sizeof(home));
    params.home_dir = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", params.home_dir.c_str());

    bool failed = false;
    int serverChoices = 0;
    std::set<const OptionEntry*> given;
    OptionScanner scanner(g_rgOptions, argc, argv);
    ScannedOption opt;
    while (scanner.Next(opt)) {
        if (!opt.ok) {
            sScanProblem(display, opt);
            failed = true;
            continue;
        }
        if (sGivenOnce(*opt.option) && !given.insert(opt.option).second) {
            display.message(ERR, "Option %s given more than once [%s]", opt.option->text,
                            opt.value.c_str());
            failed = true;
            continue;
        }
        switch (opt.option->id) {
            case kHelp:
                params.commands.Set(COMMAND_HELP);
                params.help = true;
                return failed ? 1 : 0;
            case kVersion:
                params.version = true;
                return failed ? 1 : 0;
            case kHttps:
                params.server_url = UpdateServerUrl(true);
                ++serverChoices;
                break;
            case kHttp:
                params.server_url = UpdateServerUrl(false);
                ++serverChoices;
                break;
            case kJson:
                params.json = true;
                break;
            case kFlag:
                sFlag(opt, params);
                break;
            case kMaxFailures:
                if (!given.insert(opt.option).second) {
                    display.message(ERR, "Option %s given more than once [%s]", opt.option->text,
                                    opt.value.c_str());
                    failed = true;
                } else if (!sMaxFailures(display, opt.value, params.max_failures)) {
                    failed = true;
                }
                break;
            case kModel:
                if (!given.insert(opt.option).second) {
                    display.message(ERR, "Option %s given more than once [%s]", opt.option->text,
                                    opt.value.c_str());
                    failed = true;
                } else if (opt.value.empty()) {
                    display.message(ERR, "Missing value for option [%s]", opt.given.c_str());
                    failed = true;
                } else {
                    params.model_name = opt.value;
                }
                break;
            case kTrustedKeys:
                if (opt.value.empty()) {
                    display.message(ERR, "Missing value for option [%s]", opt.given.c_str());
                    failed = true;
                }
                params.trusted_keys_dir = opt.value;
                break;
            case kAllowUnsigned:
                params.allow_unsigned = true;
                break;
            case kCommand:
                if (!sCommand(display, opt, params)) failed = true;
                break;
            case kParameter:
                if (!sParameter(display, opt, params, serverChoices)) failed = true;
                break;
            default:
                break;
        }
    }

    if (serverChoices > 1) {
        display.message(ERR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, "
                        "or -u <host:port>.");
        failed = true;
    }
    if (serverChoices == 0) {
        const std::string fromEnvironment = ServerUrlFromEnvironment();
        if (!fromEnvironment.empty()) params.server_url = fromEnvironment;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.program_name.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");

    if (params.max_failures != 0 && !params.commands.IsSet(COMMAND_UPDATE)) {
        display.message(ERR, "--max-failures applies to -U only");
        failed = true;
    }
    if (failed || !sOneDeviceWhereNeeded(display, params) ||
        !sDryRunWhereItApplies(display, params) || !sWatchWhereItApplies(display, params))
        return 1;
    return _validate_params(params);
}
