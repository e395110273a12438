// Firmware update (-U) against the simulated module reached over TCP/IP,
// directly and behind a router, with and without injected faults.
//
// The module is found by TCP/IP discovery, which multicasts, so the cases
// run only inside a private network namespace with a veth pair of its own:
// the test UpdateNamespace.Run re-executes this program there with the
// filter given in UPDATE_INNER_FILTER.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "Log.h"
#include "Module.h"
#include "SimFaults.h"
#include "SimServer.h"
#include "UpdaterConnection.h"
#include "UpdaterEntity.h"
#include "log_capture.h"
#include "netns_support.h"
#include "server_test_support.h"
#include "update_sim.h"

using namespace updatetest;
using testing_support::TempDir;

namespace {

// The shell command in sNetworkUp spells out this same address, so the two must change together.
// The simulator listens and announces on it, and the relay binds to it as well.
constexpr const char* kAddress = "10.77.0.1";

// Read by sInNamespace and handed to netns::InnerRun in UpdateNamespace.Run, so the program
// started again inside the namespace recognises itself by the same name.
constexpr const char* kInsideEnv = "UPDATE_IN_NETNS";

bool sInNamespace() {
    return netns::inside(kInsideEnv);
}

// lo for the sockets, and one veth end with an address, through which the
// discovery request leaves and loops back to the simulator.
bool sNetworkUp() {
    // A function-local static runs the command once per process, and later tests reuse its status.
    // Running it again would fail, because v0 would already exist. The commands are joined by &&,
    // so the first one that fails leaves a non-zero status and SetUp stops the test there.
    static const int status = std::system(
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev v0 && "
        "ip link set v0 up && ip link set v1 up");
    return status == 0;
}

// Turns fault specs into the simulator's form, keeping their order. It checks with EXPECT rather
// than ASSERT because an ASSERT can't be used in a function that returns a value: a spec that
// doesn't parse marks the test as failed, and the loop goes on.
std::vector<tsim::Fault> sFaults(const std::vector<std::string>& specs) {
    std::vector<tsim::Fault> faults;
    for (const std::string& spec : specs) {
        tsim::Fault f;
        std::string error;
        EXPECT_TRUE(tsim::parseFault(spec, &f, &error)) << spec << ": " << error;
        faults.push_back(f);
    }
    return faults;
}

// A TCP relay in front of the module: it takes every connection at once,
// the device restarting or not, connects onward when the module listens
// again, and closes the host's side when the module's side closes.
class TcpRelay {
   public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for
    // port(). If a step fails, the constructor returns with port_ still 0 and no accept thread, so
    // a caller must check that port() is not 0 before using the relay.
    TcpRelay() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = sAddress(0);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 8) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters: the accept thread is joined before the relay threads, so nothing can be
    // added to pipes_ while it is walked. Each loop sees stop_ within about one 20 ms poll. Relay
    // threads never take mutex_, so joining them while holding it can't deadlock. The listening
    // socket is closed last, when no thread polls it any more.
    ~TcpRelay() {
        stop_ = true;
        if (accepter_.joinable()) accepter_.join();
        std::lock_guard<std::mutex> hold(mutex_);
        for (std::thread& t : pipes_) t.join();
        close(listen_);
    }
    uint16_t port() const { return port_; }
    // Called after the relay is already accepting, because the simulator needs the relay's port to
    // announce before its own port is known. Until then onward_ is 0, connecting there fails, and
    // connectOnward keeps trying. It is atomic because relay threads read it while the test sets
    // it.
    void connectTo(uint16_t onward) { onward_ = onward; }
    // Counts connections taken from the host, including those for which no onward connection was
    // ever made.
    unsigned connections() const { return connections_; }

