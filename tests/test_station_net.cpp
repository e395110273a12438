// updater -U --watch -t TCPIP, through the real binary: Ethernet modules
// that come up one after another inside a network namespace of the test's
// own (a veth pair; the station's searches multicast there only), and a
// module on the emulated USB bus beside them, each handled once per
// appearance.
//
// StationNetNamespace.Run re-executes this program inside `unshare -rn`;
// the cases skip anywhere else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "child_process.h"
#include "discoveryWire.h"
#include "emulated_usb.h"
#include "json_lines.h"
#include "netns_support.h"
#include "station_lines.h"
#include "update_sim.h"

using namespace updatetest;
using jsontest::json;
using testing_support::ChildProcess;
using testing_support::TempDir;

namespace {

constexpr const char* kInsideEnv = "UPDATER_STATION_NET_IN_NETNS";
constexpr const char* kHere = "10.78.0.1";  // this namespace's end of the veth pair
constexpr uint32_t kOldBuild = 1234;        // 2.10.4
constexpr int kUnitMs = 90000;              // the longest one unit may take here

std::string sHex(uint32_t serial) {
    return stationtest::hex(serial);
}

bool sNetworkUp() {
    static const int status = std::system(
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.78.0.1/24 broadcast 10.78.0.255 dev v0 && "
        "ip link set v0 up && ip link set v1 up");
    return status == 0 &&
           testing_support::waitUntil(
               [] { return std::system("ip -o link show v0 | grep -q LOWER_UP") == 0; }, 5000, 20);
}

// Counts the TCP/IP search requests sent on the namespace's network, as
// a module would hear them: while no unit is being updated, each is one
// search of the station.
class SearchCounter {
   public:
    SearchCounter() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        timeval tick{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(DISCOVERY_TCPIP_REQUEST_PORT);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq group{};
        group.imr_multiaddr.s_addr = aDiscovery_TCPIPGroup();
        group.imr_interface.s_addr = netns::ip(kHere);
        ready_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                 setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        if (ready_) thread_ = std::thread([this] { run(); });
    }
    ~SearchCounter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ready() const { return ready_; }
    unsigned count() const { return count_.load(); }

   private:
    void run() {
        while (!stop_) {
            uint8_t buf[64];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0 && aDiscovery_IsTCPIPRequest(buf, static_cast<size_t>(n))) ++count_;
        }
    }

    int fd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> count_{0};
    std::thread thread_;
};

// One Ethernet module: the device and the server that answers for it.
struct NetUnit {
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
};

class StationNet : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        if (!netns::inside(kInsideEnv))
            GTEST_SKIP()
                << "runs inside the test's own network namespace (StationNetNamespace.Run)";
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(sNetworkUp());
        file = writeBird(dir, "fw.bird", birdwriter::MakeFirmware(recipe(true)));
    }
    void TearDown() override {
        for (auto& u : units) u.second.server.reset();  // before the devices they serve
        units.clear();
        EmulatedUsb::TearDown();
    }

    static tsim::DeviceConfig config(uint32_t serial, bool upToDate = false, int restartMs = 50) {
        tsim::DeviceConfig c = usbtest::quietModule(serial, kModel);
        c.module.build = kOldBuild;
        if (upToDate) {
            c.module.build = kNewBuild;
            c.module.version = aVersion_Pack(2, 15, 1);
        }
        c.restartDelay = tsim::Millis(restartMs);
        return c;
    }

    // Brings an Ethernet module up (again, with the device it had).
    tsim::Device& netUnit(uint32_t serial, bool upToDate = false, int restartMs = 50) {
        NetUnit& u = units[serial];
        if (!u.device)
            u.device = std::make_unique<tsim::Device>(config(serial, upToDate, restartMs));
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = kHere;
        sc.announce = true;
        sc.announceInterface = kHere;
        u.server = std::make_unique<tsim::Server>(*u.device, sc);
        std::string error;
        EXPECT_TRUE(u.server->start(&error)) << error;
        return *u.device;
    }
    void takeDown(uint32_t serial) { units.at(serial).server.reset(); }

    std::unique_ptr<ChildProcess> station() {
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
            testing_support::updaterBinary(), "-U", "--watch", "-t", "TCPIP", "-f", file, "-i",
            dir.path(), "-u", kNoServer, "--json"});
        EXPECT_TRUE(child->started());
        return child;
    }

    // The next JSON line of `type` about `serial`, or a discarded value.
    static json nextOf(ChildProcess& child, const std::string& type, uint32_t serial) {
        return stationtest::nextOf(child, type, serial, kUnitMs);
    }

    // Ctrl+C; the exit status of the station.
    static int stop(ChildProcess& child) { return stationtest::stop(child, kUnitMs); }

    // Once the station has made `n` more searches (nothing else searches
    // while no unit is in hand).
    static void awaitSearches(const SearchCounter& counter, unsigned n) {
        const unsigned from = counter.count();
        ASSERT_TRUE(
            testing_support::waitUntil([&] { return counter.count() >= from + n; }, kUnitMs, 50))
            << "the station stopped searching";
    }

    TempDir dir;
    std::string file;
    std::map<uint32_t, NetUnit> units;
};

}  // namespace

TEST(StationNetNamespace, Run) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    run.filter = "StationNet.*";
    run.suite = "StationNet";
    run.timeoutMs = 600000;
    netns::runInside(run);
}

