// Request/reply round trips against the simulated module over loopback
// TCP: through the link engine (put, reading and writing threads, filtered
// await) and through a bare socket that writes the request and blocks for
// the reply, which is the limit the transport and the simulator set. Two
// exchanges: a 2-byte echo, and the loader's plain DATA step (26 firmware
// bytes out, a 3-byte count back), whose firmware bytes per second are the
// figure an update moves at. BM_LinkShareOfPlainSocket measures the
// link's share of the bare-socket rate directly (its "ratio" counter); run
// it with --benchmark_repetitions=N for the spread.
//
// The pooled path (UEI byte arrays of option 10 through UpdaterEntity)
// needs the update entity and is measured with it, not here.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"
#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kEcho = 23;
constexpr uint8_t kModule = 2;
/* The loader's command and steps (firmware mode takes DATA after PREPARE). */
constexpr uint8_t kUpgrade = 95;
constexpr uint8_t kUpData = 1;
constexpr uint8_t kUpPrepare = 3;
constexpr size_t kChunk = 26;
constexpr uint32_t kTarget = 0x10000000;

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

// Two modules: the interleaved comparisons below keep a link to one and a
// bare socket to the other open at once (a module takes one host).
Sim& sSim(int which = 0) {
    static Sim sims[2];
    return sims[which];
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
uint32_t sConnectLink(int which = 0) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint32_t link = aLink_CreateTCPIP(1, htonl(INADDR_LOOPBACK), sSim(which).server->tcpPort());
        if (link && sLinkEcho(link, 0xFF)) return link;
        aLink_Destroy(&link);
        aTime_MSSleep(20);
    }
    return 0;
}

// Writes one packet and reads one whole packet back (address, length,
// data); false on a time-out or a closed socket.
bool sSocketExchange(int fd, const uint8_t* request, size_t length, uint8_t* reply) {
    if (write(fd, request, length) != static_cast<ssize_t>(length)) return false;
    size_t got = 0, want = 2;
    while (got < want) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, reply + got, want - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        if (got == 2) want = 2 + reply[1];
    }
    return true;
}

bool sSocketEcho(int fd, uint8_t tag) {
    const uint8_t request[4] = {kModule, 2, kEcho, tag};
    uint8_t reply[2 + 255];
    return sSocketExchange(fd, request, sizeof request, reply) && reply[0] == kModule &&
           reply[1] == 2 && reply[2] == kEcho && reply[3] == tag;
}

// The loader's DATA exchange as raw packets: the wire request for a
// chunk, and the accepted count of its reply (-1 for a wrong reply).
std::vector<uint8_t> sDataRequest() {
    std::vector<uint8_t> wire = {kModule, 2 + kChunk, kUpgrade, kUpData};
    for (size_t i = 0; i < kChunk; ++i) wire.push_back(static_cast<uint8_t>(i * 7 + 1));
    return wire;
}
std::vector<uint8_t> sPrepareRequest() {
    return {kModule,
            7,
            kUpgrade,
            kUpPrepare,
            0,
            static_cast<uint8_t>(kTarget >> 24),
            static_cast<uint8_t>(kTarget >> 16),
            static_cast<uint8_t>(kTarget >> 8),
            static_cast<uint8_t>(kTarget)};
}
int sAccepted(const uint8_t* data, size_t size) {
    return size == 3 && data[0] == kUpgrade && data[1] == kUpData ? data[2] : -1;
}
bool sIsDataReply(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == kUpgrade && p->data[1] == kUpData;
}
bool sIsPrepareReply(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == kUpgrade && p->data[1] != kUpData;
}

// One exchange through the link; the reply's data, or empty.
std::vector<uint8_t> sLinkExchange(uint32_t link, const std::vector<uint8_t>& wire,
                                   aPacketFilter match) {
    aPacket* request = aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(link, match, nullptr, 1000);
    if (!reply) return {};
    std::vector<uint8_t> data(reply->data, reply->data + reply->dataSize);
    aPacket_Destroy(&reply);
    return data;
}

int sConnectSocket(int which = 0) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(sSim(which).server->tcpPort());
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
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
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
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    aLink_Destroy(&link);
}

