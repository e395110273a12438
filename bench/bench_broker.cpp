// The cost of sharing a module through the packet server, against the
// simulated module over loopback TCP, all in one run:
//   - echo round trips on a direct link and through the server with the
//     same client code (client link -> server -> the server's direct link
//     -> module); the ratio of the two rates is the cost of sharing, which
//     BM_BrokerShareOfDirect measures in alternating batches (its "ratio"
//     counter; run with --benchmark_repetitions=N for the spread);
//   - the server alone, through a bare socket that speaks the wire protocol
//     over TCP (what an independent client pays);
//   - a client link of another process (the server runs in tessaroid-share
//     serve) next to a direct link, in alternating batches
//     (BM_OtherProcessShareOfDirect): through the server's local door, over
//     TCP through the network client stream, and, as the limit of the TCP
//     path, a bare ZeroMQ ping-pong with another process; with the context
//     switches each echo costs in all the processes taking part;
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "bench_sim.h"
#include "bench_spread.h"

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

// A child process started from argv whose first line on standard output
// says it is ready; stopped with SIGTERM.
class Child {
   public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        from_ = fdopen(out[0], "r");
        char line[128] = "";
        if (pid_ > 0 && from_ && fgets(line, sizeof line, from_)) line_ = line;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_) fclose(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    const std::string& line() const { return line_; }

   private:
    pid_t pid_ = -1;
    FILE* from_ = nullptr;
    std::string line_;
};

std::string sHex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// tessaroid-share serve sharing the simulated module; ready once it prints
// where the broker listens ("broker 127.0.0.1:PORT").
class ServeProcess : public Child {
   public:
    explicit ServeProcess(int which)
        : Child({TESSAROID_SHARE_BIN, "serve", "--tcp",
                 "127.0.0.1:" + std::to_string(sSim(which).port()), "--serial",
                 sHex(kSerials[which])}) {}
    bool ready() const { return line().compare(0, 7, "broker ") == 0; }
    uint32_t port() const {
        const size_t colon = line().rfind(':');
        return ready() && colon != std::string::npos
                   ? static_cast<uint32_t>(strtoul(line().c_str() + colon + 1, nullptr, 10))
                   : 0;
    }
};

constexpr const char* kZeroMQEcho = "--zeromq-echo";

// The other end of the bare ZeroMQ ping-pong (this program run with
// kZeroMQEcho): a ROUTER on loopback TCP that sends every message back to
// its sender; prints its port, then echoes until it is stopped.
int sZeroMQEcho() {
    void* context = zmq_ctx_new();
    void* router = zmq_socket(context, ZMQ_ROUTER);
    char endpoint[64] = "";
    size_t size = sizeof endpoint;
    if (zmq_bind(router, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
        return 1;
    printf("echo %s\n", endpoint);
    fflush(stdout);
    for (;;) {
        uint8_t identity[256], data[256];
        const int identitySize = zmq_recv(router, identity, sizeof identity, 0);
        const int dataSize = zmq_recv(router, data, sizeof data, 0);
        if (identitySize < 0 || dataSize < 0) return 1;
        zmq_send(router, identity, static_cast<size_t>(identitySize), ZMQ_SNDMORE);
        zmq_send(router, data, static_cast<size_t>(dataSize), 0);
    }
}

std::string sSelf() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A link through the network client stream (ZeroMQ over TCP) even where
// the server has a local door; 0 when none could be made.
uint32_t sNetworkClient(uint32_t port) {
    aStream* stream = nullptr;
    if (aStream_CreateNetworkClient(htonl(INADDR_LOOPBACK), port, &stream) != aErrNone) return 0;
    const uint32_t link = aLink_Create(stream);
    if (!link) aStream_Destroy(&stream);
    return link;
}

// One echo that waits until the link's first reply has come: a client
// stream connects in the background.
bool sFirstEcho(uint32_t link) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt)
        if (link && LinkEcho(link, 0xFE)) return true;
    return false;
}