   private:
    // Takes the port in host byte order and converts it, so callers pass plain numbers; 0 asks
    // bind for a free port.
    static sockaddr_in sAddress(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, kAddress, &addr.sin_addr);
        return addr;
    }
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_; a blocking accept would keep
            // the destructor waiting in its join.
            if (poll(&p, 1, 20) <= 0) continue;
            const int host = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (host < 0) continue;
            ++connections_;
            std::lock_guard<std::mutex> hold(mutex_);
            // Each connection gets its own thread, so one that is still waiting for the module
            // doesn't hold up the next accept. The threads stay in pipes_ until the destructor
            // joins them, even when their relay has long ended.
            pipes_.emplace_back([this, host] { relay(host); });
        }
    }
    // Connects onward until the module takes it or the host gives up.
    int connectOnward(int host) {
        // An upper bound on the wait, well above the 1.5 s restart that the relay test configures.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd h{host, POLLIN, 0};
            // A zero timeout makes this a look, not a wait. Readable can mean either data or an
            // end of stream, and the peek tells them apart: 0 or less means the host has gone and
            // the attempt ends, while a waiting byte stays in the socket for relay() to forward
            // once the module answers.
            if (poll(&h, 1, 0) > 0) {
                char peek = 0;
                if (recv(host, &peek, 1, MSG_PEEK) <= 0) return -1;
            }
            // A fresh socket for each attempt, since POSIX leaves the state of a socket
            // unspecified after a failed connect.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in addr = sAddress(onward_);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void relay(int host) {
        // With -1 the forwarding loop is skipped and only the host's side is closed, so the host
        // sees its connection end instead of hanging.
        const int module = connectOnward(host);
        pollfd p[2] = {{host, POLLIN, 0}, {module, POLLIN, 0}};
        while (module >= 0 && !stop_) {
            if (poll(p, 2, 20) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                // Tests for any event, not just POLLIN: a hangup or an error must also reach recv,
                // whose result of 0 or less then marks the connection as closed.
                if (!p[i].revents) continue;
                char buf[4096];
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                // The other end is p[1 - i]: bytes read from the host (0) go to the module (1),
                // and the reverse. MSG_NOSIGNAL turns a write to a closed peer into an error
                // return; without it SIGPIPE would end the whole test program. A short send counts
                // as a closure too, since the rest of the buffer is not sent again.
                if (n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    closed = true;
            }
            if (closed) break;
        }
        if (module >= 0) close(module);
        close(host);
    }

    // This, stop_ and connections_ are shared between the test's thread and the relay's threads
    // without a lock, hence atomic; mutex_ guards only pipes_.
    std::atomic<uint16_t> onward_{0};
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> connections_{0};
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
};

// Fixture for an update against a simulated device on the namespace's own network. SetUp fills
// config with defaults, a test may then change it, and start() builds the device and server from
// it, so changes made after start() come too late for that device. The server works on the device
// by reference; it is declared after it and is therefore destroyed first.
class UpdateTcp : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!sInNamespace()) GTEST_SKIP() << "runs inside the namespace of UpdateNamespace.Run";
        ASSERT_TRUE(sNetworkUp());
        config.module.serial = kSerial;
        config.module.model = kModel;
        config.module.heartbeatInterval = 0;
        config.restartDelay = tsim::Millis(50);
        store = storeDir(dir);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then no server exists.
        if (server) server->stop();
    }
    // May be called again for a new device, but the old server has to be stopped first, because
    // the device it refers to is replaced before the server is. The relay test passes the relay's
    // port as announcedPort, so that the host discovers the relay in place of the module's own
    // port.
    void start(const std::vector<std::string>& faults = {}, uint16_t announcedPort = 0) {
        config.faults = sFaults(faults);
        device = std::make_unique<tsim::Device>(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = kAddress;
        sc.announce = true;
        sc.announceInterface = kAddress;
        sc.announcedPort = announcedPort;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }

    TempDir dir;
    std::string store;
    tsim::DeviceConfig config;
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
};

}  // namespace

// The outer half of the arrangement. It skips itself inside the namespace, so a filter that
// matches it too can't start a further nested run. Without a filter there is nothing to run, and
// it skips as well.
TEST(UpdateNamespace, Run) {
    if (sInNamespace()) GTEST_SKIP() << "already inside the namespace";
    const char* filter = std::getenv("UPDATE_INNER_FILTER");
    if (!filter) GTEST_SKIP() << "no UPDATE_INNER_FILTER given";
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    run.filter = filter;
    // Ten minutes for the whole inner run, that is for all the tests the filter selects together.
    run.timeoutMs = 600000;
    netns::runInside(run);
}

