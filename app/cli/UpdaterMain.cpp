#include "UpdaterMain.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "BirdCheck.h"
#include "CLI_Display.h"
#include "History.h"
#include "JsonDisplay.h"
#include "Listings.h"
#include "Log.h"
#include "NumberText.h"
#include "OnlineCommands.h"
#include "OnlineProgram.h"
#include "Parameters.h"
#include "StopRequest.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// The storage directory: -i as given, else ~/.quorvane; then "updater"
// below it, created when missing. False when it cannot be had.
bool sPrepareStorage(UpdaterDisplayInterface& display, Parameters& params) {
    char path[aFILE_MAX_PATH + 1];
    if (params.storage_dir.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        // No home at all would put the store at the file-system root.
        if (err == aErrNone && home[0] == '\0') err = aErrNotFound;
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(err));
            return false;
        }
        if (aDirectory_JoinPath(path, sizeof(path), home, ".quorvane") != aErrNone) {
            display.message(ERR, "Could not find updater directory at %s", home);
            return false;
        }
        params.storage_dir = path;
    }
    if (aDirectory_JoinPath(path, sizeof(path), params.storage_dir.c_str(), "updater") !=
        aErrNone) {
        display.message(ERR, "Could not find updater directory at %s", params.storage_dir.c_str());
        return false;
    }
    params.storage_dir = path;
    if (aDirectory_Ensure(params.storage_dir.c_str(), 0755) != aErrNone) {
        display.message(ERR, "Could not find updater directory at %s", params.storage_dir.c_str());
        return false;
    }
    return true;
}

// --history: the records of the storage directory, oldest first, of the
// devices -d names (all without -d).
int ShowHistory(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params) {
    size_t skipped = 0;
    const auto records =
        ReadHistory(HistoryPath(params.storage_dir), params.serial_numbers, &skipped);
    if (skipped != 0)
        display.message(ERR, "Skipped %zu lines of %s that are not records", skipped,
                        HistoryPath(params.storage_dir).c_str());
    if (json) {
        for (const auto& record : records) json->history(record);
    } else if (records.empty()) {
        display.message(INFO, "No attempts recorded in %s",
                        HistoryPath(params.storage_dir).c_str());
    } else {
        for (const std::string& line : HistoryLines(records))
            display.message(INFO, "%s", line.c_str());
    }
    return 0;
}

// The keys the signing rules trust: --trusted-keys DIR alone, else the
// package's and the site's directories. What cannot be read is shown; it
// still counts as installed, so unsigned files stay refused.
SigningPolicy sSigningPolicy(UpdaterDisplayInterface& display, const Parameters& params) {
    SigningPolicy policy;
    const bool named = !params.trusted_keys_dir.empty();
    const std::vector<std::string> dirs =
        named ? std::vector<std::string>{params.trusted_keys_dir}
              : std::vector<std::string>{TrustedKeys::kPackageDir, TrustedKeys::kSiteDir};
    policy.keys = TrustedKeys::FromDirectories(dirs, named);
    for (const std::string& problem : policy.keys.problems())
        display.message(INFO, "Warning: %s", problem.c_str());
    policy.allow_unsigned = params.allow_unsigned;
    return policy;
}

// -D, -U, -B, -L, -J, --history: the first one requested runs. Returns the exit
// status, or -1 when none of them was requested.
int sRunMainCommand(UpdaterDisplayInterface& display, JsonDisplay* json, Parameters& params,
                    Updater& updater, const SigningPolicy& signing, const OnlineCommands* online) {
    const CommandsClass& commands = params.commands;

    if (commands.IsSet(COMMAND_DISCOVER)) {
        uint32_t linkType = (params.transport_given && params.transport != TRANSPORT_RECOVER)
                                ? params.transport
                                : 0;
        if (params.router_serial != 0) {
            display.message(INFO, "Searching for Tessaroid Network devices connected to %08X",
                            params.router_serial);
            Updater::RouterSearch search;
            const auto devices =
                updater.Discover_TSNetwork_Devices(params.router_serial, linkType, &search);
            if (!search.found) {
                display.message(ERR, "Router %08X not found over %s", params.router_serial,
                                linkType == 0 ? "USB or TCPIP" : _link_name(linkType));
                return 1;
            }
            if (!search.reached) return 1;  // the reason is already shown
            _display_device_list(display, devices, search.link_type);
            // The scan cannot tell a module that routes nothing from a
            // router with nothing connected: either way -r found nothing.
            if (devices.empty()) {
                display.message(ERR,
                                "Nothing answered on the I2C network of %08X: it is not a "
                                "router, or no device is connected to it",
                                params.router_serial);
                return 1;
            }
        } else {
            display.message(INFO, "Searching for Tessaroid devices");
            if (linkType == 0) linkType = USB;
            const auto devices = updater.Discover_Devices(linkType);
            _display_device_list(display, devices, linkType);
        }
        return 0;
    }

    if (commands.IsSet(COMMAND_UPDATE))
        return online->update(display, json, params, updater, signing);

    if (commands.IsSet(COMMAND_HISTORY)) return ShowHistory(display, json, params);

    struct Listing {
        uint32_t bit;
        const char* option;
    };
    const Listing listings[] = {
        {COMMAND_LIST_BUILDS, "-B"},
        {COMMAND_LIST_LOCAL_BUILDS, "-L"},
        {COMMAND_GET_JWT, "-J"},
    };
    for (const Listing& listing : listings) {
        if (!commands.IsSet(listing.bit)) continue;
        if (params.serial_number == 0) return _missing_device(display, listing.option);
        if (listing.bit == COMMAND_LIST_BUILDS)
            return online->list_builds(display, params, updater);
        if (listing.bit == COMMAND_LIST_LOCAL_BUILDS) {
            BuildMap files;
            const BuildMap builds = updater.Get_BuildListLocal(params.serial_number, &files);
            _display_local_builds(display, builds,
                                  updater.Get_BuildDigestsLocal(params.serial_number),
                                  updater.Get_BuildSignaturesLocal(params.serial_number),
                                  params.serial_number, files);
            return 0;
        }
        return online->get_jwt(display, params, updater);
    }
    return -1;
}

