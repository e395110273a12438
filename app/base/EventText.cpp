// The operator's text for each result: what the terminal shows.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "NumberText.h"
#include "TerminalText.h"
#include "UpdaterDisplayInterface.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;

}  // namespace

std::string DeviceEvent::version() const {
    return VersionText(version_major, version_minor, version_patch);
}

std::string HoldersText(const std::vector<HolderEvent>& holders) {
    std::string text;
    for (const HolderEvent& holder : holders) {
        if (!text.empty()) text += ", ";
        // A program's name is whatever it set: no control byte reaches the terminal.
        text += holder.program.empty() ? "an unknown program" : TerminalText(holder.program);
        text += " (pid " + std::to_string(holder.pid) + ")";
    }
    return text;
}

std::string _printable_device_name(const std::string& name) {
    return TerminalText(name.substr(0, name.find('\0')).substr(0, DEVICE_NAME_SHOWN));
}

void UpdaterDisplayInterface::devices(const DeviceListEvent& list) {
    message(INFO, "Discovered Devices: (%s)", list.transport.c_str());
    if (list.devices.empty()) {
        message(INFO, "    No devices found.");
        return;
    }
    if (list.transport == "USB")
        message(INFO,
                "    Device    Module   Router  Model          Firmware Version (Build)    "
                "Device Name");
    else
        message(INFO,
                "    Device    Module   Router  Model          Firmware Version (Build)   "
                "[IP address]       Device Name");

    for (const DeviceEvent& d : list.devices) {
        const std::string name = _printable_device_name(d.name);
        const std::string model = TerminalText(d.model);
        if (d.error != 0) {
            // Serial number 0: a device on the bus whose serial could not be read.
            char serial[9] = "????????";
            if (d.serial) snprintf(serial, sizeof serial, "%08X", d.serial);
            // Over TCP/IP too a device that could not be read has no version
            // to show; its address still tells which one it is.
            if (d.transport == "TCPIP")
                message(INFO,
                        "    %s  [Error (%d): Is someone else connected to this device?]  [%s]",
                        serial, d.error, d.ip.c_str());
            else if (!d.holders.empty())
                message(INFO,
                        "    %s  [Error (%d): Is someone else connected to this device?]  "
                        "in use by %s",
                        serial, d.error, HoldersText(d.holders).c_str());
            else
                message(INFO, "    %s  [Error (%d): Is someone else connected to this device?]",
                        serial, d.error);
        } else if (d.transport == "TCPIP") {
            const std::string address = "[" + d.ip + "]";
            message(INFO, "    %08X  %02X       %02X      %-12s %3u.%u.%u (%10u)        %-17s  %s",
                    d.serial, d.address, d.router, model.c_str(), d.version_major, d.version_minor,
                    d.version_patch, d.build, address.c_str(), name.c_str());
        } else {
            message(INFO, "    %08X  %02X       %02X      %-12s %3u.%u.%u (%10u)         %s",
                    d.serial, d.address, d.router, model.c_str(), d.version_major, d.version_minor,
                    d.version_patch, d.build, name.c_str());
        }
    }
}

void UpdaterDisplayInterface::builds(const BuildListEvent& list) {
    if (list.builds.empty()) {
        message(INFO, "No builds found for device [%08X]", list.serial);
        return;
    }
    message(INFO, "Build List for device [%08X]:\n", list.serial);
    // Columns of 15 at least; a longer build or version is shown whole.
    if (list.digest_column)
        message(INFO, "%-15s\t%-15s\t%-30s\t%s", "Build", "Version", "SHA-256", "Signature");
    else
        message(INFO, "%-15s\t%-15s", "Build", "Version");
    for (const BuildEvent& b : list.builds) {
        const std::string build = TerminalText(b.build);
        const std::string version = TerminalText(b.version);
        if (b.digest.empty())
            message(INFO, "%-15s\t%-15s", build.c_str(), version.c_str());
        else
            message(INFO, "%-15s\t%-15s\t%-30s\t%s", build.c_str(), version.c_str(),
                    TerminalText(b.digest).c_str(), TerminalText(b.signature).c_str());
    }
}

void UpdaterDisplayInterface::downloaded(const DownloadEvent& download) {
    // A build kept or one a dry run would fetch was told as such already.
    if (download.action != DownloadEvent::Downloaded) return;
    message(INFO, "Stored build %u as %s, %" PRIu64 " bytes", download.build, download.file.c_str(),
            download.bytes);
}

void UpdaterDisplayInterface::token(const TokenEvent& token) {
    message(INFO, "%s", TerminalText(token.token).c_str());
}

void UpdaterDisplayInterface::fingerprint(const FingerprintEvent& fingerprint) {
    // Each word is padded to eight hex digits, so 0x1F shows as 0000001F and the words keep equal
    // width.
    message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
            fingerprint.words[2], fingerprint.words[3]);
}

void UpdaterDisplayInterface::bird(const BirdEvent& bird) {
    message(INFO, "Build:         %u", bird.build);
    message(INFO, "Version:       %s", TerminalText(bird.version).c_str());
    message(INFO, "Model:         %s", TerminalText(bird.model).c_str());
    if (bird.generic)
        message(INFO, "Serial number: generic (serial at %08X, descriptor at %08X)",
                bird.serial_offset, bird.descriptor_offset);
    else
        message(INFO, "Serial number: %08X", bird.serial);
    if (!bird.signature.empty()) message(INFO, "Signature:     %s", bird.signature.c_str());
}

void UpdaterDisplayInterface::updated(const UpdatedEvent& updated) {
    if (updated.to_checked) {
        const std::string from = updated.from_known
                                     ? TerminalText(updated.from_version) + " (build " +
                                           std::to_string(updated.from_build) + ")"
                                     : std::string("an unknown build");
        message(INFO, "Updated device [%08X] from %s to %s (build %u)", updated.serial,
                from.c_str(), TerminalText(updated.to_version).c_str(), updated.to_build);
    }
    message(INFO, "Update time: %.4f sec", updated.seconds);
}
