#include "OnlineCommands.h"

#include "FleetMain.h"
#include "Listings.h"
#include "NumberText.h"
#include "RecoveryStation.h"
#include "StationMain.h"
#include "Usage.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;

bool sFetch(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater) {
    updater.Set_Policy(PolicyOf(params));
    // Each device's build; with several, -U then writes each its own.
    bool fetched_all = true;
    updater.Set_FetchForChecks(params.commands.IsSet(COMMAND_UPDATE));
    for (const uint32_t serial : params.serial_numbers) {
        display.message(INFO, "Retrieving firmware for device with serial number %08X", serial);
        if (params.build.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        if (updater.Download_Firmware(serial, params.build, params.override_checks, false) == 0)
            fetched_all = false;
    }
    return fetched_all;
}

int sUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
            Updater& updater, const SigningPolicy& signing) {
    updater.Set_Policy(PolicyOf(params));
    if (params.watch && params.transport == TRANSPORT_RECOVER)
        return RunRecoveryStation(display, json, params, signing);
    if (params.watch) return RunStation(display, json, params, signing);
    if (params.serial_numbers.size() > 1)
        return RunFleetUpdate(display, json, params, signing, updater.Fetched());
    updater.Set_UEIBytes_Load(params.uei_bytes_load);
    if (params.transport == TRANSPORT_RECOVER) return RunRecovery(display, json, params, updater);
    if (params.serial_number == 0) return _missing_device(display, "-U");
    return RunOneUpdate(display, json, params, updater);
}

bool sFingerprint(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater) {
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serial_port, Updater::DEFAULT_RECOVERY_SERIAL,
                                params.bird_file, params.baud_rate, true)) {
        _display_fingerprint(display, fingerprint);
        return true;
    }
    if (!updater.causeShown())
        display.message(UpdaterDisplayInterface::ERROR, "Got no response from chip%s",
                        Updater::SilentRomHint(params.serial_port));
    return false;
}

int sListBuilds(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater) {
    // After a failed request, "no builds" would be a claim the server
    // never made: a failed request exits 1, "no builds" is an answer.
    BuildMap builds;
    if (!updater.Get_BuildList(params.serial_number, builds)) return 1;
    _display_builds(display, builds, params.serial_number);
    return 0;
}

int sGetJwt(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater) {
    const std::string token = updater.Get_JWT(params.serial_number);
    if (token.empty()) return 1;
    _display_jwt(display, params.serial_number, token);
    return 0;
}

}  // namespace

const OnlineCommands kOnlineCommands = {sFingerprint, sFetch, sUpdate, sListBuilds, sGetJwt};
