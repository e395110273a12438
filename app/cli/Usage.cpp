#include "Usage.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "NetworkSearches.h"
#include "Parameters.h"

namespace {

// Appears in the version line only; the usage text prints kCommandName, which is what a user has
// to type.
const char* const kAppName = "Updater";
// The command as it is typed, in the synopsis and the samples.
const char* const kCommandName = "updater";

// Where the usage goes: standard output when it was asked for, standard
// error after a refused command line.
FILE* sOut = stderr;

// Help entries: option column 25 wide after a 4-blank indent, continuation
// lines lined up under the description.
void sEntry(const char* option, const char* first, const char* more1 = nullptr,
            const char* more2 = nullptr) {
    // The width 25 is a minimum: a longer option would be printed whole and push its dash to the
    // right. The longest ones here, such as "-U -t RECOVER -s <port>", have 23 characters.
    fprintf(sOut, "    %-25s- %s\n", option, first);
    if (more1) fprintf(sOut, "%33s%s\n", "", more1);
    if (more2) fprintf(sOut, "%33s%s\n", "", more2);
}

// The station's network search period, as the station keeps it.
std::string sSearchPeriodText(const char* before, const char* after) {
    // The help speaks of seconds, hence the division. The result is a temporary string: callers
    // take its c_str() inside the argument list of the printing call, where it lives until that
    // call has returned. Kept in a pointer first, it would dangle.
    return before + std::to_string(NetworkSearches::kPeriodMs / 1000) + after;
}

// One sample: the command line, up to four lines of explanation and a blank line that sets it off
// from the next. Null lines are skipped wherever they stand; l2 has no default, so a one-line
// sample passes nullptr for it.
void sSample(const char* command, const char* l1, const char* l2, const char* l3 = nullptr,
             const char* l4 = nullptr) {
    fprintf(sOut, "    %s %s\n", kCommandName, command);
    for (const char* line : {l1, l2, l3, l4})
        if (line) fprintf(sOut, "        %s\n", line);
    fprintf(sOut, "\n");
}

// The order stated here is carried out by sRunCommands and sRunMainCommand in UpdaterMain.cpp.
// Only this text repeats it, so a command moved there has to be moved here by hand. It matters to
// users: "-G -U" fetches a build before it writes one.
void sCommandsBlock() {
    fputs(
        "  Commands (run in this order when combined: -N, then -G, then the first of\n"
        "  -D, -U, -B, -L, -J; -C runs alone):\n",
        sOut);
    sEntry("-D", "Discover the devices attached by USB (-t USB, the default)",
           "or on the network (-t TCPIP); with -r, the devices behind a router");
    sEntry("-B -d <device>", "List the firmware builds the update server offers for a device");
    sEntry("-L -d <device>", "List the firmware builds kept in the local store for a device");
    sEntry("-G -d <device>", "Get firmware from the update server into the local store",
           "(newest build unless \"-b\" names one)");
    sEntry("-U -d <device>", "Update a device's firmware through its loader (newest stored",
           "build unless \"-b\" names one, or a BIRD file with \"-f\"); with",
           "several devices, all at once (see -j)");
    sEntry("-U -t RECOVER -s <port>", "Recover a device through the boot ROM of its chip",
           "(-s USB for an i.MX chip on USB HID)");
    sEntry("-U -t RECOVER --watch", "With -s USB: recover each board that comes up in its",
           "i.MX boot ROM on USB HID, one at a time, until Ctrl+C");
    sEntry("-N -s <port>", "Get the fingerprint of a chip in recovery mode");
    sEntry("-J -d <device>", "Get the device's feature token (JWT) from the update server");
    sEntry("-C -f <bird file>", "Check the given BIRD file: show what it holds, exit 1",
           "when it is not sound");
    sEntry("--history [-d <device>]", "Show the record of every update and recovery attempt",
           "(history.jsonl in the storage directory), oldest first");
    sEntry("-H, -h or --help", "Show this help");
    sEntry("--version", "Show the version");
    fputs("\n", sOut);
}

// Prints the options, then the environment variables and the exit statuses. Limits and defaults,
// such as 16 devices or 115200 baud, are plain text here and have to be changed along with the
// code that applies them; just the search period and the two server addresses are computed.
void sParametersBlock() {
    fputs("  Parameters to commands:\n", sOut);
    sEntry("-d <device>", "Serial number of the device, in hexadecimal (e.g. 40F5849A);",
           "for -U and -G several, separated by commas or with more -d");
    sEntry("-j <count>", "Devices updated at once by -U, 1 to 16",
           "[Default: all of them, at most 16]");
    sEntry("--max-failures <count>", "-U with several devices: once this many failed or were",
           "refused, no further device starts (\"not started\")");
    sEntry("--watch", "-U as a station: updates each unit of the family as it",
           "appears on USB, once per appearance, until Ctrl+C;",
           sSearchPeriodText("with -t TCPIP on the network too (a search every ", " s)").c_str());
    sEntry("--model <name>", "-U --watch takes only units of this model (e.g. TS-Switch2)");
    sEntry("-b <build number>", "Firmware build to download or install, in decimal",
           "[Default: the newest build]");
    sEntry("-t <transport>", "Transport used to reach the device: USB, TCPIP or RECOVER",
           "(in any letter case; TCP is TCPIP)");
    sEntry("-r <router serial>", "Serial number of the router the devices are connected to");
    sEntry("-f <bird file>", "BIRD firmware file to install instead of a stored build");
    sEntry("--reinstall", "-U writes a build the device already runs (else it is",
           "left alone: \"up to date\")");
    sEntry("--allow-older", "-U writes a build older than the one the device runs",
           "(else it is refused, however the build was chosen)");
    sEntry("--dry-run", "-U and -G: reach each device, run every check and show the",
           "plan; nothing is written to a device or to the store");
    sEntry("-s <serial port>", "Serial port of a chip in recovery mode (e.g. /dev/ttyUSB0)");
    sEntry("-o <baud rate>", "Serial line rate: 2400, 4800, 9600, 19200, 38400, 57600,",
           "115200, 230400 [Default: 115200]");
    sEntry("-i <directory>", "Directory where firmware and device records are kept",
           "[Default: ~/.quorvane ]");
    sEntry("-u <host:port>", "Update server at host:port, over HTTPS on the usual path;",
           "a full URL (http://127.0.0.1:8080/cgi/u) is used as given");
    // Both addresses come from UpdateServerUrl, where true picks HTTPS, so the help shows the
    // function's own answer and not a second copy of it.
    const std::string http = UpdateServerUrl(false);
    const std::string https = UpdateServerUrl(true);
    sEntry("--https", ("The maker's update server over HTTPS: " + https).c_str(),
           "(the default: the server's certificate and host name are verified)");
    sEntry("--http", ("The maker's update server over plain HTTP: " + http).c_str());
    sEntry("--json", "Results as JSON Lines on standard output, every message on",
           "standard error (with any command)");
    sEntry("-m <0|1|true|false>", "Use multi-byte transfers for firmware when the device",
           "offers them [Default: 1]");
    sEntry("-OVERRIDE", "Skip the model and serial number checks of BIRD files and",
           "allow older builds; only when told to by Quorvane development",
           "engineers (never a signature check)");
    sEntry("--trusted-keys <dir>", "Trust the Ed25519 public keys (*.pem) in this directory",
           "instead of /usr/share/tessaroid/keys and /etc/tessaroid/keys");
    sEntry("--allow-unsigned", "Write a BIRD file that no trusted key signed, although",
           "trusted keys are installed (a bad signature is always refused)");
    sEntry("-X <mask>", "Diagnostic trace on standard error, e.g. -X 0x10001;",
           "\"-X 0xFFFFFFFF -h\" lists the trace packages");
    // The option names of this entry need two rows, but sEntry prints an option only on its first.
    // The second row is therefore written by hand with the same 4-blank indent, as is done for the
    // certificate variables below.
    sEntry("-I, -Z <value>, -n, -e,", "Accepted for older scripts; they have no effect");
    fputs("    -l <text>, -k <file>\n", sOut);
    fputs("\n  Environment:\n", sOut);
    sEntry("UPDATER_SERVER_URL", "Update server (as for -u) when no -u, --https or --http",
           "is given");
    sEntry("CURL_CA_BUNDLE,", "Certificate authorities to trust instead of the system's");
    fputs("    SSL_CERT_FILE, SSL_CERT_DIR\n\n", sOut);
    fputs("  Exit status:\n", sOut);
    sEntry("0", "Every device updated, up to date, or (--dry-run) would be",
           "written; any other command succeeded");
    sEntry("1", "Some device was not: refused, failed or not started; or the", "command failed");
    // 130 is 128 plus 2, the number of SIGINT, as shells report a command ended by that signal.
    sEntry("130", "Stopped by Ctrl+C");
    fputs("\n", sOut);
}

// Masks are added to combine packages: the 0x10001 of the -X entry is 0x00010000 (DEBUG_APP) plus
// 0x00000001 (DEBUG_Updater). The table is used for printing only, so a change to it alters no
// trace.
void sTracePackagesBlock() {
    fputs("  Trace packages (-X, added together):\n", sOut);
    const struct {
        unsigned bit;
        const char* name;
    } packages[] = {
        {0x00000001, "DEBUG_Updater"},      {0x00000002, "DEBUG_History"},
        {0x00000004, "DEBUG_Attributes"},   {0x00000008, "DEBUG_BirdFile"},
        {0x00000010, "DEBUG_Network"},      {0x00000020, "DEBUG_ServerComm"},
        {0x00000100, "DEBUG_Network"},      {0x00000200, "DEBUG_Network_SR"},
        {0x00000400, "DEBUG_Network_FIRM"}, {0x00001000, "DEBUG_NXPSerial"},
        {0x00002000, "DEBUG_NXPSerial_E"},  {0x00004000, "DEBUG_NXPSerial_SR"},
        {0x00010000, "DEBUG_APP"},          {0x10000000, "DEBUG_iMXSerial"},
    };
    for (const auto& p : packages) fprintf(sOut, "%33s0x%08X  %s\n", "", p.bit, p.name);
    fputs("\n", sOut);
}

void sSamplesBlock() {
    fputs(" Sample usage:\n\n", sOut);
    sSample("-D", "Lists the devices attached by USB with their model,",
            "firmware version, build and name.");
    sSample("-D -t TCPIP", "Lists the devices on the local network.", nullptr);
    sSample("-B -d 40F5849A", "Lists the builds the update server offers for device 40F5849A.",
            nullptr);
    sSample("-G -d 40F5849A", "Downloads the newest firmware build for device 40F5849A",
            "into the local store.");
    sSample("-G -d 40F5849A -b 1234", "Downloads build 1234 for device 40F5849A",
            "into the local store.");
    sSample("-U -d 40F5849A", "Writes the newest build held in the local store into",
            "device 40F5849A.");
    sSample("-G -U -d 40F5849A", "Downloads the newest build for device 40F5849A and then",
            "writes exactly that build into the device.");
    sSample("-U -d 40F5849A -f fw.bird", "Writes the given BIRD file into device 40F5849A.",
            nullptr);
    sSample("-U -d 40F5849A,1A2B3C4D -j 2 -f fw.bird",
            "Writes the given BIRD file into both devices at once,",
            "each with its own serial number, and sums up the results.");
    sSample("-U -d 40F5849A,1A2B3C4D --dry-run",
            "Shows what each device runs, what would be written and",
            "whether a check refuses it; writes nothing.");
    // The period comes from the same constant as in the --watch entry, so the two places in the
    // help cannot disagree.
    sSample("-U --watch -t TCPIP -f fw.bird",
            "A station: writes fw.bird into each unit plugged into",
            sSearchPeriodText("USB or coming up on the network (searched every ", " s),").c_str(),
            "one line per unit, until Ctrl+C.");
    sSample("--history -d 40F5849A", "Shows when device 40F5849A was updated, from which",
            "build to which, from which file, and how it ended.");
    sSample("-U -t RECOVER -s /dev/ttyUSB0", "Recovers a device whose firmware no longer runs",
            "through the boot ROM of its microcontroller on the given", "serial port.");
    sSample("-N -s /dev/ttyUSB0", "Prints the fingerprint of the chip on that serial port.",
            nullptr);
    sSample("-C -f fw.bird", "Checks a BIRD file before it is written.", nullptr);
    fputs(" Sample usage for network discovery and updates:\n\n", sOut);
    sSample("-D -r 1A2B3C4D", "Lists the devices connected to the I2C network of the",
            "router whose serial number is 1A2B3C4D.");
    sSample("-G -U -d 40F5849A -r 1A2B3C4D", "Downloads the newest build for device 40F5849A,",
            "which is connected to router 1A2B3C4D, and writes it",
            "into the device through the router.");
}

// The year this file was compiled. It starts at index 7 whatever the day, because __DATE__ pads a
// one-digit day with a blank: "Jan  5 2024" and "Jan 15 2024" are equally long, and both give
// 2024.
int sBuildYear() {
    const char* date = __DATE__;  // "Mmm dd yyyy"
    return atoi(date + 7);
}

}  // namespace

