// What the benchmarks against the simulated module over loopback TCP share:
// the module with its server, echo exchanges through a link, and a bare
// socket that writes one packet and blocks for the reply (the limit the
// transport and the simulator set).
#ifndef TESSAROID_BENCH_SIM_H
#define TESSAROID_BENCH_SIM_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"
#include "aLink.h"
#include "aTime.h"

namespace benchsim {

constexpr uint8_t kModule = 2;
constexpr uint8_t kEcho = 23;
/* A module takes one host at a time and may still be letting the last one
 * go: connections are tried this often, this far apart. */
constexpr int kConnectAttempts = 20;
constexpr uint32_t kConnectRetryMs = 20;
constexpr int kReplyTimeoutMs = 1000;

// One simulated module served over loopback TCP, without heartbeats (they
// would only add noise to the figures); with loaderRunning, its loader is
// running and takes firmware pieces.
struct TcpSim {
    explicit TcpSim(uint32_t serial, bool loaderRunning = false) {
        tsim::DeviceConfig config;
        config.module.serial = serial;
        config.module.heartbeatInterval = 0;
        device = std::make_unique<tsim::Device>(config);
        if (loaderRunning) {
            device->withModule(kModule, [](tsim::SimModule& m) {
                m.restart(tsim::SimModule::Restart::Loader, tsim::Clock::now());
            });
        }
        tsim::ServerConfig sc;
        sc.tcp = true;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        ok = server->start(&error);
    }
    ~TcpSim() { server->stop(); }
    TcpSim(const TcpSim&) = delete;
    TcpSim& operator=(const TcpSim&) = delete;
    uint16_t port() const { return server->tcpPort(); }

    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    bool ok = false;
};

inline bool IsEchoReply(const aPacket* p, void* tag) {
    return p->dataSize == 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(tag);
}

// One echo through the link; false without a reply.
inline bool LinkEcho(uint32_t link, uint8_t tag) {
    const uint8_t data[2] = {kEcho, tag};
    aPacket* request = aPacket_CreateWithData(kModule, 2, data);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(link, IsEchoReply, &tag, kReplyTimeoutMs);
    const bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
}

// A direct TCP link that has answered an echo; 0 when none could be made.
inline uint32_t ConnectLink(const TcpSim& sim, uint32_t serial) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        uint32_t link = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), sim.port());
        if (link && LinkEcho(link, 0xFF)) return link;
        aLink_Destroy(&link);
        aTime_MSSleep(kConnectRetryMs);
    }
    return 0;
}

// Writes one packet and reads one whole packet back (address, length,
// data) into reply, which holds 2 + 255 bytes; false on a time-out or a
// closed socket.
inline bool SocketExchange(int fd, const uint8_t* request, size_t length, uint8_t* reply) {
    if (write(fd, request, length) != static_cast<ssize_t>(length)) return false;
    size_t got = 0, want = 2;
    while (got < want) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kReplyTimeoutMs) <= 0) return false;
        const ssize_t n = read(fd, reply + got, want - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        if (got == 2) want = 2 + reply[1];
    }
    return true;
}

// An echo of dataSize data bytes (command, tag, zeros) over a bare socket;
// true when the same bytes come back.
inline bool SocketEcho(int fd, uint8_t tag, uint8_t dataSize = 2) {
    std::vector<uint8_t> request(2 + dataSize, 0);
    request[0] = kModule;
    request[1] = dataSize;
    request[2] = kEcho;
    request[3] = tag;
    uint8_t reply[2 + 255];
    return SocketExchange(fd, request.data(), request.size(), reply) &&
           std::equal(request.begin(), request.end(), reply);
}

// A bare socket to the module (no delay on small writes) that has answered
// an echo; -1 when none could be made.
inline int ConnectSocket(const TcpSim& sim) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(sim.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SocketEcho(fd, 0xFF))
            return fd;
        close(fd);
        aTime_MSSleep(kConnectRetryMs);
    }
    return -1;
}

// Context switches of every thread of a process so far (this one's: the
// simulated module's threads included), voluntary and not: taken before
// and after a run of exchanges, the switches each one costs.
inline long ContextSwitches(const std::string& process = "self") {
    long total = 0;
    const std::string tasksPath = "/proc/" + process + "/task/";
    DIR* tasks = opendir(tasksPath.c_str());
    if (!tasks) return -1;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(tasksPath + e->d_name + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total += value;
            }
        }
    }
    closedir(tasks);
    return total;
}

}  // namespace benchsim

#endif
