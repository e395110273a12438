// Echo round trips against the simulated module over loopback TCP: through
// the link engine (put, reading and writing threads, filtered await) and
// through a bare socket that writes the request and blocks for the reply,
// which is the limit the transport and the simulator set.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "SimDevice.h"
#include "SimServer.h"
#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kEcho = 23;

struct Sim {
    Sim() {
        tsim::DeviceConfig config;
        config.module.heartbeatInterval = 0;
        device = std::make_unique<tsim::Device>(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        ok = server->start(&error);
    }
    ~Sim() { server->stop(); }
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    bool ok = false;
};

Sim& sSim() {
    static Sim sim;
    return sim;
}

bool sIsReply(const aPacket* p, void* tag) {
    return p->dataSize == 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(tag);
}

// One echo through the link engine; false without a reply.
bool sLinkEcho(uint32_t link, uint8_t tag) {
    const uint8_t data[2] = {kEcho, tag};
    aPacket* request = aPacket_CreateWithData(2, 2, data);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(link, sIsReply, &tag, 1000);
    const bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
}

// The module takes one host at a time and may still be letting the last
// one go: try again briefly until an echo comes back.
uint32_t sConnectLink() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint32_t link = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), sSim().server->tcpPort());
        if (link && sLinkEcho(link, 0xFF)) return link;
        aLink_Destroy(&link);
        aTime_MSSleep(20);
    }
    return 0;
}

bool sSocketEcho(int fd, uint8_t tag) {
    const uint8_t request[4] = {2, 2, kEcho, tag};
    if (write(fd, request, sizeof request) != sizeof request) return false;
    uint8_t reply[4];
    size_t got = 0;
    while (got < sizeof reply) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return reply[0] == 2 && reply[2] == kEcho && reply[3] == tag;
}

int sConnectSocket() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(sSim().server->tcpPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && sSocketEcho(fd, 0xFF))
            return fd;
        close(fd);
        aTime_MSSleep(20);
    }
    return -1;
}

void BM_PlainSocketRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    const int fd = sConnectSocket();
    if (fd < 0) return state.SkipWithError("no connection to the simulated module");
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!sSocketEcho(fd, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    close(fd);
}

void BM_LinkRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sConnectLink();
    if (!link) return state.SkipWithError("no link to the simulated module");
    aLink_EnablePooledPackets(link, state.range(0) != 0);
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!sLinkEcho(link, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aLink_Destroy(&link);
}

}  // namespace

BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkRoundTrip)->Arg(0)->Arg(1)->ArgName("pooled")->UseRealTime();

BENCHMARK_MAIN();
