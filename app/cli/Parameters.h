#ifndef UPDATER_PARAMETERS_H
#define UPDATER_PARAMETERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Commands.h"
#include "OptionScanner.h"
#include "ServerUrl.h"
#include "UpdaterDisplayInterface.h"

constexpr uint32_t TRANSPORT_RECOVER = 0xFF;
// The most devices -U updates at once.
constexpr uint32_t kMaxJobs = 16;

// What the command line asked for; owned by main for the whole run.
struct Parameters {
    CommandsClass commands;
    // Every device -d named, in the order given, each once; serial_number
    // is the first of them, the one device of the commands that take one.
    std::vector<uint32_t> serial_numbers;
    uint32_t serial_number = 0;
    uint32_t router_serial = 0;
    uint32_t transport = 1;  // USB
    bool transport_given = false;
    std::string serial_port;
    uint32_t baud_rate = 115200;
    uint8_t module_address = 0;
    std::string bird_file;
    std::string log_message;
    std::string build;
    bool echo_bytes = false;
    std::string server_url = UpdateServerUrl(true);
    bool option_n = false;
    std::string storage_dir;
    std::string program_name;
    std::string home_dir;
    std::string log_file = "Updater.log";
    bool override_checks = false;  // -OVERRIDE
    bool uei_bytes_load = true;
    uint32_t log_packages = 0;
    bool log_packages_given = false;
    bool help = false;
    bool version = false;       // --version
    bool json = false;          // --json: results as JSON Lines on standard output
    uint32_t jobs = 0;          // -j: devices updated at once; 0 is all of them (up to kMaxJobs)
    bool reinstall = false;     // --reinstall: write a build the device already runs
    bool allow_older = false;   // --allow-older: write a build older than the device runs
    bool dry_run = false;       // --dry-run: check and show the plan, write nothing
    uint32_t max_failures = 0;  // --max-failures: no device starts after this many failed
    bool watch = false;         // --watch: -U for each unit that appears on USB
    std::string model_name;     // --model: the station takes only units of this model
    // --trusted-keys: the one directory of trusted keys instead of the
    // package's and the site's.
    std::string trusted_keys_dir;
    bool allow_unsigned = false;  // --allow-unsigned
};

extern const OptionEntry g_rgOptions[];

// Fills params from the command line; 0 when usable, 1 when not. Every
// problem is reported before the command line is rejected.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv,
                Parameters& params);
int _validate_params(Parameters& params);
// True when the command line asks for --json; known before it is parsed,
// so that even its parse errors are reported in JSON.
bool _wants_json(int argc, const char* const* argv);
// The name of the command the run is for, as the JSON start line gives it.
const char* _command_name(const CommandsClass& commands);
int _release_params(Parameters& params);

// Whole-text number readers for option values: every character must be a
// digit of the base, else the result is 0 and *end is untouched. A value
// that does not fit in 32 bits also gives 0.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

#endif
