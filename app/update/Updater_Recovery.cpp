// Recovery through the boot ROM: read the chip's fingerprint, learn from
// the server which device and build it belongs to, and write that build
// through the chip family's own path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "AttemptRun.h"
#include "BirdFile.h"
#include "CountingDisplay.h"
#include "DeviceLock.h"
#include "Log.h"
#include "StopRequest.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aTime.h"

namespace {

// Why the port cannot be opened, or empty when it can ("USB" is no port).
std::string sPortProblem(const std::string& port) {
    if (port == "USB") return std::string();
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return "Cannot open serial port " + port + ": " + strerror(errno);
    close(fd);
    return std::string();
}

}  // namespace

const char* Updater::SilentRomHint(const std::string& port) {
    // An LPC ROM keeps the rate of its first synchronisation until it is
    // reset, and ignores every other.
    return port == "USB" ? ""
                         : ": the boot ROM may still be at the line rate of an earlier session: "
                           "reset the board, or use -o with that rate";
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& bird_file, uint32_t baud, bool reset) {
    CountingDisplay shown(display);
    cause_shown = false;
    const std::string problem = sPortProblem(port);
    if (!problem.empty()) {
        shown.message(UpdaterDisplayInterface::ERROR, "%s", problem.c_str());
        cause_shown = true;
        return false;
    }
    if (_get_fingerprint_lpc(port, baud, fingerprint)) {
        chip_kind = CHIP_LPC;
        return true;
    }
    chip_kind = CHIP_IMX;
    const bool ok = _get_fingerprint_imx(shown, *this, port, serial, bird_file, fingerprint, reset);
    cause_shown = !ok && shown.errors() > 0;
    return ok;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& bird_file, bool override_checks,
                               UpdateOutcome* outcome) {
    UpdateOutcome unused;
    UpdateOutcome& out = RunAttempt(
        display, serial, outcome, unused, [&](CountingDisplay& shown, UpdateOutcome& attempt) {
            return _recover_firmware(shown, port, build, baud, serial, bird_file, override_checks,
                                     attempt);
        });
    out.action = out.ok        ? UpdateOutcome::Action::Updated
                 : out.stopped ? UpdateOutcome::Action::Stopped
                               : UpdateOutcome::Action::Failed;
    // A chip in its boot ROM tells no build: what it runs after a failed
    // recovery is not known, and after a good one only the file says.
    out.touched = out.ok;
    out.left = UpdateOutcome::Left::Unconfirmed;
    out.rerun_helps = out.stopped;
    return out.ok;
}

bool Updater::_recover_firmware(UpdaterDisplayInterface& shown, const std::string& port,
                                uint32_t build, uint32_t baud, uint32_t serial,
                                const std::string& bird_file, bool, UpdateOutcome& out) {
    const uint32_t started = aTime_GetMSTicks();
    const StopScope stop_on_ctrl_c;
    if (port.empty()) {
        shown.message(UpdaterDisplayInterface::ERROR,
                      "Recovery needs the port of the boot ROM: add -s PORT (a serial port, "
                      "or USB for an i.MX board)");
        return false;
    }

    // A recovery that knows its device keeps other updaters off it.
    std::unique_ptr<DeviceLock> lock;
    if (serial != 0) {
        lock.reset(new DeviceLock(serial));
        if (!DeviceLockHeld(*lock, serial, display)) return false;
    }

    // The LPC ROM is synchronised at the rate it is later written at: it
    // locks onto the rate of its first "?" and understands no other.
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, bird_file, baud, false)) {
        if (!cause_shown)
            shown.message(UpdaterDisplayInterface::ERROR,
                          "Could not get Device Identifier: no boot ROM answered on %s%s",
                          port.c_str(), SilentRomHint(port));
        return false;
    }

    if (bird_file.empty()) {
        uint32_t server_serial = 0;
        uint32_t server_build = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &server_serial, &server_build,
                                                  server_url.c_str())) {
            shown.message(UpdaterDisplayInterface::ERROR, "%s",
                          UpdateServerRequest::WithReason(
                              "Failed to retrieve recovery information from Quorvane server")
                              .c_str());
            return false;
        }
        serial = server_serial;
        if (build == 0) build = server_build;
        out.serial = serial;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", bird_file, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        shown.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file: %s",
                      _bird_failure(bird_file, serial, build).c_str());
        return false;
    }
    const std::string file_name = std::to_string(build) + ".bird";
    out.file = bird_file.empty() ? file_name : bird_file;
    out.sha256 = file.sha256;
    out.model = file.GetModel();
    out.to_version = file.GetVersion();
    out.to_build = file.GetBuild();
    if (!_vouch_for_build(shown, bird_file, serial, file_name, file)) return false;
    if (!VouchForSignature(shown, file, _file_name(bird_file, serial, file_name), signing,
                           &out.signature))
        return false;
    if (file.has_serial_offsets) {
        shown.message(UpdaterDisplayInterface::ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    if (chip_kind == CHIP_IMX) {
        result = _recover_firmware_imx(shown, file, serial, uei_bytes_load);
    } else if (chip_kind == CHIP_LPC) {
        // The image is kept scrambled for this one chip: its own fingerprint,
        // just read, is the key.
        file.DecodeFirmwareBlocks(fingerprint.word);
        result = _recover_firmware_lpc(shown, file, port, baud, serial);
    } else {
        shown.message(UpdaterDisplayInterface::ERROR, "Unknown device");
    }
    if (result) {
        UpdatedEvent updated;
        updated.serial = serial;
        updated.to_version = file.GetVersion();
        updated.to_build = file.GetBuild();
        updated.seconds = static_cast<double>(aTime_GetMSTicks() - started) / 1000.0;
        shown.updated(updated);
    }
    return result;
}
