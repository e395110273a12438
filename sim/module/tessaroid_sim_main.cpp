// tessaroid-sim: simulated Tessaroid devices for tests and demonstrations.
// Each kind of device is a subcommand; every subcommand prints one line per
// endpoint on standard output once it is ready, serves until SIGINT or
// SIGTERM and exits 0.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimOptions.h"
#include "SimServer.h"

namespace {

// Blocks the stop signals in every thread; the main thread waits for them.
sigset_t sStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

int sRunModule(const std::vector<std::string>& args) {
    tsim::ModuleOptions options;
    std::string error;
    if (!tsim::parseModuleOptions(args, &options, &error)) {
        std::fprintf(stderr, "tessaroid-sim: %s\n%s", error.c_str(), tsim::moduleUsage());
        return 2;
    }
    if (options.help) {
        std::fputs(tsim::moduleUsage(), stdout);
        return 0;
    }
    sigset_t stop = sStopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    tsim::Device device(options.device);
    if (options.trace)
        device.setTrace([](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        });
    for (const tsim::StreamSource& s : options.streamSources)
        device.withModule(device.address(), [&](tsim::SimModule& m) { m.addStreamSource(s); });

    tsim::Server server(device, options.server);
    if (!server.start(&error)) {
        std::fprintf(stderr, "tessaroid-sim: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : server.endpoints()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    server.stop();
    return 0;
}

// The boot ROMs are their own program, built beside this one; the
// subcommand hands its arguments over so a person needs one entry point.
int sRunBootRom(const std::vector<std::string>& args) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::perror("tessaroid-sim: /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    std::string program(self);
    program = program.substr(0, program.rfind('/') + 1) + "bootrom-sim";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "tessaroid-sim: cannot run %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return 1;
}

struct Subcommand {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
    const char* summary;
};

const Subcommand kSubcommands[] = {
    {"module", sRunModule, "a running module, or a router with modules behind it"},
    {"bootrom", sRunBootRom,
     "a boot ROM in recovery mode: bootrom lpc|imx --pty (see bootrom-sim)"},
};

void sUsage(FILE* out) {
    std::fputs("usage: tessaroid-sim SUBCOMMAND [options]   (SUBCOMMAND --help for its options)\n",
               out);
    for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        sUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Subcommand& s : kSubcommands)
        if (std::strcmp(argv[1], s.name) == 0) return s.run(args);
    std::fprintf(stderr, "tessaroid-sim: unknown subcommand '%s'\n", argv[1]);
    sUsage(stderr);
    return 2;
}
