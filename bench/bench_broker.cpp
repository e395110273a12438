// Echo round trips against the simulated module over loopback TCP: the
// same request/reply exchange on a direct link and through the packet
// server (client link -> server -> the server's direct link -> module),
// in the same run. The ratio of the two rates is the cost of sharing.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <memory>
#include <string>

#include "SimDevice.h"
#include "SimServer.h"
#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kEcho = 23;
constexpr uint32_t kSerial = 0x40F5849A;

struct Sim {
    Sim() {
        tsim::DeviceConfig config;
        config.module.serial = kSerial;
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

bool sEcho(uint32_t link, uint8_t tag) {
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
uint32_t sDirect() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint32_t link =
            aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sSim().server->tcpPort());
        if (link && sEcho(link, 0xFF)) return link;
        aLink_Destroy(&link);
        aTime_MSSleep(20);
    }
    return 0;
}

void sRun(benchmark::State& state, uint32_t link) {
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!sEcho(link, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DirectLinkRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sDirect();
    if (!link) return state.SkipWithError("no link to the simulated module");
    sRun(state, link);
    aLink_Destroy(&link);
}

void BM_BrokerRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t direct = sDirect();
    if (!direct) return state.SkipWithError("no link to the simulated module");
    uint32_t port = 0, iface = 0;
    uint32_t client = aLink_CreateServer(direct, &port, &iface, true);
    if (!client) {
        aLink_Destroy(&direct);
        return state.SkipWithError("the module could not be shared");
    }
    sRun(state, client);
    aLink_Destroy(&client);  // takes the server and the direct link with it
}

}  // namespace

BENCHMARK(BM_DirectLinkRoundTrip)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BrokerRoundTrip)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
