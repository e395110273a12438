// bootrom-sim: serves a simulated boot ROM on a pseudo-terminal.
//
//   bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]
//   bootrom-sim imx --pty [--banner TEXT]
//
// Prints "pty <path>" once the port is ready and serves until SIGINT or
// SIGTERM. On the way out the LPC ROM writes its flash to --flash-out; the
// i.MX ROM (whose started image writes TEXT to the port, as a loader's
// banner would) prints one "write <address> <size>" line per completed image
// write and "jump <address>" when it was told to start an image.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ImxSdpRom.h"
#include "LpcIspRom.h"
#include "PtyServer.h"

namespace {

int _usage() {
    fprintf(stderr,
            "usage: bootrom-sim lpc --pty [--flash-in FILE] [--flash-out FILE]\n"
            "       bootrom-sim imx --pty [--banner TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return _usage();
    const std::string kind = argv[1];
    bool pty = false;
    std::string flashIn, flashOut, banner;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pty")
            pty = true;
        else if (a == "--flash-in" && i + 1 < argc && kind == "lpc")
            flashIn = argv[++i];
        else if (a == "--flash-out" && i + 1 < argc && kind == "lpc")
            flashOut = argv[++i];
        else if (a == "--banner" && i + 1 < argc && kind == "imx")
            banner = argv[++i];
        else
            return _usage();
    }
    if (!pty || (kind != "lpc" && kind != "imx")) return _usage();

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
    if (!flashIn.empty()) {
        std::ifstream in(flashIn, std::ios::binary);
        if (!in) {
            fprintf(stderr, "bootrom-sim: cannot read %s\n", flashIn.c_str());
            return 1;
        }
        lpc.setFlash(0, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    bootromsim::PtyServer server(kind == "lpc"
                                     ? bootromsim::PtyServer::Handler([&](const uint8_t* d, size_t n) {
                                           return lpc.receive(d, n);
                                       })
                                     : bootromsim::PtyServer::Handler([&](const uint8_t* d, size_t n) {
                                           return imx.receiveSerial(d, n);
                                       }));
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
        out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        if (!out) {
            fprintf(stderr, "bootrom-sim: cannot write %s\n", flashOut.c_str());
            return 1;
        }
    }
    if (kind == "imx") {
        for (const auto& w : imx.writes()) printf("write 0x%08X %u\n", w.address, w.size);
        if (const auto at = imx.jumpedTo()) printf("jump 0x%08X\n", *at);
    }
    return 0;
}
