// bootrom-sim: serves a simulated boot ROM on a pseudo-terminal.
//
//   bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]
//   bootrom-sim imx --pty [--banner TEXT] [--live-loader [LOADER OPTIONS]] [-- COMMAND [ARG...]]
//   bootrom-sim imx --hid [--live-loader [LOADER OPTIONS]] [-- COMMAND [ARG...]]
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
// with LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=<dir>).
//
// --live-loader (under umockdev-wrapper too) makes every jump start the
// chip's live loader on an emulated USB bus: a module with serial number
// DEADDEAD that tells the chip's identifier words (system option 39), takes
// firmware through the loader protocol and after REBOOT is the device the
// firmware names; a reset without new firmware puts the chip back into its
// ROM. LOADER OPTIONS: --chip-id W0,W1,W2,W3 (hex words), --model N. On the
// way out it prints "module <serial> version X.Y.Z build N" for the board.
//
// With a COMMAND, it runs COMMAND (which inherits the preload, UMOCKDEV_DIR
// and BOOTROM_SIM_PTY=<pty path>) and ends with its exit status.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
#include "ImxLiveLoader.h"
#include "UsbBus.h"
#include "aVersion.h"
#endif

namespace {

int _usage() {
    fprintf(stderr,
            "usage: bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]\n"
            "       bootrom-sim imx --pty [--banner TEXT] [--live-loader [--chip-id "
            "W0,W1,W2,W3] [--model N]] [-- COMMAND [ARG...]]\n"
            "       bootrom-sim imx --hid [--live-loader [--chip-id W0,W1,W2,W3] [--model N]] "
            "[-- COMMAND [ARG...]]\n");
    return 2;
}

void _reportImx(const bootromsim::ImxSdpRom& imx) {
    for (const auto& w : imx.writes()) printf("write 0x%08X %u\n", w.address, w.size);
    if (const auto at = imx.jumpedTo()) printf("jump 0x%08X\n", *at);
    fflush(stdout);
}

bool _parseChipId(const std::string& text, std::array<uint32_t, 4>& words) {
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t end = text.find(',', at);
        if ((end == std::string::npos) != (i == 3)) return false;
        const std::string part = text.substr(at, end == std::string::npos ? end : end - at);
        char* stop = nullptr;
        const unsigned long v = strtoul(part.c_str(), &stop, 16);
        if (part.empty() || *stop != '\0' || v > 0xFFFFFFFFul) return false;
        words[i] = static_cast<uint32_t>(v);
        at = end + 1;
    }
    return true;
}

// Runs the command (when there is one) and returns its exit status, or
// waits for a stop signal and returns 0. The stop signals are blocked.
int _serve(char** command, const sigset_t& stopSignals) {
    if (!command || !command[0]) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
        execvp(command[0], command);
        fprintf(stderr, "bootrom-sim: cannot run %s\n", command[0]);
        _exit(127);
    }
    int wstatus = 0;
    if (child < 0 || waitpid(child, &wstatus, 0) != child) return 1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

struct ImxOptions {
    bool hid = false;
    bool liveLoader = false;
    bootromsim::LiveLoaderConfig loader;
    char** command = nullptr;
};

bool _underPreload() {
    const char* preload = getenv("LD_PRELOAD");
    if (preload && strstr(preload, "libumockdev-preload")) return true;
    fprintf(stderr,
            "bootrom-sim: --hid and --live-loader need umockdev's preload; run it under "
            "umockdev-wrapper\n");
    return false;
}

