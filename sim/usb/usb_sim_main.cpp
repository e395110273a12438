// usb-sim: simulated modules on an emulated USB bus, for the unchanged
// product code. Must itself run under umockdev's preload:
//
//   umockdev-wrapper usb-sim [MODULE OPTIONS] [--and MODULE OPTIONS]...
//       [-- COMMAND [ARGS...]]
//
// With a command, the command runs against the bus (it inherits the preload
// and UMOCKDEV_DIR) and usb-sim exits with its status. Without one, usb-sim
// prints one "usb SERIAL DEVNODE" line per module and "UMOCKDEV_DIR PATH",
// then serves until SIGINT or SIGTERM. On the way out it prints one
// "module SERIAL version X.Y.Z build N" line per module.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimOptions.h"
#include "UsbBus.h"
#include "aVersion.h"

namespace {

const char* kUsage =
    "usage: umockdev-wrapper usb-sim [MODULE OPTIONS] [--and MODULE OPTIONS]... [-- COMMAND "
    "[ARGS...]]\n"
    "  MODULE OPTIONS: those of 'tessaroid-sim module' (see tessaroid-sim module --help) except\n"
    "  the endpoints; each --and starts another module. The device has vendor 24FF, the\n"
    "  module's model code as product ID and its serial number as \"%08X\".\n"
    "  Restarts (loader LOAD, REBOOT, reset) take the device off the bus and back.\n";

int sFail(const std::string& message) {
    std::fprintf(stderr, "usb-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<std::string>> groups(1);
    std::vector<char*> command;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--and"))
            groups.emplace_back();
        else
            groups.back().push_back(argv[i]);
    }
    std::string why;
    if (!tsim::UsbBus::available(&why)) return sFail(why);

    std::vector<tsim::ModuleOptions> options(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        std::string error;
        // The module parser insists on an endpoint; USB is the endpoint here.
        std::vector<std::string> args = groups[g];
        args.push_back("--pty");
        if (!tsim::parseModuleOptions(args, &options[g], &error)) return sFail(error);
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::vector<std::unique_ptr<tsim::Device>> devices;
    auto bus = std::make_unique<tsim::UsbBus>();
    for (const tsim::ModuleOptions& o : options) {
        devices.push_back(std::make_unique<tsim::Device>(o.device));
        tsim::Device& d = *devices.back();
        if (o.trace)
            d.setTrace([](const std::string& line) {
                std::fprintf(stderr, "%s\n", line.c_str());
                std::fflush(stderr);
            });
        for (const tsim::StreamSource& s : o.streamSources)
            d.withModule(d.address(), [&](tsim::SimModule& m) { m.addStreamSource(s); });
        std::string error;
        const int slot = bus->add(&d, {}, &error);
        if (slot < 0) {
            std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
            return 1;
        }
        if (command.empty())
            std::printf("usb %08X %s\n", o.device.module.serial, bus->devnode(slot).c_str());
    }

    int status = 0;
    if (command.empty()) {
        std::printf("UMOCKDEV_DIR %s\n", bus->root().c_str());
        std::fflush(stdout);
        for (int signal = 0; signal != SIGINT && signal != SIGTERM;) sigwait(&stop, &signal);
    } else {
        command.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
            execvp(command[0], command.data());
            std::fprintf(stderr, "usb-sim: cannot run %s: %s\n", command[0], std::strerror(errno));
            _exit(127);
        }
        if (child < 0) return sFail(std::string("fork: ") + std::strerror(errno));
        for (;;) {
            int signal = 0;
            sigwait(&stop, &signal);
            if (signal != SIGCHLD) {
                kill(child, signal);  // pass the stop on; its exit ends us
                continue;
            }
            int wstatus = 0;
            const pid_t done = waitpid(child, &wstatus, WNOHANG);
            if (done != child) continue;
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            break;
        }
    }
    bus.reset();
    // What each module runs now, so that a script can see an update land.
    for (const auto& d : devices) {
        const tsim::ModuleStatus st = d->status(d->address());
        std::printf("module %08X version %u.%u.%u build %u\n", st.serial,
                    aVersion_ParseMajor(st.version), aVersion_ParseMinor(st.version),
                    aVersion_ParsePatch(st.version), st.build);
    }
    std::fflush(stdout);
    return status;
}
