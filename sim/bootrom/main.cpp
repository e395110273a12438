// bootrom-sim: serves a simulated boot ROM on a pseudo-terminal.
//
//   bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]
//   bootrom-sim imx --pty [--banner TEXT]
//   bootrom-sim imx --hid [-- COMMAND [ARG...]]
//
// Prints "pty <path>" once the port is ready and serves until SIGINT or
// SIGTERM. The LPC ROM only understands the line rate it was synchronised
// at (or switched to with its "B" command). On the way out the LPC ROM writes its flash to
// --flash-out; the i.MX ROM (whose started image writes TEXT to the port, as a loader's banner
// would) prints one "write <address> <size>" line per completed image write and "jump <address>"
// when it was told to start an image.
//
// --hid presents the i.MX ROM as the USB HID device 1FC9:0130 in a umockdev
// testbed instead; it must run under umockdev-wrapper. It prints
// "hidraw <node>" and "umockdev-dir <dir>" (for a program started by hand
// with LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=<dir>), then
// runs COMMAND, which finds the device, and ends with COMMAND's exit status;
// without a COMMAND it serves until SIGINT or SIGTERM.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ImxSdpRom.h"
#include "LpcIspRom.h"
#include "PtyServer.h"
#ifdef BOOTROM_SIM_HID
#include <umockdev.h>

#include "HidRomTestbed.h"
#endif

namespace {

int _usage() {
    fprintf(stderr,
            "usage: bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]\n"
            "       bootrom-sim imx --pty [--banner TEXT]\n"
            "       bootrom-sim imx --hid [-- COMMAND [ARG...]]\n");
    return 2;
}

void _reportImx(const bootromsim::ImxSdpRom& imx) {
    for (const auto& w : imx.writes()) printf("write 0x%08X %u\n", w.address, w.size);
    if (const auto at = imx.jumpedTo()) printf("jump 0x%08X\n", *at);
    fflush(stdout);
}

// Serves the i.MX ROM over emulated USB HID; runs the command (if any)
// while it does. The stop signals are blocked on entry.
int _serveHid(bootromsim::ImxSdpRom& imx, char** command, const sigset_t& stopSignals) {
#ifdef BOOTROM_SIM_HID
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) {
        fprintf(stderr,
                "bootrom-sim: --hid needs umockdev's preload; run it under umockdev-wrapper\n");
        return 1;
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    int status = 0;
    {
        bootromsim::HidRomTestbed device(testbed, imx);
        if (!device.start()) {
            fprintf(stderr, "bootrom-sim: %s\n", device.error().c_str());
            g_object_unref(testbed);
            return 1;
        }
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        printf("hidraw %s\numockdev-dir %s\n", device.devnode().c_str(), root);
        fflush(stdout);
        g_free(root);
        if (command && command[0]) {
            // The command inherits the preload and UMOCKDEV_DIR.
            const pid_t child = fork();
            if (child == 0) {
                sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
                execvp(command[0], command);
                fprintf(stderr, "bootrom-sim: cannot run %s\n", command[0]);
                _exit(127);
            }
            int wstatus = 0;
            if (child < 0 || waitpid(child, &wstatus, 0) != child) {
                status = 1;
            } else {
                status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            }
        } else {
            int signal = 0;
            sigwait(&stopSignals, &signal);
        }
        device.stop();
    }
    g_object_unref(testbed);
    _reportImx(imx);
    return status;
#else
    (void)imx;
    (void)command;
    (void)stopSignals;
    fprintf(stderr, "bootrom-sim: built without umockdev, --hid is not available\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return _usage();
    const std::string kind = argv[1];
    bool pty = false;
    bool hid = false;
    char** command = nullptr;
    std::string flashIn, flashOut, banner;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pty")
            pty = true;
        else if (a == "--hid" && kind == "imx")
            hid = true;
        else if (a == "--" && hid) {
            command = argv + i + 1;
            break;
        } else if (a == "--flash-in" && i + 1 < argc && kind == "lpc")
            flashIn = argv[++i];
        else if (a == "--flash-out" && i + 1 < argc && kind == "lpc")
            flashOut = argv[++i];
        else if (a == "--banner" && i + 1 < argc && kind == "imx")
            banner = argv[++i];
        else
            return _usage();
    }
    if (pty == hid || (kind != "lpc" && kind != "imx")) return _usage();

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    bootromsim::LpcIspRom lpc;
    bootromsim::ImxSdpConfig imxConfig;
    imxConfig.startBanner = banner;
    bootromsim::ImxSdpRom imx(imxConfig);
    if (hid) return _serveHid(imx, command, stopSignals);
    if (!flashIn.empty()) {
        std::ifstream in(flashIn, std::ios::binary);
        if (!in) {
            fprintf(stderr, "bootrom-sim: cannot read %s\n", flashIn.c_str());
            return 1;
        }
        lpc.setFlash(0, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    bootromsim::PtyServer server(
        kind == "lpc"
            ? bootromsim::PtyServer::RateHandler([&](const uint8_t* d, size_t n, uint32_t rate) {
                  return lpc.receive(d, n, rate);
              })
            : bootromsim::PtyServer::RateHandler(
                  [&](const uint8_t* d, size_t n, uint32_t) { return imx.receiveSerial(d, n); }));
    if (!server.start()) {
        fprintf(stderr, "bootrom-sim: %s\n", server.error().c_str());
        return 1;
    }
    printf("pty %s\n", server.slavePath().c_str());
    fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();

    if (kind == "lpc" && !flashOut.empty()) {
        const std::vector<uint8_t> flash = lpc.flash();
        std::ofstream out(flashOut, std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
        if (!out) {
            fprintf(stderr, "bootrom-sim: cannot write %s\n", flashOut.c_str());
            return 1;
        }
    }
    if (kind == "imx") _reportImx(imx);
    return 0;
}
