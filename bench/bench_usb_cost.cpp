// What a USB exchange costs on the emulated bus, beside the same over
// loopback TCP in one run:
//  - BM_EmulatedRequest: one usbdevfs request without data (the kernel
//    driver query), through umockdev's preload to the bus's handler and
//    back: the unit every transfer pays several times; from one thread and
//    from four at once (four handles of one device, answered by the
//    thread of its node);
//  - BM_EmulatedControlTransfer: one whole transfer (submission,
//    completion, reaping) as a control request for the device status;
//  - BM_EmulatedSubmitAndReap: the requests of one transfer timed one by
//    one (submission, reap, the reap that finds nothing);
//  - BM_RoundTripsUsbAgainstTcp: echo round trips through a link over USB
//    and through a link over TCP, in batches taken in turns so that both see
//    the same load;
//  - BM_UsbLinksAtOnce/N: N USB links echoing at once against one alone,
//    with the bus's share of busy time and the host's reaps per second;
//  - BM_FirmwareUsbAgainstTcp: the loader's firmware bytes per second, one
//    8 KiB block over USB and one over TCP in turns, byte arrays in pooled
//    packets as an update sends them.
// bus_cpu_us_per_*: CPU time of the bus's threads (the thread of each
// device node, where the simulator answers its requests, umockdev's worker
// and the bus's pump) per request,
// transfer or USB round trip: when it nears the wall time, the emulation
// rather than the tool bounds the figure.
// Every figure stops the benchmark with the reason when an exchange fails.
// Run it under the preload (add --benchmark_repetitions=5 for the spread):
//   TMPDIR=/tmp umockdev-wrapper build/default/bench/bench_usb_cost

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "RecordingDisplay.h"
#include "SimDevice.h"
#include "Tessaroid-C.h"
#include "UpdaterConnection.h"
#include "UpdaterEntity.h"
#include "UsbBus.h"
#include "aLink.h"
#include "bench_sim.h"
#include "bench_spread.h"
#include "bench_threads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kEchoSerial = 0x40F5849A;  // the first of kEchoModules
constexpr int kEchoModules = 8;
constexpr uint32_t kLoaderSerial = 0x40F584B0;
constexpr uint32_t kTcpLoaderSerial = 0x40F584B1;
constexpr int kEchoBatch = 50;
constexpr uint32_t kBlockPayload = 8192;
constexpr unsigned kControlTimeoutMs = 1000;

double sSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Modules answering echoes (the first at slot 0) and one whose loader
// runs, on the emulated bus.
struct Bus {
    Bus() {
        if (!tsim::UsbBus::available(&why)) return;
        tsim::DeviceConfig config;
        config.module.heartbeatInterval = 0;
        for (int i = 0; i < kEchoModules; ++i) {
            config.module.serial = kEchoSerial + static_cast<uint32_t>(i);
            echoes.push_back(std::make_unique<tsim::Device>(config));
        }
        config.module.serial = kLoaderSerial;
        loader = std::make_unique<tsim::Device>(config);
        loader->withModule(benchsim::kModule, [](tsim::SimModule& m) {
            m.restart(tsim::SimModule::Restart::Loader, tsim::Clock::now());
        });
        const std::set<std::string> before = benchthreads::Ids();
        bus = std::make_unique<tsim::UsbBus>();
        ok = true;
        for (auto& echo : echoes) ok = ok && bus->add(echo.get(), {}, &why) >= 0;
        ok = ok && bus->add(loader.get(), {}, &why) >= 0;
        threads = benchthreads::Since(before);
    }
    // Requests and reaps the echo modules have been asked so far.
    std::pair<unsigned, unsigned> requests() const {
        unsigned all = 0, reaps = 0;
        for (int i = 0; i < kEchoModules; ++i) {
            const tsim::UsbCounters c = bus->counters(i);
            all += c.requests;
            reaps += c.reaps;
        }
        return {all, reaps};
    }
    std::vector<std::unique_ptr<tsim::Device>> echoes;
    std::unique_ptr<tsim::Device> loader;
    std::unique_ptr<tsim::UsbBus> bus;
    // CPU seconds of what the bus brought: umockdev's worker thread, the
    // bus's own pump and the thread of each device node, where the bus
    // answers the node's requests (the loader's node comes again with each
    // restart).
    double cpu() const {
        std::set<std::string> all = threads;
        for (const std::string& id : benchthreads::Named(tsim::UsbBus::kNodeThreadName))
            all.insert(id);
        return benchthreads::CpuSeconds(all);
    }
    std::set<std::string> threads;
    std::string why;
    bool ok = false;
};

