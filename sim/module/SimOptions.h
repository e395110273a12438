// Command line of the "module" subcommand of tessaroid-sim.
#ifndef TESSAROID_SIM_OPTIONS_H
#define TESSAROID_SIM_OPTIONS_H

#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"

namespace tsim {

struct ModuleOptions {
    DeviceConfig device;
    ServerConfig server;
    std::vector<StreamSource> streamSources;
    bool trace = false;
    bool help = false;
};

// Parses the arguments after "module"; false with a message on error.
bool parseModuleOptions(const std::vector<std::string>& args, ModuleOptions* options,
                        std::string* error);
const char* moduleUsage();

// "2.10.4" to the packed firmware version.
bool parseVersion(const std::string& text, uint32_t* packed);

}  // namespace tsim

#endif
