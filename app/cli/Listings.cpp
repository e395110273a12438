/*
 * Formats devices, builds, a fingerprint and a token as operator text and sends it line by line
 * through the display at INFO level. Nothing is kept between calls. The device table is the
 * involved part: its heading follows the link type asked for, while a row's layout follows that
 * device's own link type and error.
 */
#include "Listings.h"

#include <cstdio>

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;

}  // namespace

const char* _link_name(uint32_t link_type) {
    switch (link_type) {
        case USB:
            return "USB";
        case TCPIP:
            return "TCPIP";
        default:
            return "Unknown";
    }
}

std::string _printable_device_name(const std::string& name) {
    // The zero byte cuts first and the length limit second, so padding after the name doesn't
    // count toward the limit.
    std::string shown = name.substr(0, name.find('\0')).substr(0, DEVICE_NAME_SHOWN);
    // The casts matter where `char` is signed: byte 0xE9 then compares as 233, not as a negative
    // number. Replacement is per byte, so a two-byte UTF-8 character shows as "..".
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    return shown;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type) {
    // Printed before the empty check, so the operator sees which link was searched even when
    // nothing was found.
    display.message(INFO, "Discovered Devices: (%s)", _link_name(link_type));
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    // The two headings differ by the address column. Their spacing is matched by hand to the row
    // formats below, so a width changed in one place has to change in the other.
    if (link_type == USB)
        display.message(INFO,
                        "    Device    Module   Router  Model          Firmware Version (Build)    "
                        "Device Name");
    else
        display.message(INFO,
                        "    Device    Module   Router  Model          Firmware Version (Build)   "
                        "[IP address]       Device Name");

    for (const DeviceInfo& d : devices) {
        const linkSpec& s = d.spec;
        const std::string name = _printable_device_name(d.name);
        if (s.type == TCPIP) {
            // The address is kept in network byte order: its bytes in memory
            // order are the dotted quad.
            const unsigned char* ip = reinterpret_cast<const unsigned char*>(&s.t.ip.ip_address);
            char address[20];
            snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(
                INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                s.serial_num, s.module, s.router, d.model_name.c_str(), d.version_major,
                d.version_minor, d.version_patch, d.build, address, name.c_str());
        } else if (d.error != aErrNone) {
            display.message(INFO,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            s.serial_num, static_cast<int>(d.error));
        } else {
            display.message(INFO,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            s.serial_num, s.module, s.router, d.model_name.c_str(), d.version_major,
                            d.version_minor, d.version_patch, d.build, name.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // The map entry's key is the build and its value the version. `%-15.15s` both pads and cuts to
    // 15 characters, so a long build name can't push the version column out of line.
    for (const auto& entry : SortBuildsByVersion(builds))
        display.message(INFO, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.word[0], fingerprint.word[1],
                    fingerprint.word[2], fingerprint.word[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    // Passed as an argument, not as the format, so a percent sign in the text is printed as it
    // stands.
    display.message(INFO, "%s", token.c_str());
}
