// Echo round trips against the simulated module over loopback TCP: the
// same request/reply exchange on a direct link and through the packet
// server (client link -> server -> the server's direct link -> module),
// in the same run. The ratio of the two rates is the cost of sharing.

#include <benchmark/benchmark.h>
#include <czmq.h>

#include "aServer_ZeroMQ.h"
#include "bench_sim.h"

namespace {

using namespace benchsim;

constexpr uint32_t kSerial = 0x40F5849A;

TcpSim& sSim() {
    static TcpSim sim(kSerial);
    return sim;
}

uint32_t sDirect() {
    return ConnectLink(sSim(), kSerial);
}

void sRun(benchmark::State& state, uint32_t link) {
    uint8_t tag = 0;
    for (auto _ : state) {
        if (!LinkEcho(link, tag++)) {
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

// The server alone: a bare DEALER socket speaks the wire protocol.
void BM_BrokerRawSocketRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t direct = sDirect();
    if (!direct) return state.SkipWithError("no link to the simulated module");
    uint32_t port = 0, iface = 0;
    uint32_t client = aLink_CreateServer(direct, &port, &iface, true);
    if (!client) {
        aLink_Destroy(&direct);
        return state.SkipWithError("the module could not be shared");
    }
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    zsock_set_rcvtimeo(socket, kReplyTimeoutMs);
    zsock_connect(socket, "tcp://127.0.0.1:%u", static_cast<unsigned>(port));
    void* handle = zsock_resolve(socket);
    uint8_t tag = 0;
    for (auto _ : state) {
        const uint8_t request[4] = {kModule, 2, kEcho, tag++};
        uint8_t reply[32];
        if (zmq_send(handle, request, sizeof request, 0) < 0 ||
            zmq_recv(handle, reply, sizeof reply, 0) != sizeof request) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    zsock_destroy(&socket);
    aLink_Destroy(&client);
}

}  // namespace

BENCHMARK(BM_BrokerRawSocketRoundTrip)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectLinkRoundTrip)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BrokerRoundTrip)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