TEST_F(UpdateTcp, WritesTheFirmwareAndRecordsTheTransfer) {
    // Generic and device-specific images, over byte arrays with pooled
    // packets and over plain data packets.
    const struct {
        bool generic;
        bool uei;
    } cases[] = {{true, true}, {false, false}};
    // One device serves both cases, so the second update runs on a module that has already
    // restarted into the firmware of the first.
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.generic ? "generic" : "specific") +
                     (c.uei ? ", uei" : ", plain"));
        const std::string path =
            writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(c.generic)));
        UpdateRun run;
        // The second case writes the build the first one left.
        UpdatePolicy reinstall;
        reinstall.reinstall = true;
        update(run, store, kSerial, path, 0, 0, false, c.uei, 0, kNoServer, reinstall);
        ASSERT_TRUE(run.ok) << joined(run.display.errors);
        EXPECT_TRUE(run.display.errors.empty());
        expectFlashHolds(*device, 2, path, kSerial);
        expectNewIdentity(*device, 2);
        KeyValueStore s = settings(store, kSerial);
        // A file given by its path is recorded with that full path; a build taken from the store
        // is recorded by its bare file name, as the next test checks.
        EXPECT_STREQ(s.GetString("LATEST_TRANSFER", ""), path.c_str());
        EXPECT_EQ(strlen(s.GetString("LAST_TRANSFER_DATE", "")), 24u);
        EXPECT_TRUE(said(run.display.info, "Update time: "));
    }
    // The counter covers the device's whole life, both cases included, so it shows that byte
    // arrays were used at least once, not in which case.
    EXPECT_GT(device->requests(tsim::Step::UeiData), 0u) << "the byte-array path was used";
}