void sFirmwareCounters(benchmark::State& state, double bytes) {
    state.counters["round_trips"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.counters["firmware_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
}

// The limit for the DATA path: the same packets over a bare socket.
void BM_PlainSocketData(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    const int fd = sConnectSocket();
    if (fd < 0) return state.SkipWithError("no connection to the simulated module");
    const std::vector<uint8_t> prepare = sPrepareRequest(), data = sDataRequest();
    uint8_t reply[2 + 255];
    bool ok = sSocketExchange(fd, prepare.data(), prepare.size(), reply);
    double bytes = 0;
    for (auto _ : state) {
        ok = ok && sSocketExchange(fd, data.data(), data.size(), reply);
        const int accepted = ok ? sAccepted(reply + 2, reply[1]) : -1;
        if (accepted < 0) {
            state.SkipWithError("DATA exchange failed");
            break;
        }
        bytes += accepted;
        /* The loader's RAM is full: start over at the target. */
        if (accepted < static_cast<int>(kChunk))
            ok = sSocketExchange(fd, prepare.data(), prepare.size(), reply);
    }
    sFirmwareCounters(state, bytes);
    close(fd);
}

void BM_LinkData(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    uint32_t link = sConnectLink();
    if (!link) return state.SkipWithError("no link to the simulated module");
    const std::vector<uint8_t> prepare = sPrepareRequest(), data = sDataRequest();
    bool ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
    double bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> reply =
            ok ? sLinkExchange(link, data, sIsDataReply) : std::vector<uint8_t>();
        const int accepted = sAccepted(reply.data(), reply.size());
        if (accepted < 0) {
            state.SkipWithError("DATA exchange failed");
            break;
        }
        bytes += accepted;
        if (accepted < static_cast<int>(kChunk))
            ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
    }
    sFirmwareCounters(state, bytes);
    aLink_Destroy(&link);
}

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 100;

// The link's share of the bare-socket rate, measured in alternating
// batches so that both see the same load on the machine: every iteration
// runs kBatch exchanges each way, in turns, the link to one module and a
// bare socket to the other. Arg 0: echo through both. Arg 1: the loader's
// DATA step through both, reported as firmware bytes per second through
// the link against (bare-socket round trips per second x 26 bytes).
void BM_LinkShareOfPlainSocket(benchmark::State& state) {
    const bool data = state.range(0) != 0;
    if (!sSim(0).ok || !sSim(1).ok) return state.SkipWithError("simulated modules did not start");
    uint32_t link = sConnectLink(0);
    const int fd = sConnectSocket(1);
    if (!link || fd < 0) {
        if (fd >= 0) close(fd);
        aLink_Destroy(&link);
        return state.SkipWithError("no connection to the simulated modules");
    }
    const std::vector<uint8_t> prepare = sPrepareRequest(), request = sDataRequest();
    uint8_t reply[2 + 255];
    bool ok = !data || (sSocketExchange(fd, prepare.data(), prepare.size(), reply) &&
                        !sLinkExchange(link, prepare, sIsPrepareReply).empty());
    auto plainBatch = [&] {
        for (int i = 0; ok && i < kBatch; ++i) {
            if (!data) {
                ok = sSocketEcho(fd, static_cast<uint8_t>(i));
                continue;
            }
            ok = sSocketExchange(fd, request.data(), request.size(), reply);
            const int accepted = ok ? sAccepted(reply + 2, reply[1]) : -1;
            ok = accepted >= 0;
            if (ok && accepted < static_cast<int>(kChunk))
                ok = sSocketExchange(fd, prepare.data(), prepare.size(), reply);
        }
    };
    double linkBytes = 0;
    auto linkBatch = [&] {
        for (int i = 0; ok && i < kBatch; ++i) {
            if (!data) {
                ok = sLinkEcho(link, static_cast<uint8_t>(i));
                continue;
            }
            const std::vector<uint8_t> r = sLinkExchange(link, request, sIsDataReply);
            const int accepted = sAccepted(r.data(), r.size());
            ok = accepted >= 0;
            linkBytes += accepted;
            if (ok && accepted < static_cast<int>(kChunk))
                ok = !sLinkExchange(link, prepare, sIsPrepareReply).empty();
        }
    };
    Clock::duration plainTime{}, linkTime{};
    bool plainFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool plain = (turn == 0) == plainFirst;
            const Clock::time_point start = Clock::now();
            if (plain)
                plainBatch();
            else
                linkBatch();
            (plain ? plainTime : linkTime) += Clock::now() - start;
        }
        plainFirst = !plainFirst;
        if (!ok) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    const double exchanges = static_cast<double>(state.iterations()) * kBatch;
    const double plainRate = exchanges / std::chrono::duration<double>(plainTime).count();
    const double linkRate = exchanges / std::chrono::duration<double>(linkTime).count();
    state.counters["plain_round_trips_per_s"] = plainRate;
    state.counters["link_round_trips_per_s"] = linkRate;
    if (data) {
        const double linkBytesRate = linkBytes / std::chrono::duration<double>(linkTime).count();
        state.counters["link_firmware_bytes_per_s"] = linkBytesRate;
        state.counters["limit_bytes_per_s"] = plainRate * kChunk;
        state.counters["ratio"] = linkBytesRate / (plainRate * kChunk);
    } else {
        state.counters["ratio"] = linkRate / plainRate;
    }
    close(fd);
    aLink_Destroy(&link);
}

double sMin(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double sMax(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkRoundTrip)->Arg(0)->Arg(1)->ArgName("pooled")->UseRealTime();
BENCHMARK(BM_PlainSocketData)->UseRealTime();
BENCHMARK(BM_LinkData)->UseRealTime();
BENCHMARK(BM_LinkShareOfPlainSocket)
    ->ArgName("data")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->ComputeStatistics("min", sMin)
    ->ComputeStatistics("max", sMax);

BENCHMARK_MAIN();
