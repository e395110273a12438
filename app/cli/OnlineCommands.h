#ifndef UPDATER_ONLINE_COMMANDS_H
#define UPDATER_ONLINE_COMMANDS_H

#include "Commands.h"
#include "JsonDisplay.h"
#include "Parameters.h"
#include "Updater.h"

// The commands that may reach the update server (-N, -G, -U, -B, -J; -N
// fetches the default live loader of an i.MX board it has none for). Only the
// program that links the server's client runs them: the tool itself loads
// no HTTP client and hands a command line with any of them to that program.
struct OnlineCommands {
    // -N on the port of -s (given); false when it failed.
    bool (*fingerprint)(UpdaterDisplayInterface& display, const Parameters& params,
                        Updater& updater);
    // -G for each device of -d; false when one of them failed.
    bool (*fetch)(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater);
    // -U in each of its forms (-d is there); the exit status.
    int (*update)(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                  Updater& updater, const SigningPolicy& signing);
    // -B and -J for the device of -d; the exit status.
    int (*list_builds)(UpdaterDisplayInterface& display, const Parameters& params,
                       Updater& updater);
    int (*get_jwt)(UpdaterDisplayInterface& display, const Parameters& params, Updater& updater);
};

// The commands above, as the program that links the server's client has them.
extern const OnlineCommands kOnlineCommands;

constexpr uint32_t COMMANDS_ONLINE = COMMAND_FINGERPRINT | COMMAND_GET_FIRMWARE | COMMAND_UPDATE |
                                     COMMAND_LIST_BUILDS | COMMAND_GET_JWT;

#endif