// -N, then -G, then the main command. -C runs alone: it only reads the
// file it names. A failed -N or -G fails the run whatever follows, and -U
// never runs after a failed -G: it would write another build than the one
// just asked for.
int sRunCommands(UpdaterDisplayInterface& display, JsonDisplay* json, Parameters& params,
                 Updater& updater, const OnlineCommands* online) {
    const CommandsClass& commands = params.commands;
    // Only the commands that read BIRD files read the keys.
    const bool uses_keys = commands.IsSet(COMMAND_CHECK_BIRD) || commands.IsSet(COMMAND_UPDATE) ||
                           commands.IsSet(COMMAND_LIST_LOCAL_BUILDS) ||
                           commands.IsSet(COMMAND_FINGERPRINT);
    const SigningPolicy signing = uses_keys ? sSigningPolicy(display, params) : SigningPolicy();
    updater.Set_Signing(signing);
    if (commands.IsSet(COMMAND_CHECK_BIRD)) {
        if (params.bird_file.empty()) {
            display.message(ERR, "-C must name the BIRD file to check via -f");
            return 1;
        }
        return CheckBirdFile(display, params.bird_file, signing.keys);
    }

    int status = 0;

    if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
        if (params.serial_port.empty()) {
            display.message(ERR, "Must specify the serial port used for connecting");
            return 1;
        }
        if (!online->fingerprint(display, params, updater)) status = 1;
    }

    if (params.commands.IsSet(COMMAND_GET_FIRMWARE)) {
        if (params.serial_number == 0) return _missing_device(display, "-G");
        const bool fetched_all = online->fetch(display, params, updater);
        if (!fetched_all) {
            if (params.commands.IsSet(COMMAND_UPDATE)) return 1;
            status = 1;
        }
        // Without -b the update then takes the newest stored build, which
        // is at least the one just fetched; only a build named with -b may
        // be older than what the device runs.
    }

    const int mainStatus = sRunMainCommand(display, json, params, updater, signing, online);
    return mainStatus > 0 ? mainStatus : status;
}

// The whole run on one display; `json` is that display when it is the one
// for programs, which learns the command's name once it is known.
int sRun(UpdaterDisplayInterface& display, JsonDisplay* json, int argc, const char* const* argv,
         const OnlineCommands* online) {
    Parameters params;
    const int parsed = _get_params(display, argc, argv, params);
    // Before anything is shown: the other program shows it all.
    if (parsed == 0 && !online && params.commands.IsSet(COMMANDS_ONLINE)) {
        const std::string problem = RunOnlineProgram(argv);
        if (json) json->begin(_command_name(params.commands));
        display.message(ERR, "%s", problem.c_str());
        _release_params(params);
        return 1;
    }
    if (json) json->begin(_command_name(params.commands));

    if (parsed != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        _release_params(params);
        return 1;
    }

    _display_app_version(display);
    if (params.version) {
        _display_copyright(display);
        _release_params(params);
        return 0;
    }
    if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMAND_ANY)) {
        _display_copyright(display);
        // Asked for, it goes to standard output, unless that carries JSON.
        _display_usage(params.log_packages_given, params.help, json ? stderr : stdout);
        _release_params(params);
        return 0;
    }

    if (!sPrepareStorage(display, params)) {
        _release_params(params);
        return 1;
    }

    int status;
    try {
        Updater updater(params.server_url, params.storage_dir, display);
        status = sRunCommands(display, json, params, updater, online);
    } catch (const std::exception& e) {
        display.message(ERR, "Unexpected failure: %s", e.what());
        status = 1;
    }
    _release_params(params);
    return status;
}

}  // namespace

int UpdaterMain(int argc, const char* const* argv, const OnlineCommands* online) {
    Log::SetOutput(stderr);
    if (!_wants_json(argc, argv)) {
        CLI_Display display;
        return sRun(display, nullptr, argc, argv, online);
    }
    JsonDisplay display(stdout, stderr, UPDATER_VERSION_TEXT);
    return display.finish(sRun(display, &display, argc, argv, online));
}