// Serves the i.MX ROM over emulated USB HID or a pty, with its live loader
// on an emulated USB bus when asked; runs the command (if any) meanwhile.
int _serveImx(bootromsim::ImxSdpRom& imx, const ImxOptions& options, const sigset_t& stopSignals) {
#ifdef BOOTROM_SIM_HID
    if ((options.hid || options.liveLoader) && !_underPreload()) return 1;
    std::unique_ptr<tsim::UsbBus> bus;
    UMockdevTestbed* testbed = nullptr;
    if (options.liveLoader) {
        bus = std::make_unique<tsim::UsbBus>();
        testbed = bus->testbed();
    } else if (options.hid) {
        testbed = umockdev_testbed_new();
    }
    int status = 0;
    const tsim::Device* board = nullptr;
    {
        std::unique_ptr<bootromsim::ImxLiveLoader> live;
        if (bus)
            live = std::make_unique<bootromsim::ImxLiveLoader>(*bus, &imx, imx.config().identifier,
                                                               options.loader);
        std::unique_ptr<bootromsim::HidRomTestbed> device;
        std::unique_ptr<bootromsim::PtyServer> server;
        if (options.hid) {
            device = std::make_unique<bootromsim::HidRomTestbed>(testbed, imx);
            if (!device->start()) {
                fprintf(stderr, "bootrom-sim: %s\n", device->error().c_str());
                return 1;
            }
            printf("hidraw %s\n", device->devnode().c_str());
        } else {
            server = std::make_unique<bootromsim::PtyServer>(bootromsim::PtyServer::Handler(
                [&](const uint8_t* d, size_t n) { return imx.receiveSerial(d, n); }));
            if (!server->start()) {
                fprintf(stderr, "bootrom-sim: %s\n", server->error().c_str());
                return 1;
            }
            printf("pty %s\n", server->slavePath().c_str());
            setenv("BOOTROM_SIM_PTY", server->slavePath().c_str(), 1);
        }
        if (testbed) {
            gchar* root = umockdev_testbed_get_root_dir(testbed);
            printf("umockdev-dir %s\n", root);
            g_free(root);
        }
        fflush(stdout);
        status = _serve(options.command, stopSignals);
        if (device) device->stop();
        if (server) server->stop();
        if (live) {
            if (!live->error().empty()) fprintf(stderr, "bootrom-sim: %s\n", live->error().c_str());
            board = live->device();
            if (board) {
                const tsim::ModuleStatus st = board->status(board->address());
                printf("module %08X version %u.%u.%u build %u\n", st.serial,
                       aVersion_ParseMajor(st.version), aVersion_ParseMinor(st.version),
                       aVersion_ParsePatch(st.version), st.build);
            }
        }
    }
    bus.reset();
    if (!options.liveLoader && testbed) g_object_unref(testbed);
    _reportImx(imx);
    return status;
#else
    if (options.hid || options.liveLoader) {
        fprintf(stderr,
                "bootrom-sim: built without umockdev, --hid and --live-loader are not "
                "available\n");
        return 1;
    }
    bootromsim::PtyServer server(bootromsim::PtyServer::Handler(
        [&](const uint8_t* d, size_t n) { return imx.receiveSerial(d, n); }));
    if (!server.start()) {
        fprintf(stderr, "bootrom-sim: %s\n", server.error().c_str());
        return 1;
    }
    printf("pty %s\n", server.slavePath().c_str());
    fflush(stdout);
    setenv("BOOTROM_SIM_PTY", server.slavePath().c_str(), 1);
    const int status = _serve(options.command, stopSignals);
    server.stop();
    _reportImx(imx);
    return status;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return _usage();
    const std::string kind = argv[1];
    bool pty = false;
    ImxOptions imxOptions;
    std::array<uint32_t, 4> chipId = bootromsim::ImxSdpConfig().identifier;
    std::string flashIn, flashOut, banner;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool imx = kind == "imx";
        if (a == "--pty")
            pty = true;
        else if (a == "--hid" && imx)
            imxOptions.hid = true;
        else if (a == "--" && imx) {
            imxOptions.command = argv + i + 1;
            break;
        } else if (a == "--flash-in" && i + 1 < argc && kind == "lpc")
            flashIn = argv[++i];
        else if (a == "--flash-out" && i + 1 < argc && kind == "lpc")
            flashOut = argv[++i];
        else if (a == "--banner" && i + 1 < argc && imx)
            banner = argv[++i];
        else if (a == "--live-loader" && imx)
            imxOptions.liveLoader = true;
        else if (a == "--chip-id" && i + 1 < argc && imx) {
            if (!_parseChipId(argv[++i], chipId)) return _usage();
        } else if (a == "--model" && i + 1 < argc && imx) {
            const int model = atoi(argv[++i]);
            if (model < 1 || model > 255) return _usage();
            imxOptions.loader.model = static_cast<uint8_t>(model);
        } else
            return _usage();
    }
    if (pty == imxOptions.hid || (kind != "lpc" && kind != "imx")) return _usage();

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (kind == "imx") {
        bootromsim::ImxSdpConfig imxConfig;
        imxConfig.startBanner = banner;
        imxConfig.identifier = chipId;
        bootromsim::ImxSdpRom imx(imxConfig);
        return _serveImx(imx, imxOptions, stopSignals);
    }

    bootromsim::LpcIspRom lpc;
    if (!flashIn.empty()) {
        std::ifstream in(flashIn, std::ios::binary);
        if (!in) {
            fprintf(stderr, "bootrom-sim: cannot read %s\n", flashIn.c_str());
            return 1;
        }
        lpc.setFlash(0, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    bootromsim::PtyServer server(bootromsim::PtyServer::RateHandler(
        [&](const uint8_t* d, size_t n, uint32_t rate) { return lpc.receive(d, n, rate); }));
    if (!server.start()) {
        fprintf(stderr, "bootrom-sim: %s\n", server.error().c_str());
        return 1;
    }
    printf("pty %s\n", server.slavePath().c_str());
    fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();

    if (!flashOut.empty()) {
        const std::vector<uint8_t> flash = lpc.flash();
        std::ofstream out(flashOut, std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
        if (!out) {
            fprintf(stderr, "bootrom-sim: cannot write %s\n", flashOut.c_str());
            return 1;
        }
    }
    return 0;
}