TEST_F(UpdateTcp, StoreBuildIsRecordedByItsFileName) {
    start();
    // The image is made outside the store, so the only copy the update can find there is the one
    // that WriteFile puts in as 5678.bird.
    TempDir scratch;
    const std::string made = writeBird(scratch, "x.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdaterStore s(store);
    UpdaterStoreItem entry = s.AddDevice(kSerial);
    const std::string text = testing_support::readFile(made);
    ASSERT_EQ(
        entry.WriteFile("5678.bird", reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        aErrNone);
    entry.settings.Add("LATEST_DOWNLOAD", "5678.bird");
    entry.settings.Save();

    UpdateRun run;
    // An empty path makes the update choose the file itself, here the stored build that
    // LATEST_DOWNLOAD names.
    update(run, store, kSerial, "");
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    EXPECT_TRUE(said(run.display.info, "Updating with the newest stored build 5678"));
    expectFlashHolds(*device, 2, made, kSerial);
    EXPECT_STREQ(settings(store, kSerial).GetString("LATEST_TRANSFER", ""), "5678.bird");
}

TEST_F(UpdateTcp, NewestBuildOfTheServerIsWrittenWhenTheStoreHoldsIt) {
    start();
    // The server offers 5678 as its newest build; the store holds it, and
    // nothing is recorded in the device's settings.
    server_testing::ServedTree served({{5600, "2.14.0"}});
    const birdwriter::Bytes newest = birdwriter::MakeFirmware(recipe(true)).File();
    const std::string text(newest.begin(), newest.end());
    // The same bytes go to the server and to the store, so the flash can be checked against the
    // served copy although the update writes the stored one.
    testing_support::writeFile(served.BirdPath(kNewBuild), text);
    server_testing::LocalServer local(served.path());
    UpdaterStore s(store);
    UpdaterStoreItem entry = s.AddDevice(kSerial);
    ASSERT_EQ(entry.WriteFile("5678.bird", newest.data(), newest.size()), aErrNone);

    UpdateRun run;
    update(run, store, kSerial, "", 0, 0, false, true, 0, local.url());
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    // The notice must stay away here, since the server's newest build is already in the store; it
    // is expected below, once 5700 exists on the server alone.
    EXPECT_FALSE(said(run.display.info, "New firmware is available"));
    expectFlashHolds(*device, 2, served.BirdPath(kNewBuild), kSerial);
    EXPECT_STREQ(settings(store, kSerial)["LATEST_TRANSFER"], "5678.bird");

    // A newer build that only the server has: the newest stored build is
    // written again, after saying so.
    served.Add({{5700, "2.16.0"}}, kSerial);
    UpdateRun again;
    update(again, store, kSerial, "", 0, 0, false, true, 0, local.url());
    ASSERT_TRUE(again.ok) << joined(again.display.errors);
    EXPECT_TRUE(said(again.display.info, "New firmware is available."));
    EXPECT_TRUE(said(again.display.info, "Updating with the newest stored build 5678"));
}

TEST_F(UpdateTcp, ModelMismatchStopsUnlessOverridden) {
    start();
    const std::string path =
        writeBird(dir, "hub.bird", birdwriter::MakeFirmware(recipe(true, "TS-Hub4")));
    UpdateRun refused;
    // The refused run has to come first: the zero counters below would mean nothing after an
    // update that went through.
    update(refused, store, kSerial, path);
    EXPECT_FALSE(refused.ok);
    ASSERT_EQ(refused.display.errors.size(), 1u) << joined(refused.display.errors);
    EXPECT_EQ(refused.display.errors[0],
              "Connected device model [TS-Switch2] and Bird file model [TS-Hub4] do not match: "
              "a BIRD file for the TS-Switch2 is needed");
    EXPECT_EQ(device->requests(tsim::Step::Init), 0u) << "nothing was sent to the loader";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u);
    EXPECT_EQ(settings(store, kSerial)["LATEST_TRANSFER"], nullptr);

    UpdateRun overridden;
    // The only change from the refused call is the seventh argument, which lets the mismatching
    // model through.
    update(overridden, store, kSerial, path, 0, 0, true);
    ASSERT_TRUE(overridden.ok) << joined(overridden.display.errors);
    expectFlashHolds(*device, 2, path, kSerial);
}

TEST_F(UpdateTcp, FirmwareBlockFailingTwiceIsRetried) {
    // The fault strikes write requests 1 and 2. The first attempt fails, "Retry 1" fails, and
    // "Retry 2" is the third request and succeeds, so "Retry 3" must never be printed.
    start({"status=write@1-2"});
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdateRun run;
    update(run, store, kSerial, path);
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    EXPECT_TRUE(said(run.display.info, "  Retry 1"));
    EXPECT_TRUE(said(run.display.info, "  Retry 2"));
    EXPECT_FALSE(said(run.display.info, "  Retry 3"));
    expectFlashHolds(*device, 2, path, kSerial);
}

TEST_F(UpdateTcp, ModuleBehindARouterIsUpdatedOverTheRoutersLink) {
    // The device to update sits at address 4 and the router at address 2. The two need different
    // serials, because the update names both: the target by its serial and address, the router by
    // its serial alone.
    const uint32_t behind = 0x11111111;
    tsim::ModuleConfig m;
    m.serial = behind;
    m.model = kModel;
    m.address = 4;
    config.behind.push_back(m);
    config.module.serial = 0x22222222;
    start();
    // Not the router's own firmware: the module address picks the module.
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    UpdateRun run;
    update(run, store, behind, path, 4, config.module.serial);
    ASSERT_TRUE(run.ok) << joined(run.display.errors);
    expectFlashHolds(*device, 4, path, behind);
    expectNewIdentity(*device, 4);
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u) << "the router itself was left alone";
    EXPECT_FALSE(device->status(4).routeToMe) << "loader traffic needs no routing to the module";
    EXPECT_EQ(device->restarts(), 0u) << "the router's link stayed up";
}

TEST_F(UpdateTcp, TheProgramRefusesADeviceThatIsNotBehindTheRouter) {
    tsim::ModuleConfig m;
    m.serial = 0x11111111;
    m.model = kModel;
    m.address = 4;
    config.behind.push_back(m);
    config.module.serial = 0x22222222;
    start();
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    // 40F5849A is nowhere on the router's bus.
    const testing_support::RunResult r = testing_support::runUpdater(
        {"-U", "-d", "40F5849A", "-r", "22222222", "-f", path, "-i", dir.path(), "-u", kNoServer});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The whole of stderr is compared, so a second error message would fail the test as well.
    EXPECT_EQ(r.err,
              "Module address required for indirect firmware update, could not find serial "
              "number [0x40F5849A] on network\n");
    EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    // Flash counters alone could miss a transfer that began and stopped before its first write, so
    // the request counters of the transfer steps must be zero too.
    for (tsim::Step step : {tsim::Step::Init, tsim::Step::Prepare, tsim::Step::Data,
                            tsim::Step::UeiData, tsim::Step::Write})
        EXPECT_EQ(device->requests(step), 0u) << tsim::stepName(step) << " reached the device";
    EXPECT_EQ(device->status(2).flashBytesWritten, 0u) << "the router was written";
    EXPECT_EQ(device->status(4).flashBytesWritten, 0u) << "the module behind it was written";
    EXPECT_EQ(settings(store, kSerial)["LATEST_TRANSFER"], nullptr) << "a transfer was recorded";
}