// In turns, kBatch echoes each way (the order rotates every iteration):
// a direct link to one module; a client link of this process to the other
// module shared by another process, through the server's local door and
// over TCP; and a bare ZeroMQ ping-pong with another process. Every way
// pays for the simulated module's wake-ups but the last.
void BM_OtherProcessShareOfDirect(benchmark::State& state) {
    constexpr int kBatch = 20;
    enum Way { kDirect, kLocal, kTcp, kZeroMQ, kWays };
    static const char* const kNames[kWays] = {"direct", "local", "tcp", "zeromq"};
    if (!sSim(0).ok || !sSim(1).ok) return state.SkipWithError("simulated modules did not start");
    // The module may still be letting the last host go.
    std::unique_ptr<ServeProcess> serve;
    for (int attempt = 0; attempt < kConnectAttempts && !(serve && serve->ready()); ++attempt) {
        if (serve) aTime_MSSleep(kConnectRetryMs);
        serve = std::make_unique<ServeProcess>(0);
    }
    Child echo({sSelf(), kZeroMQEcho});
    if (!serve->port() || echo.line().compare(0, 5, "echo ") != 0)
        return state.SkipWithError("the server or the echo process did not start");
    const uint32_t port = serve->port();
    uint32_t links[3] = {sDirect(1), aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0),
                         sNetworkClient(port)};
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    zsock_set_rcvtimeo(socket, kReplyTimeoutMs);
    std::string endpoint = echo.line().substr(5);
    endpoint.erase(endpoint.find_last_not_of("\n") + 1);
    const bool connected = zsock_connect(socket, "%s", endpoint.c_str()) == 0;
    void* handle = zsock_resolve(socket);
    const auto echoOnce = [&](int way, uint8_t tag) {
        if (way != kZeroMQ) return LinkEcho(links[way], tag);
        const uint8_t request[4] = {kModule, 2, kEcho, tag};
        uint8_t reply[32];
        return zmq_send(handle, request, sizeof request, 0) >= 0 &&
               zmq_recv(handle, reply, sizeof reply, 0) == sizeof request;
    };
    bool ok = connected && sFirstEcho(links[kDirect]) && sFirstEcho(links[kLocal]) &&
              sFirstEcho(links[kTcp]) && echoOnce(kZeroMQ, 0);
    const std::string pids[3] = {"self", std::to_string(serve->pid()), std::to_string(echo.pid())};
    const auto switches = [&pids] {
        long total = 0;
        for (const std::string& pid : pids) total += ContextSwitches(pid);
        return total;
    };
    Clock::duration time[kWays]{};
    long switched[kWays]{};
    // Every echo's time as well: on a loaded machine a few preempted echoes
    // move the mean, not the median.
    std::vector<double> each[kWays];
    int first = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < kWays && ok; ++turn) {
            const int way = (first + turn) % kWays;
            const long before = switches();
            const Clock::time_point start = Clock::now();
            Clock::time_point last = start;
            for (int i = 0; ok && i < kBatch; ++i) {
                ok = echoOnce(way, static_cast<uint8_t>(i));
                const Clock::time_point now = Clock::now();
                each[way].push_back(std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            }
            time[way] += last - start;
            switched[way] += switches() - before;
        }
        first = (first + 1) % kWays;
        if (!ok) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    zsock_destroy(&socket);
    for (uint32_t& link : links) aLink_Destroy(&link);
    const double echoes = static_cast<double>(state.iterations()) * kBatch;
    double us[kWays], median[kWays];
    for (int way = 0; way < kWays; ++way) {
        us[way] = std::chrono::duration<double, std::micro>(time[way]).count() / echoes;
        median[way] = sMedian(each[way]);
        state.counters[std::string(kNames[way]) + "_us"] = us[way];
        state.counters[std::string(kNames[way]) + "_median_us"] = median[way];
        state.counters[std::string(kNames[way]) + "_switches"] = double(switched[way]) / echoes;
    }
    state.counters["ratio"] = us[kDirect] / us[kLocal];
    state.counters["median_ratio"] = median[kDirect] / median[kLocal];
    state.counters["tcp_ratio"] = us[kDirect] / us[kTcp];
    state.counters["zeromq_ratio"] = us[kDirect] / us[kZeroMQ];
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
        ServeProcess serve(0);
        const double before = sCpuMs(serve.pid());
        if (serve.ready()) std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const double after = sCpuMs(serve.pid());
        if (!serve.ready() || before < 0 || after < 0)
            return state.SkipWithError("server did not start");
        state.SetIterationTime(kIdleSeconds);
        state.counters["cpu_ms_per_10s"] = after - before;
    }
}

}  // namespace

BENCHMARK(BM_DirectLinkRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrokerShareOfDirect)->UseRealTime()->MinTime(2.0)->Apply(benchspread::withSpread);
BENCHMARK(BM_BrokerRawSocketRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OtherProcessShareOfDirect)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_BrokerClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BrokerNetworkClients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ClientLinkStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectLinkStop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSharedModuleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], kZeroMQEcho) == 0) return sZeroMQEcho();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
