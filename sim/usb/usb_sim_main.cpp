// usb-sim: simulated modules on an emulated USB bus, for the unchanged
// product code. Must itself run under umockdev's preload:
//
//   umockdev-wrapper usb-sim [--control SOCKET] [MODULE OPTIONS]
//       [--and MODULE OPTIONS]... [-- COMMAND [ARGS...]]
//   usb-sim --send SOCKET LINE...
//
// With a command, the command runs against the bus (it inherits the preload
// and UMOCKDEV_DIR) and usb-sim exits with its status. Without one, usb-sim
// prints one "usb SERIAL DEVNODE" line per module and "UMOCKDEV_DIR PATH",
// then serves until SIGINT or SIGTERM. On the way out it prints one
// "module SERIAL version X.Y.Z build N" line per module.
//
// --control serves a Unix socket at SOCKET that plugs modules and i.MX
// boards in and out while the command runs (lines of BusControl.h); with it
// and no module options the bus starts empty. --send sends one such line
// and prints the reply (exit 0 for "ok ...", 1 otherwise).
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BusControl.h"
#include "ControlSocket.h"
#include "SimOptions.h"
#include "UsbBus.h"

namespace {

const char* kUsage =
    "usage: umockdev-wrapper usb-sim [--control SOCKET] [MODULE OPTIONS] [--and MODULE "
    "OPTIONS]...\n"
    "           [-- COMMAND [ARGS...]]\n"
    "       usb-sim --send SOCKET LINE...\n"
    "  MODULE OPTIONS: those of 'tessaroid-sim module' (see tessaroid-sim module --help) except\n"
    "  the endpoints; each --and starts another module. The device has vendor 24FF, the\n"
    "  module's model code as product ID and its serial number as \"%08X\".\n"
    "  Restarts (loader LOAD, REBOOT, reset) take the device off the bus and back.\n"
    "  --control SOCKET: a Unix socket taking one command a line while usb-sim runs:\n"
    "    add MODULE OPTIONS                        plug in a new module\n"
    "    add-imx [--model N] [--chip-id W0,W1,W2,W3]  plug in a blank i.MX board (boot ROM\n"
    "                                              on USB HID, live loader on the bus)\n"
    "    remove SERIAL                             unplug a module\n"
    "    plug SERIAL                               plug a removed module back in\n"
    "  Each is answered with one line: \"ok ...\" or \"error MESSAGE\". Without module\n"
    "  options the bus then starts empty. --send SOCKET LINE... sends one command.\n";

int sFail(const std::string& message) {
    std::fprintf(stderr, "usb-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && !std::strcmp(argv[1], "--send")) {
        std::string line;
        for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
        std::string reply;
        const bool sent = tsim::ControlSocket::send(argv[2], line, &reply);
        std::fprintf(sent ? stdout : stderr, "%s%s\n", sent ? "" : "usb-sim: ", reply.c_str());
        return sent && reply.compare(0, 3, "ok ") == 0 ? 0 : 1;
    }
    std::vector<std::vector<std::string>> groups(1);
    std::vector<char*> command;
    std::string controlPath;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--control") && i + 1 < argc)
            controlPath = argv[++i];
        else if (!std::strcmp(argv[i], "--and"))
            groups.emplace_back();
        else
            groups.back().push_back(argv[i]);
    }
    std::string why;
    if (!tsim::UsbBus::available(&why)) return sFail(why);
    if (!controlPath.empty() && groups.size() == 1 && groups[0].empty()) groups.clear();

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

    tsim::BusControl bus(std::make_unique<tsim::UsbBus>());
    for (const tsim::ModuleOptions& o : options) {
        const std::string reply = bus.addModule(o);
        if (reply.compare(0, 3, "ok ") != 0) {
            std::fprintf(stderr, "usb-sim: %s\n", reply.c_str() + 6);
            return 1;
        }
        if (command.empty()) std::printf("%s\n", reply.c_str() + 3);
    }
    std::unique_ptr<tsim::ControlSocket> control;
    if (!controlPath.empty()) {
        control = std::make_unique<tsim::ControlSocket>(
            controlPath, [&bus](const std::string& line) { return bus.command(line); });
        std::string error;
        if (!control->start(&error)) return sFail(error);
    }

    int status = 0;
    if (command.empty()) {
        std::printf("UMOCKDEV_DIR %s\n", bus.bus().root().c_str());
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
    control.reset();
    bus.finish();
    // What each module runs now, so that a script can see an update land.
    bus.report(stdout);
    std::fflush(stdout);
    return status;
}