Bus& sBus() {
    static Bus bus;
    return bus;
}

benchsim::TcpSim& sTcpEcho() {
    static benchsim::TcpSim sim(kEchoSerial);
    return sim;
}

benchsim::TcpSim& sTcpLoader() {
    static benchsim::TcpSim sim(kTcpLoaderSerial, true);
    return sim;
}

// A handle of the echo module's device, opened straight through libusb.
struct RawDevice {
    RawDevice() {
        context = Tessaroid_libusb_hold();
        if (!context) return;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count && !handle; ++i) {
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0) continue;
            libusb_device_descriptor desc;
            unsigned char serial[32] = {0};
            if (libusb_get_device_descriptor(list[i], &desc) == 0 &&
                libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, serial,
                                                   sizeof serial - 1) > 0 &&
                std::string(reinterpret_cast<char*>(serial)) == "40F5849A")
                handle = h;
            else
                libusb_close(h);
        }
        if (count >= 0) libusb_free_device_list(list, 1);
    }
    ~RawDevice() {
        if (handle) libusb_close(handle);
        Tessaroid_libusb_release(context);
    }
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

void BM_EmulatedRequest(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    RawDevice raw;
    if (!raw.handle) return state.SkipWithError("the emulated module was not opened");
    const double cpu = sBus().cpu();
    for (auto _ : state) {
        // The bus has no kernel driver to report: 0, never an error.
        if (libusb_kernel_driver_active(raw.handle, 0) < 0) {
            state.SkipWithError("the driver query failed");
            break;
        }
    }
    // The threads run their loops together: one of them counts for all.
    if (state.thread_index() == 0)
        state.counters["bus_cpu_us_per_request"] =
            (sBus().cpu() - cpu) / static_cast<double>(state.iterations() * state.threads()) * 1e6;
}

void BM_EmulatedControlTransfer(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    RawDevice raw;
    if (!raw.handle) return state.SkipWithError("the emulated module was not opened");
    const double cpu = sBus().cpu();
    for (auto _ : state) {
        unsigned char status[2];
        if (libusb_control_transfer(raw.handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                    status, sizeof status, kControlTimeoutMs) != 2) {
            state.SkipWithError("the status request failed");
            break;
        }
    }
    state.counters["bus_cpu_us_per_transfer"] =
        (sBus().cpu() - cpu) / static_cast<double>(state.iterations()) * 1e6;
}

// The requests of one transfer made by hand on the echo module's node, each
// timed: the submission of a status request, the reap that takes it back
// and a reap that finds nothing (as libusb makes after every completion
// it reaps). The bus completes a control request as it is submitted.
void BM_EmulatedSubmitAndReap(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    const int fd = open(sBus().bus->devnode(0).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("the emulated node did not open");
    Clock::duration submitTime{}, reapTime{}, emptyTime{};
    for (auto _ : state) {
        uint8_t buffer[8 + 2] = {LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, 0, 0, 2, 0};
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.endpoint = 0;
        urb.buffer = buffer;
        urb.buffer_length = sizeof buffer;
        Clock::time_point start = Clock::now();
        const int submitted = ioctl(fd, USBDEVFS_SUBMITURB, &urb);
        submitTime += Clock::now() - start;
        void* reaped = nullptr;
        start = Clock::now();
        const int got = submitted == 0 ? ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) : -1;
        reapTime += Clock::now() - start;
        start = Clock::now();
        const int empty = ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped);
        const int emptyErr = errno;
        emptyTime += Clock::now() - start;
        if (submitted != 0 || got != 0 || reaped != &urb || urb.status != 0 || empty == 0 ||
            emptyErr != EAGAIN) {
            state.SkipWithError("the hand-made transfer failed");
            break;
        }
    }
    close(fd);
    const double n = static_cast<double>(state.iterations());
    state.counters["submit_us"] = sSeconds(submitTime) / n * 1e6;
    state.counters["reap_us"] = sSeconds(reapTime) / n * 1e6;
    state.counters["empty_reap_us"] = sSeconds(emptyTime) / n * 1e6;
}

