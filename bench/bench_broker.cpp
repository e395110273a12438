// The cost of sharing a module through the packet server, against the
// simulated module over loopback TCP, all in one run:
//   - echo round trips on a direct link and through the server with the
//     same client code (client link -> server -> the server's direct link
//     -> module); the ratio of the two rates is the cost of sharing, which
//     BM_BrokerShareOfDirect measures in alternating batches (its "ratio"
//     counter; run with --benchmark_repetitions=N for the spread);
//   - the server alone, through a bare socket that speaks the wire protocol
//     over TCP (what a client in another process pays);
//   - the total rate of 1, 4 and 16 client links sending at once (clients of
//     the server's own process, through its door), and of 1, 4 and 16 bare
//     sockets over TCP (the path of clients in other processes);
//   - how long a client link and a direct TCP link take to stop;
//   - the processor time of an idle process (tessaroid-share serve) that
//     holds a shared module for 10 s.

#include <benchmark/benchmark.h>
#include <czmq.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aServer_ZeroMQ.h"
#include "bench_sim.h"

namespace {

using namespace benchsim;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kIdleSeconds = 10;

// Two modules: the alternating comparison keeps one shared and a direct
// link to the other (a module takes one host, and a shared serial number
// is not linked to directly).
constexpr uint32_t kSerials[2] = {kSerial, kSerial + 1};

TcpSim& sSim(int which = 0) {
    static TcpSim sims[2] = {TcpSim(kSerials[0]), TcpSim(kSerials[1])};
    return sims[which];
}

uint32_t sDirect(int which = 0) {
    return ConnectLink(sSim(which), kSerials[which]);
}

// The module shared through a server for the length of one benchmark.
class Shared {
   public:
    Shared() {
        uint32_t direct = sDirect();
        if (!direct) return;
        client_ = aLink_CreateServer(direct, &port_, &iface_, true);
        if (!client_) aLink_Destroy(&direct);
    }
    ~Shared() {
        if (client_) aLink_Destroy(&client_);  // takes the server and the direct link with it
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    uint32_t client() const { return client_; }
    uint32_t another() const { return aLink_CreateClient(iface_, port_, 0); }
    uint32_t port() const { return port_; }

   private:
    uint32_t client_ = 0;
    uint32_t port_ = 0;
    uint32_t iface_ = 0;
};

void sRoundTrips(benchmark::State& state, int64_t count) {
    state.counters["round_trips"] = benchmark::Counter(double(count), benchmark::Counter::kIsRate);
}

// Round trips, and how many took longer than 5 ms (a lost wake-up would
// show there as a sleeper's time-out).
void sRun(benchmark::State& state, uint32_t link) {
    uint8_t tag = 0;
    int64_t slow = 0, slowest = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!LinkEcho(link, tag++)) {
            state.SkipWithError("echo lost");
            break;
        }
        const auto spent = Clock::now() - start;
        if (spent > std::chrono::milliseconds(5)) ++slow;
        slowest = std::max<int64_t>(
            slowest, std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
    }
    sRoundTrips(state, state.iterations());
    state.counters["over_5ms"] = double(slow);
    state.counters["slowest_us"] = double(slowest);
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
    Shared shared;
    if (!shared.client()) return state.SkipWithError("the module could not be shared");
    sRun(state, shared.client());
}

double sMedian(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Both ways in turns, kBatch echoes each (which goes first changes every
// iteration), so that both see the same load on the machine: the direct
// link to one module, the shared other module through the server.
void BM_BrokerShareOfDirect(benchmark::State& state) {
    constexpr int kBatch = 20;
    if (!sSim(0).ok || !sSim(1).ok) return state.SkipWithError("simulated modules did not start");
    Shared shared;
    uint32_t direct = sDirect(1);
    if (!shared.client() || !direct) {
        aLink_Destroy(&direct);
        return state.SkipWithError("no links to the simulated modules");
    }
    Clock::duration directTime{}, brokerTime{};
    // Every echo's time as well: on a loaded machine a few preempted echoes
    // move the mean, not the median.
    std::vector<double> directEach, brokerEach;
    bool directFirst = true, ok = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2 && ok; ++turn) {
            const bool onDirect = (turn == 0) == directFirst;
            const uint32_t link = onDirect ? direct : shared.client();
            std::vector<double>& each = onDirect ? directEach : brokerEach;
            const Clock::time_point start = Clock::now();
            Clock::time_point last = start;
            for (int i = 0; ok && i < kBatch; ++i) {
                ok = LinkEcho(link, static_cast<uint8_t>(i));
                const Clock::time_point now = Clock::now();
                each.push_back(std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            }
            (onDirect ? directTime : brokerTime) += last - start;
        }
        directFirst = !directFirst;
        if (!ok) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    aLink_Destroy(&direct);
    const double echoes = static_cast<double>(state.iterations()) * kBatch;
    const double directUs = std::chrono::duration<double, std::micro>(directTime).count() / echoes;
    const double brokerUs = std::chrono::duration<double, std::micro>(brokerTime).count() / echoes;
    const double directMedian = sMedian(directEach), brokerMedian = sMedian(brokerEach);
    state.counters["direct_us"] = directUs;
    state.counters["broker_us"] = brokerUs;
    state.counters["ratio"] = directUs / brokerUs;
    state.counters["direct_median_us"] = directMedian;
    state.counters["broker_median_us"] = brokerMedian;
    state.counters["median_ratio"] = directMedian / brokerMedian;
}

// The server alone: a bare DEALER socket speaks the wire protocol over TCP.
void BM_BrokerRawSocketRoundTrip(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    Shared shared;
    if (!shared.client()) return state.SkipWithError("the module could not be shared");
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    zsock_set_rcvtimeo(socket, kReplyTimeoutMs);
    zsock_connect(socket, "tcp://127.0.0.1:%u", static_cast<unsigned>(shared.port()));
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
    sRoundTrips(state, state.iterations());
    zsock_destroy(&socket);
}

// Each of `count` threads echoes as fast as it can for the length of one
// iteration (echo(i, tag): one round trip of thread i); the rate is the
// total.
template <typename Echo>
void sEchoAtOnce(benchmark::State& state, size_t count, Echo echo) {
    int64_t total = 0;
    bool lost = false;
    for (auto _ : state) {
        std::atomic<int64_t> done{0};
        std::atomic<bool> failed{false};
        const auto end = Clock::now() + std::chrono::milliseconds(500);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < count; ++i) {
            threads.emplace_back([i, end, &echo, &done, &failed] {
                uint8_t tag = 0;
                while (Clock::now() < end && !failed) {
                    if (!echo(i, tag++)) failed = true;
                    ++done;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        total += done;
        lost = lost || failed;
    }
    if (lost) return state.SkipWithError("echo lost or out of order");
    sRoundTrips(state, total);
}

// state.range(0) client links (of the server's own process) at once.
void BM_BrokerClients(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    Shared shared;
    if (!shared.client()) return state.SkipWithError("the module could not be shared");
    std::vector<uint32_t> links = {shared.client()};
    while (int64_t(links.size()) < state.range(0)) links.push_back(shared.another());
    sEchoAtOnce(state, links.size(),
                [&links](size_t i, uint8_t tag) { return LinkEcho(links[i], tag); });
    for (size_t i = 1; i < links.size(); ++i) aLink_Destroy(&links[i]);
}

// The same over the network path other processes take: state.range(0)
// bare sockets speaking the wire protocol over TCP.
void BM_BrokerNetworkClients(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    Shared shared;
    if (!shared.client()) return state.SkipWithError("the module could not be shared");
    std::vector<zsock_t*> sockets;
    for (int64_t i = 0; i < state.range(0); ++i) {
        zsock_t* socket = zsock_new(ZMQ_DEALER);
        zsock_set_rcvtimeo(socket, kReplyTimeoutMs);
        zsock_connect(socket, "tcp://127.0.0.1:%u", static_cast<unsigned>(shared.port()));
        sockets.push_back(socket);
    }
    sEchoAtOnce(state, sockets.size(), [&sockets](size_t i, uint8_t tag) {
        void* handle = zsock_resolve(sockets[i]);
        const uint8_t request[4] = {kModule, 2, kEcho, tag};
        uint8_t reply[32];
        // Each socket must get its own echo back, in order.
        return zmq_send(handle, request, sizeof request, 0) >= 0 &&
               zmq_recv(handle, reply, sizeof reply, 0) == sizeof request &&
               memcmp(reply, request, sizeof request) == 0;
    });
    for (zsock_t*& socket : sockets) zsock_destroy(&socket);
}

// From aLink_Destroy to its return, for a client link that has been idle
// long enough for its reading thread to sleep.
void BM_ClientLinkStop(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    Shared shared;
    if (!shared.client()) return state.SkipWithError("the module could not be shared");
    for (auto _ : state) {
        uint32_t link = shared.another();
        if (!link || !LinkEcho(link, 1)) {
            state.SkipWithError("no client link");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        aLink_Destroy(&link);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The same for a direct TCP link, whose reading thread sleeps on the
// socket until the stop wakes it.
void BM_DirectLinkStop(benchmark::State& state) {
    if (!sSim(1).ok) return state.SkipWithError("simulated module did not start");
    for (auto _ : state) {
        uint32_t link = sDirect(1);
        if (!link) {
            state.SkipWithError("no link to the simulated module");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        aLink_Destroy(&link);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Time on the processor (ms) of every thread of a process, from the
// scheduler's own nanosecond account (/proc/PID/task/TID/schedstat).
double sCpuMs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (!tasks) return -1;
    double total = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        char stat[512];
        snprintf(stat, sizeof stat, "%s/%s/schedstat", path, task->d_name);
        FILE* f = fopen(stat, "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) total += double(ns) / 1e6;
        fclose(f);
    }
    closedir(tasks);
    return total;
}

// tessaroid-share serve holds the module shared (direct link, server and
// its client link) and does nothing else; its processor time over 10 s.
void BM_IdleSharedModuleCpu(benchmark::State& state) {
    if (!sSim().ok) return state.SkipWithError("simulated module did not start");
    for (auto _ : state) {
        const std::string tcp = "127.0.0.1:" + std::to_string(sSim().port());
        std::string serial = "40F5849A";
        std::vector<char*> argv = {const_cast<char*>(TESSAROID_SHARE_BIN),
                                   const_cast<char*>("serve"),
                                   const_cast<char*>("--tcp"),
                                   const_cast<char*>(tcp.c_str()),
                                   const_cast<char*>("--serial"),
                                   serial.data(),
                                   nullptr};
        int out[2];
        if (pipe(out) != 0) return state.SkipWithError("no pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // Ready once it prints where the broker listens.
        char line[128] = "";
        FILE* from = fdopen(out[0], "r");
        const bool ready = fgets(line, sizeof line, from) && strncmp(line, "broker ", 7) == 0;
        const double before = sCpuMs(pid);
        if (ready) std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const double after = sCpuMs(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fclose(from);
        if (!ready || before < 0 || after < 0) return state.SkipWithError("server did not start");
        state.SetIterationTime(kIdleSeconds);
        state.counters["cpu_ms_per_10s"] = after - before;
    }
}

}  // namespace

BENCHMARK(BM_DirectLinkRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerShareOfDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerRawSocketRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BrokerNetworkClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ClientLinkStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectLinkStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSharedModuleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
