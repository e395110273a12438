// tessaroid-share: one process shares a module through a packet server,
// others use it as clients at the same time.
//
//   tessaroid-share serve --tcp HOST:PORT --serial HEX    (or --usb HEX)
//       opens the module directly, shares it and prints "broker HOST:PORT";
//       serves until SIGINT or SIGTERM.
//   tessaroid-share client (--broker HOST:PORT | --find SERIAL) [--tag N]
//                          [--count N] [--interval-ms N] [--stream] [--tcp]
//       sends echo requests tagged with N and prints each reply; with
//       --stream, also subscribes to the module's stream values and counts
//       them; with --tcp, reaches the server over TCP even where its local
//       door could be used. --find looks for the server sharing that module by discovery
//       on this machine. Exit 0 when every request got its own reply, in
//       order.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "aLink.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"

namespace {

constexpr uint8_t kModule = 2;
constexpr uint8_t kEcho = 23;

void sUsage() {
    fprintf(
        stderr,
        "usage: tessaroid-share serve (--tcp HOST:PORT | --usb SERIAL) [--serial SERIAL]\n"
        "       tessaroid-share client (--broker HOST:PORT | --find SERIAL) [--tag N] [--count N]\n"
        "                              [--interval-ms N] [--stream] [--tcp]\n");
}

bool sHostPort(const std::string& text, uint32_t* address, uint32_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    char* end = nullptr;
    const unsigned long p = strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end || p == 0 || p > 65535) return false;
    *address = a.s_addr;
    *port = static_cast<uint32_t>(p);
    return true;
}

int sServe(int argc, char** argv) {
    uint32_t address = 0, port = 0, serial = 0;
    bool usb = false;
    for (int i = 0; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--tcp" && sHostPort(value, &address, &port)) continue;
        if (opt == "--usb" || opt == "--serial") {
            serial = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 16));
            usb = usb || opt == "--usb";
            continue;
        }
        sUsage();
        return 2;
    }
    if (!serial || (!usb && !port)) {
        sUsage();
        return 2;
    }
    // Signals are taken by this thread only: every thread the library
    // starts from here on inherits the blocked mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    uint32_t direct = usb ? aLink_CreateUSB(serial) : aLink_CreateTCPIP(serial, address, port);
    if (!direct) {
        fprintf(stderr, "cannot open module %08X\n", serial);
        return 1;
    }
    uint32_t brokerPort = 0, brokerAddress = 0;
    uint32_t shared = aLink_CreateServer(direct, &brokerPort, &brokerAddress, true);
    if (!shared) {
        fprintf(stderr, "cannot share module %08X\n", serial);
        aLink_Destroy(&direct);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = "";
    in_addr a;
    a.s_addr = brokerAddress;
    inet_ntop(AF_INET, &a, text, sizeof text);
    printf("broker %s:%u\n", text, brokerPort);
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    aLink_Destroy(&shared);
    printf("stopped\n");
    return 0;
}

bool sSend(uint32_t link, const uint8_t* data, uint8_t length) {
    aPacket* p = aPacket_CreateWithData(kModule, length, data);
    const aErr err = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return err == aErrNone;
}

// A client link through the network client stream (ZeroMQ over TCP).
uint32_t sNetworkClient(uint32_t address, uint32_t port) {
    aStream* stream = nullptr;
    if (aStream_CreateNetworkClient(address, port, &stream) != aErrNone) return 0;
    const uint32_t link = aLink_Create(stream);
    if (!link) aStream_Destroy(&stream);
    return link;
}

int sClient(int argc, char** argv) {
    uint32_t address = 0, port = 0, find = 0;
    long tag = 1, count = 10, interval = 100;
    bool stream = false, tcp = false;
    for (int i = 0; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--stream" || opt == "--tcp") {
            (opt == "--tcp" ? tcp : stream) = true;
            continue;
        }
        if (i + 1 >= argc) {
            sUsage();
            return 2;
        }
        const char* value = argv[++i];
        if (opt == "--broker" && sHostPort(value, &address, &port)) continue;
        if (opt == "--find")
            find = static_cast<uint32_t>(strtoul(value, nullptr, 16));
        else if (opt == "--tag")
            tag = strtol(value, nullptr, 0);
        else if (opt == "--count")
            count = strtol(value, nullptr, 0);
        else if (opt == "--interval-ms")
            interval = strtol(value, nullptr, 0);
        else {
            sUsage();
            return 2;
        }
    }
    if (find) {
        linkSpec* spec = aDiscovery_FindModule(ZORVEX, find, 0);
        if (!spec) {
            fprintf(stderr, "no server shares module %08X\n", find);
            return 1;
        }
        address = spec->t.ip.ip_address;
        port = spec->t.ip.port;
        printf("found %08X at port %u\n", find, port);
        aLinkSpec_Destroy(&spec);
    }
    if (!port || tag < 0 || tag > 255 || count < 0 || interval < 0) {
        sUsage();
        return 2;
    }
    uint32_t link = tcp ? sNetworkClient(address, port) : aLink_CreateClient(address, port, 0);
    if (!link) {
        fprintf(stderr, "cannot reach the broker\n");
        return 1;
    }
    if (stream) {
        const uint8_t enable[7] = {0x5D, 0x81, 0x20, kModule, 3, 4, 0};  // system option 4
        sSend(link, enable, sizeof enable);
    }
    long good = 0, values = 0;
    for (long i = 0; i < count; ++i) {
        const uint8_t request[3] = {kEcho, static_cast<uint8_t>(tag), static_cast<uint8_t>(i)};
        const auto sent = std::chrono::steady_clock::now();
        sSend(link, request, sizeof request);
        bool answered = false;
        // Every packet that arrives is either a stream value or this
        // request's own reply; anything else belongs to someone else.
        while (aPacket* p = aLink_AwaitPacket(link, 3000)) {
            const bool own = p->dataSize == 3 && memcmp(p->data, request, 3) == 0;
            if (aUEI_isStreamPacket(p)) {
                ++values;
            } else if (own) {
                answered = true;
            } else if (!(p->dataSize == 3 && p->data[0] == 0x5D)) {
                printf("tag %ld #%ld: foreign packet %02X %02X\n", tag, i, p->dataSize,
                       p->dataSize ? p->data[0] : 0);
            }
            aPacket_Destroy(&p);
            if (answered) break;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        if (answered) {
            ++good;
            printf("tag %ld #%ld: reply in %.2f ms\n", tag, i, ms);
        } else {
            printf("tag %ld #%ld: no reply\n", tag, i);
        }
        fflush(stdout);
        if (interval) aTime_MSSleep(static_cast<uint32_t>(interval));
    }
    if (stream) printf("tag %ld: %ld stream values\n", tag, values);
    printf("tag %ld: %ld of %ld replies\n", tag, good, count);
    aLink_Destroy(&link);
    return good == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "serve") == 0) return sServe(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "client") == 0) return sClient(argc - 2, argv + 2);
    sUsage();
    return 2;
}