void BM_RoundTripsUsbAgainstTcp(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    if (!sTcpEcho().ok) return state.SkipWithError("the TCP module did not start");
    uint32_t usb = aLink_CreateUSB(kEchoSerial);
    uint32_t tcp = benchsim::ConnectLink(sTcpEcho(), kEchoSerial);
    if (!usb || !tcp) {
        aLink_Destroy(&usb);
        aLink_Destroy(&tcp);
        return state.SkipWithError("no link to a module");
    }
    Clock::duration usbTime{}, tcpTime{};
    double busCpu = 0;
    unsigned requests = 0, reaps = 0;
    uint8_t tag = 0;
    bool ok = true;
    for (auto _ : state) {
        const double cpu = sBus().cpu();
        const auto asked = sBus().requests();
        Clock::time_point start = Clock::now();
        for (int i = 0; ok && i < kEchoBatch; ++i) ok = benchsim::LinkEcho(usb, ++tag);
        usbTime += Clock::now() - start;
        busCpu += sBus().cpu() - cpu;
        requests += sBus().requests().first - asked.first;
        reaps += sBus().requests().second - asked.second;
        start = Clock::now();
        for (int i = 0; ok && i < kEchoBatch; ++i) ok = benchsim::LinkEcho(tcp, ++tag);
        tcpTime += Clock::now() - start;
        if (!ok) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    const double trips = static_cast<double>(state.iterations()) * kEchoBatch;
    state.counters["usb_round_trips_per_s"] = trips / sSeconds(usbTime);
    state.counters["tcp_round_trips_per_s"] = trips / sSeconds(tcpTime);
    state.counters["tcp_over_usb"] = sSeconds(usbTime) / sSeconds(tcpTime);
    state.counters["bus_cpu_us_per_usb_trip"] = busCpu / trips * 1e6;
    state.counters["requests_per_usb_trip"] = requests / trips;
    state.counters["reaps_per_usb_trip"] = reaps / trips;
    aLink_Destroy(&usb);
    aLink_Destroy(&tcp);
}

// N links over USB to N modules at once, each echoing from a thread of
// its own, against one link alone in the same turns: how the exchanges of
// several USB devices share the emulation. The host's reaps all run on the
// one event thread of its libusb context, each a whole emulated request;
// reaps_per_s times the request's wall time alone (BM_EmulatedRequest) is
// at least the share of the time that thread spent reaping.
void BM_UsbLinksAtOnce(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    const int count = static_cast<int>(state.range(0));
    std::vector<uint32_t> links;
    for (int i = 0; i < count; ++i)
        links.push_back(aLink_CreateUSB(kEchoSerial + static_cast<uint32_t>(i)));
    bool ok = true;
    for (uint32_t link : links) ok = ok && link;
    Clock::duration aloneTime{}, togetherTime{};
    double busCpu = 0;
    unsigned reaps = 0;
    std::atomic<bool> lost{false};
    for (auto _ : state) {
        if (!ok) break;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kEchoBatch && !lost; ++i)
            if (!benchsim::LinkEcho(links[0], static_cast<uint8_t>(i))) lost = true;
        aloneTime += Clock::now() - start;
        const double cpu = sBus().cpu();
        const unsigned reaped = sBus().requests().second;
        start = Clock::now();
        std::vector<std::thread> echoing;
        for (uint32_t link : links)
            echoing.emplace_back([link, &lost] {
                for (int i = 0; i < kEchoBatch && !lost; ++i)
                    if (!benchsim::LinkEcho(link, static_cast<uint8_t>(i))) lost = true;
            });
        for (std::thread& t : echoing) t.join();
        togetherTime += Clock::now() - start;
        busCpu += sBus().cpu() - cpu;
        reaps += sBus().requests().second - reaped;
        if (lost) break;
    }
    for (uint32_t& link : links) aLink_Destroy(&link);
    if (!ok) return state.SkipWithError("no link to a module");
    if (lost) return state.SkipWithError("echo lost");
    const double batches = static_cast<double>(state.iterations());
    const double together = sSeconds(togetherTime);
    state.counters["alone_round_trips_per_s"] = batches * kEchoBatch / sSeconds(aloneTime);
    state.counters["together_round_trips_per_s"] = batches * kEchoBatch * count / together;
    state.counters["together_over_alone"] =
        state.counters["together_round_trips_per_s"] / state.counters["alone_round_trips_per_s"];
    state.counters["bus_busy"] = busCpu / together;
    state.counters["reaps_per_s"] = reaps / together;
}

