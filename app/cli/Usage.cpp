#include "Usage.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Parameters.h"

namespace {

const char* const kAppName = "Updater";

// Help entries: option column 25 wide after a 4-blank indent, continuation
// lines lined up under the description.
void sEntry(const char* option, const char* first, const char* more1 = nullptr,
            const char* more2 = nullptr) {
    fprintf(stderr, "    %-25s- %s\n", option, first);
    if (more1) fprintf(stderr, "%33s%s\n", "", more1);
    if (more2) fprintf(stderr, "%33s%s\n", "", more2);
}

void sSample(const char* command, const char* l1, const char* l2, const char* l3 = nullptr,
             const char* l4 = nullptr) {
    fprintf(stderr, "    %s %s\n", kAppName, command);
    for (const char* line : {l1, l2, l3, l4})
        if (line) fprintf(stderr, "        %s\n", line);
    fprintf(stderr, "\n");
}

void sParametersBlock() {
    fputs("  Parameters to commands:\n", stderr);
    sEntry("-i <quorvane_directory>", "Directory where firmware and device records are kept",
           "[Default: ~/.quorvane ].");
    sEntry("-b <build number>", "Firmware build to download or install",
           "[Default: latest version available].");
    sEntry("-d <device>", "Serial number of the device, in hexadecimal (e.g. 40F5849A)");
    sEntry("-t <transport type>", "Transport used to reach the device [USB,TCP,RECOVER]");
    sEntry("-f <bird file>", "BIRD firmware file to install instead of a stored build");
    sEntry("-r <router serial>", "Serial number of the router the devices are connected to");
    sEntry("-s <serial port>", "Serial port of a device in recovery mode (e.g. /dev/ttyUSB0)");
    sEntry("-o <baud rate>", "Serial line rate: 2400, 4800, 9600, 19200, 38400, 57600,",
           "115200, 230400");
    fputs("\n  Commands:\n", stderr);
    sEntry("-B", "List the firmware builds the update server offers for a device");
    sEntry("-L", "List the firmware builds kept in the local store for a device");
    sEntry("-D", "Discover the devices that are attached or reachable");
    sEntry("-G", "Get firmware from the update server; needs \"-d\"",
           "(newest build unless \"-b\" names one)");
    sEntry("-U", "Update a device's firmware; needs \"-d\"",
           "(newest build unless \"-b\" names one, or a BIRD file with \"-f\")");
    sEntry("-J", "Get the device's feature token (JWT) from the update server");
    sEntry("-H or -h", "Show this help");
    const std::string http = UpdateServerUrl(false);
    const std::string https = UpdateServerUrl(true);
    sEntry("--http", ("Use the update server over plain HTTP: " + http).c_str());
    sEntry("--https", ("Use the update server over HTTPS: " + https).c_str(),
           "(the default: the server's certificate and host name are verified)");
    fputs("\n", stderr);
}

void sExtendedBlock() {
    fputs("  Extended Parameters:\n", stderr);
    sEntry("-e", "Echo the bytes exchanged with the device");
    sEntry("-m <0|1|true|false>", "Use multi-byte transfers for firmware when the device",
           "offers them [Default: 1]");
    sEntry("-l 'log message'", "Message to record in the log");
    sEntry("-k <filename>", "Log file name, Default:[APP.log]");
    sEntry("-u <host:port>", "Update server at host:port, over HTTPS on the usual path;",
           "a full URL (https://host:port/cgi/u) is used as given",
           ("[Default: " + std::string(UPDATER_SERVER_HOST) + ":443]").c_str());
    fputs("\n  Extended Commands:\n", stderr);
    sEntry("-I", "View device information");
    sEntry("-OVERRIDE", "Override the model checks for BIRD files; to be used only",
           "when authorised by Quorvane development engineers");
    fputs("    -N                       - Get fingerprint from a device, requires -s\n", stderr);
    sEntry("-X <BIT_MASK>", "Activate diagnostic trace packages (hexadecimal with 0x):");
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
    for (const auto& p : packages) fprintf(stderr, "%33s0x%08X  %s\n", "", p.bit, p.name);
    sEntry("-C -f <bird file>", "Check the given BIRDFILE: show what it holds, exit 1",
           "when it is not sound");
    fputs("\n", stderr);
}

void sSamplesBlock() {
    fputs(" Sample usage:\n\n", stderr);
    sSample("-D", "Lists the devices attached by USB with their model,",
            "firmware version, build and name.");
    sSample("-D -t USB", "Lists only the devices attached by USB.",
            "Use -t TCPIP for the devices on the local network.");
    sSample("-D -t USB -d 40F5849A", "Lists the devices attached by USB; discovery lists",
            "every device, so look for 40F5849A in the table.");
    sSample("-G -d 40F5849A", "Downloads the newest firmware build for device 40F5849A",
            "into the local store.");
    sSample("-U -d 40F5849A", "Writes the newest build held in the local store into",
            "device 40F5849A.");
    sSample("-G -d 40F5849A -b 1234", "Downloads build 1234 for device 40F5849A",
            "into the local store.");
    sSample("-G -U -d 40F5849A", "Downloads the newest build for device 40F5849A and then",
            "writes exactly that build into the device.");
    sSample("-U -t RECOVER -s /dev/serial", "Recovers a device whose firmware no longer runs",
            "through the boot ROM of its microcontroller on the given", "serial port.");
    fputs(" Sample usage for network discovery and updates:\n\n", stderr);
    sSample("-D -r 1A2B3C4D", "Lists the devices connected to the I2C network of the",
            "router whose serial number is 1A2B3C4D.");
    sSample("-G -U -d 40F5849A -r 1A2B3C4D", "Downloads the newest build for device 40F5849A,",
            "which is connected to router 1A2B3C4D, and writes it",
            "into the device through the router.");
}

int sBuildYear() {
    const char* date = __DATE__;  // "Mmm dd yyyy"
    return atoi(date + 7);
}

}  // namespace

void _display_usage(bool log_packages_given, bool help) {
    fprintf(stderr,
            "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
            "    [-d serial_num]\n    [-t transport] [-r router_serial]\n"
            "    [-s serial_port] [-o baud_rate]\n\n"
            "  Tessaroid Update and Maintenance Application\n"
            "    -H -h or --help for full usage information.\n\n",
            kAppName);
    if (help) sParametersBlock();
    if (help && log_packages_given) sExtendedBlock();
    if (help) sSamplesBlock();
}

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", kAppName,
                    "Version: " UPDATER_VERSION_TEXT " " __DATE__);
}

void _display_copyright(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO,
                    "Copyright (c) 2012-%d Quorvane. All rights reserved.", sBuildYear());
}
