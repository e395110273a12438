#ifndef UPDATER_PARAMETERS_H
#define UPDATER_PARAMETERS_H

#include <cstdint>
#include <string>

#include "Commands.h"
#include "OptionScanner.h"
#include "ServerUrl.h"
#include "UpdaterDisplayInterface.h"

constexpr uint32_t TRANSPORT_RECOVER = 0xFF;

// What the command line asked for; owned by main for the whole run.
struct Parameters {
    CommandsClass commands;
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
};

extern const OptionEntry g_rgOptions[];

// Fills params from the command line; 0 when usable, 1 when not. Every
// problem is reported before the command line is rejected.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv,
                Parameters& params);
int _validate_params(Parameters& params);
int _release_params(Parameters& params);

// Whole-text number readers for option values: every character must be a
// digit of the base, else the result is 0 and *end is untouched. A value
// that does not fit in 32 bits also gives 0.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

#endif