// One updater per device over TCP/IP as well: a second one started at any
// stage of the first is refused before it sends anything.
TEST_F(UpdateTcp, ASecondUpdaterOfTheDeviceIsRefusedAtEveryStageOfTheFirst) {
    // In place of the fixture's 50 ms, so the stage in which the module restarts lasts long enough
    // to start another updater in it. It is set before the first start() and holds for every
    // device of the loop.
    config.restartDelay = tsim::Millis(1500);
    for (const SecondUpdaterMoment& moment : secondUpdaterMoments()) {
        // Each moment needs a device of its own with its own faults and fresh counters. On the
        // first pass there is no server yet.
        if (server) server->stop();
        start(moment.faults);
        expectSecondUpdaterRefused(*device, moment, dir, store);
    }
}

TEST_F(UpdateTcp, TheNewFirmwareIsToldRightBehindARelay) {
    // The relay takes the host's connections while the module restarts, so
    // a connection comes up long before the module answers on it.
    config.restartDelay = tsim::Millis(1500);
    // The set-up goes in a circle that this order breaks: the relay has to exist before start() so
    // that its port can be announced, and it learns the module's port only once the server runs.
    // As a local it is destroyed before TearDown stops the server, so its threads end while the
    // module still listens.
    TcpRelay relay;
    ASSERT_NE(relay.port(), 0);
    start({}, relay.port());
    relay.connectTo(server->tcpPort());
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    testing_support::RunOptions options;
    options.timeoutMs = 90000;
    const testing_support::RunResult r = testing_support::runUpdater(
        {"-U", "-d", "40F5849A", "-f", path, "-i", store, "-u", kNoServer}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("its loader"), std::string::npos) << r.out;
    expectFlashHolds(*device, 2, path, kSerial);
    expectNewIdentity(*device, 2);
    // One connection carries the transfer. When the module restarts and its side closes, the relay
    // closes the host's side, so the host must connect at least once more to see the new firmware.
    EXPECT_GE(relay.connections(), 2u) << "the update went through the relay";
}

TEST_F(UpdateTcp, RebootWithoutTheLinkDroppingGivesUp) {
    // Behind a router the link does not drop at REBOOT; a wait for it ends
    // at its bound with aErrTimeout.
    tsim::ModuleConfig m;
    m.serial = 0x11111111;
    m.address = 4;
    config.behind.push_back(m);
    config.module.serial = 0x22222222;
    start();
    Module router(0, 0);
    RecordingDisplay display;
    ASSERT_EQ(_disableZorvex(router, display), aErrNone);
    // The router is connected first because the module behind it borrows its link. It is also
    // declared first, so it outlives both that module and the loader entity that uses it.
    ASSERT_EQ(router.connect(TCPIP, 0x22222222), aErrNone);
    Module behind(4, false, 0);
    ASSERT_EQ(_disableZorvex(behind, display), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    UpdaterEntity loader;
    loader.init(&behind, 0, true, false);
    // Shortened so that the timeout comes quickly; the 5 s limit below leaves room for slow
    // machines and still shows that the wait is bounded.
    loader.link_drop_timeout_ms = 600;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.LoaderReboot(display), aErrTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    loader.no_link_drop_wait = true;
    EXPECT_EQ(loader.LoaderReboot(display), aErrNone)
        << "one round when the caller expects no drop";
}

// Fault matrix: every run either completes with the flash verified or
// fails with one error message; a second run on the same device (the
// faults have struck by then) completes.
namespace {

// GoogleTest puts name at the end of the test's name, so it must be unique within its suite and
// hold only letters, digits and underscores. The fault specs can't serve for that, as they contain
// characters such as '=' and '@'.
struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
};

class UpdateFaults : public UpdateTcp, public ::testing::WithParamInterface<FaultCase> {};

std::string sFaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

}  // namespace