void _display_usage(bool log_packages_given, bool help, FILE* out) {
    // Has to come before the first print, since the printing helpers write to sOut and take no
    // stream. The value stays set after the return, until the next call replaces it.
    sOut = out;
    fprintf(sOut,
            "\nApplication Usage:\n"
            "%s <-B | -L | -D | -G | -U | -N | -J | -C> [options]\n"
            "%s [-X mask] -h | -H | --help\n\n"
            "  Tessaroid Update and Maintenance Application\n"
            "    -H -h or --help for full usage information.\n\n",
            kCommandName, kCommandName);
    // The short form ends here, so log_packages_given has an effect only together with help. That
    // is why the -X entry adds -h to list the trace packages.
    if (!help) return;
    sCommandsBlock();
    sParametersBlock();
    if (log_packages_given) sTracePackagesBlock();
    sSamplesBlock();
}

// The compiler joins the adjacent literals into one string, so UPDATER_VERSION_TEXT has to stay a
// quoted literal. The line reads "Updater (Version: 2.12.2 ...)" with the compile date at its end.
void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", kAppName,
                    "Version: " UPDATER_VERSION_TEXT " " __DATE__);
}

// The closing year moves on with a rebuild of this file, not with the calendar.
void _display_copyright(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO,
                    "Copyright (c) 2012-%d Quorvane. All rights reserved.", sBuildYear());
}

int _missing_device(UpdaterDisplayInterface& display, const char* command) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "%s needs the device's serial number: add -d SERIAL (e.g. -d 40F5849A)",
                    command);
    // No stream is named, so the usage goes to standard error and leaves standard output free for
    // results, JSON ones included.
    _display_usage(false, false);
    return 1;
}