std::vector<uint8_t> sBlock() {
    std::vector<uint8_t> block(4 + kBlockPayload);
    block[0] = 0;
    block[1] = 1;  // address 0x00010000
    uint32_t seed = 11;
    for (size_t i = 4; i < block.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        block[i] = static_cast<uint8_t>(seed >> 16);
    }
    return block;
}

// Binds the loader to the module the link specifier names, byte arrays and pooled
// packets on; null, or why it failed.
const char* sOpenLoader(Module& module, UpdaterEntity& loader, const linkSpec& spec) {
    RecordingDisplay display;
    if (_disableZorvex(module, display) != aErrNone) return "the module could not be set up";
    aErr err = aErrNotFound;
    for (int attempt = 0; attempt < benchsim::kConnectAttempts && err != aErrNone; ++attempt) {
        err = module.connectFromSpec(spec);
        if (err != aErrNone) {
            module.disconnect();
            aTime_MSSleep(benchsim::kConnectRetryMs);
        }
    }
    if (err != aErrNone) return "no link to the loader";
    loader.init(&module, 0, true, false);
    if (loader.CheckUEIDataSupport() != aErrNone) return "the loader takes no byte arrays";
    if (loader.CheckPooledPacketsSupport() != aErrNone) return "no pooled packets";
    return nullptr;
}

aErr sWriteBlock(UpdaterEntity& loader, const std::vector<uint8_t>& block,
                 RecordingDisplay& display) {
    uint16_t blockSize = 0;
    aErr err =
        loader.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, &blockSize);
    if (err == aErrNone)
        err = loader.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize,
                                      display);
    return err;
}

void BM_FirmwareUsbAgainstTcp(benchmark::State& state) {
    if (!sBus().ok) return state.SkipWithError(sBus().why.c_str());
    if (!sTcpLoader().ok) return state.SkipWithError("the TCP module did not start");
    linkSpec usbSpec{};
    usbSpec.type = USB;
    usbSpec.serial_num = kLoaderSerial;
    usbSpec.t.usb.usb_id = kLoaderSerial;
    linkSpec tcpSpec{};
    tcpSpec.type = TCPIP;
    tcpSpec.serial_num = kTcpLoaderSerial;
    tcpSpec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    tcpSpec.t.ip.port = sTcpLoader().port();
    Module usbModule(0, 0), tcpModule(0, 0);
    UpdaterEntity usb, tcp;
    const char* why = sOpenLoader(usbModule, usb, usbSpec);
    if (!why) why = sOpenLoader(tcpModule, tcp, tcpSpec);
    if (why) return state.SkipWithError(why);
    RecordingDisplay display;
    const std::vector<uint8_t> block = sBlock();
    Clock::duration usbTime{}, tcpTime{};
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        aErr err = sWriteBlock(usb, block, display);
        usbTime += Clock::now() - start;
        start = Clock::now();
        if (err == aErrNone) err = sWriteBlock(tcp, block, display);
        tcpTime += Clock::now() - start;
        if (err != aErrNone) {
            state.SkipWithError(aError_GetErrorText(err));
            break;
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * kBlockPayload;
    state.counters["usb_bytes_per_s"] = bytes / sSeconds(usbTime);
    state.counters["tcp_bytes_per_s"] = bytes / sSeconds(tcpTime);
    state.counters["usb_share_of_tcp"] = sSeconds(tcpTime) / sSeconds(usbTime);
    usbModule.disconnect();
    tcpModule.disconnect();
}

}  // namespace

BENCHMARK(BM_EmulatedRequest)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);
BENCHMARK(BM_EmulatedControlTransfer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmulatedSubmitAndReap)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripsUsbAgainstTcp)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_UsbLinksAtOnce)
    ->Arg(1)
    ->Arg(4)
    ->Arg(kEchoModules)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(benchspread::withSpread);
BENCHMARK(BM_FirmwareUsbAgainstTcp)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Apply(benchspread::withSpread);

BENCHMARK_MAIN();