TEST_P(UpdateFaults, EndsVerifiedOrWithOneErrorAndARerunCompletes) {
    // The faults are given once, and both attempts use the same device, so the rerun meets a
    // simulator whose faults were already set off by the first run.
    start(GetParam().faults);
    const std::string path = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first run" : "rerun");
        UpdateRun run;
        const auto begin = std::chrono::steady_clock::now();
        update(run, store, kSerial, path);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // The string that joined() returns is a temporary, but it lives until the end of the full
        // expression, so the pointer stays valid for the whole printf call.
        std::printf("[ %s ] %s %s in %.2f s%s%s\n", GetParam().name, attempt == 0 ? "run" : "rerun",
                    run.ok ? "completed" : "failed", seconds, run.ok ? "" : ": ",
                    run.ok ? "" : joined(run.display.errors).c_str());
        // The first success ends the test, so a fault that the update absorbs by itself never
        // leads to a rerun. A failure is accepted only at attempt 0, with exactly one error shown;
        // a failure at attempt 1 trips the check on attempt below.
        if (run.ok) {
            EXPECT_TRUE(run.display.errors.empty()) << joined(run.display.errors);
            expectFlashHolds(*device, 2, path, kSerial);
            expectNewIdentity(*device, 2);
            return;
        }
        EXPECT_EQ(run.display.errors.size(), 1u) << joined(run.display.errors);
        EXPECT_EQ(attempt, 0) << "the rerun must complete";
        EXPECT_EQ(settings(store, kSerial)["LATEST_TRANSFER"], nullptr)
            << "a failed update records no transfer";
    }
}

// The full names read like
// Replies/UpdateFaults.EndsVerifiedOrWithOneErrorAndARerunCompletes/drop_init, so a filter given
// in UPDATE_INNER_FILTER must allow for the prefix and the case name. Where a spec has '@', the
// number picks the occurrence: prepare@2 is the second prepare request of the run.
INSTANTIATE_TEST_SUITE_P(Replies, UpdateFaults,
                         ::testing::Values(FaultCase{"drop_init", {"drop=init"}},
                                           FaultCase{"drop_loader_prepare", {"drop=prepare"}},
                                           FaultCase{"drop_firmware_prepare", {"drop=prepare@2"}},
                                           FaultCase{"drop_data", {"drop=data@3"}},
                                           FaultCase{"drop_sum", {"drop=sum@2"}},
                                           FaultCase{"drop_write", {"drop=write"}},
                                           FaultCase{"delay_sum_within_wait", {"delay=sum:300"}},
                                           FaultCase{"delay_data_past_wait", {"delay=data@2:1500"}},
                                           FaultCase{"drop_uei_data", {"drop=uei-data"}}),
                         sFaultCaseName);

// A range after '@' strikes several occurrences in a row: count@1-4 hits the first four. Either
// outcome is accepted for each case here, a completed run or one clear error followed by a rerun
// that completes.
INSTANTIATE_TEST_SUITE_P(Loader, UpdateFaults,
                         ::testing::Values(FaultCase{"wrong_count_once", {"count"}},
                                           FaultCase{"wrong_count_past_resends", {"count@1-4"}},
                                           FaultCase{"bad_loader_sum", {"sum"}},
                                           FaultCase{"bad_firmware_sum", {"sum@2"}},
                                           FaultCase{"status_prepare", {"status=prepare@2"}},
                                           FaultCase{"status_write", {"status=write"}},
                                           FaultCase{"status_loader_sum", {"status=sum:5"}},
                                           FaultCase{"silent_load", {"silent-load"}},
                                           FaultCase{"drop_load_reply", {"drop=load"}},
                                           FaultCase{"link_drops_at_load", {"close=load"}},
                                           FaultCase{"link_drops_at_reboot", {"close=reboot"}}),
                         sFaultCaseName);