// Three Ethernet modules come up one after another (the second up to
// date), and a module is plugged into the bus meanwhile: each is handled
// once although its update restarts it, and each one updated holds the
// image. Searches made after the last unit do not take any unit again.
TEST_F(StationNet, ModulesComingUpOneAfterAnotherAreEachHandledOnce) {
    SearchCounter searches;
    ASSERT_TRUE(searches.ready());
    auto child = station();
    const uint32_t first = 0x1000000E, current = 0x2000000E, third = 0x3000000E, onBus = 0x4000000A;

    tsim::Device& a = netUnit(first);
    EXPECT_EQ(nextOf(*child, "arrived", first)["model"], kModelName);
    json o = nextOf(*child, "outcome", first);
    EXPECT_EQ(o["action"], "updated") << o;
    EXPECT_EQ(o["to"], (json{{"version", "2.15.1"}, {"build", kNewBuild}})) << o;
    expectFlashHolds(a, 2, file, first);

    netUnit(current, true);
    o = nextOf(*child, "outcome", current);
    EXPECT_EQ(o["action"], "up_to_date") << o;

    tsim::DeviceConfig c = config(onBus);
    plug(c);
    tsim::Device& b = *devices.back();
    tsim::Device& t = netUnit(third);
    // The two in whichever order they end.
    std::map<std::string, json> last;
    std::string line;
    while (last.size() < 2 && child->readLine("{\"type\":\"outcome\"", &line, kUnitMs)) {
        const json x = json::parse(line, nullptr, false);
        last[x.value("serial", "")] = x;
    }
    EXPECT_EQ(last[sHex(onBus)]["action"], "updated") << child->output();
    EXPECT_EQ(last[sHex(third)]["action"], "updated") << child->output();
    expectFlashHolds(b, 2, file, onBus);
    expectFlashHolds(t, 2, file, third);

    awaitSearches(searches, 3);
    EXPECT_EQ(stop(*child), 0) << child->output();

    const jsontest::JsonRun run = jsontest::parseRun(child->output(), 0, "update");
    std::map<std::string, int> arrivals, outcomes;
    for (const json& x : run.of("arrived")) ++arrivals[x["serial"]];
    for (const json& x : run.of("outcome")) ++outcomes[x["serial"]];
    const std::map<std::string, std::string> actions = {{sHex(first), "updated"},
                                                        {sHex(current), "up_to_date"},
                                                        {sHex(third), "updated"},
                                                        {sHex(onBus), "updated"}};
    for (const auto& x : actions) {
        EXPECT_EQ(arrivals[x.first], 1) << x.first << " (its own restart is not a new unit)";
        EXPECT_EQ(outcomes[x.first], 1) << x.first;
    }
    EXPECT_EQ(arrivals.size(), actions.size()) << child->output();

    const std::vector<json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), actions.size());
    for (const json& h : history) {
        EXPECT_EQ(h["station"], true) << h;
        EXPECT_EQ(h["command"], "update") << h;
        EXPECT_EQ(h["model"], kModelName) << h;
        EXPECT_EQ(h["action"], actions.at(h["serial"])) << h;
        if (h["action"] == "updated") {
            EXPECT_EQ(h["from"], (json{{"version", "2.10.4"}, {"build", kOldBuild}})) << h;
        }
    }
}

// A module that no longer answers the searches has left: brought up again
// it is a new unit and handled again (up to date now); one that stays is
// not taken twice.
TEST_F(StationNet, AModuleGoneFromTheSearchesAndBackIsHandledAgain) {
    SearchCounter searches;
    ASSERT_TRUE(searches.ready());
    auto child = station();
    const uint32_t leaving = 0x1000000E, staying = 0x2000000E;
    netUnit(staying, true);
    EXPECT_EQ(nextOf(*child, "outcome", staying)["action"], "up_to_date");
    netUnit(leaving);
    EXPECT_EQ(nextOf(*child, "outcome", leaving)["action"], "updated");

    takeDown(leaving);
    // Two whole searches without it; the one in progress may have begun
    // before it left.
    awaitSearches(searches, 3);
    netUnit(leaving);
    EXPECT_EQ(nextOf(*child, "arrived", leaving)["model"], kModelName);
    EXPECT_EQ(nextOf(*child, "outcome", leaving)["action"], "up_to_date");
    EXPECT_EQ(stop(*child), 0) << child->output();

    const jsontest::JsonRun run = jsontest::parseRun(child->output(), 0, "update");
    std::map<std::string, int> arrivals;
    for (const json& x : run.of("arrived")) ++arrivals[x["serial"]];
    EXPECT_EQ(arrivals[sHex(leaving)], 2) << child->output();
    EXPECT_EQ(arrivals[sHex(staying)], 1) << child->output();
    const std::vector<json> history = jsontest::historyRecords(dir.path());
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2]["serial"], sHex(leaving));
    EXPECT_EQ(history[2]["action"], "up_to_date");
}

// A module that stays away longer than two searches at each of its own
// restarts (into its loader, into the new build) is still the one unit:
// absences while it is in hand are not counted.
TEST_F(StationNet, AModuleAwayLongAtItsOwnRestartsIsOneUnit) {
    SearchCounter searches;
    ASSERT_TRUE(searches.ready());
    auto child = station();
    const uint32_t slow = 0x1000000E;
    tsim::Device& d = netUnit(slow, false, 7000);
    json o = nextOf(*child, "outcome", slow);
    EXPECT_EQ(o["action"], "updated") << o;
    expectFlashHolds(d, 2, file, slow);
    awaitSearches(searches, 3);
    EXPECT_EQ(stop(*child), 0) << child->output();
    const jsontest::JsonRun run = jsontest::parseRun(child->output(), 0, "update");
    EXPECT_EQ(run.of("arrived").size(), 1u) << child->output();
    EXPECT_EQ(jsontest::historyRecords(dir.path()).size(), 1u);
}
