// The device library with many device threads in one process, as a fleet
// update and a parallel probe use it: every thread has its own Module and
// link to its own simulated module, on the emulated USB bus or over
// loopback TCP, while other threads enumerate the bus, refresh the USB
// context and create and destroy links. Meant to be run under the tsan and
// asan presets as well: a race or a use after free there fails the run.
// Runs under umockdev's preload; skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "SimServer.h"
#include "Tessaroid-C.h"
#include "aLink.h"
#include "aStreamUSB.h"
#include "discover.h"
#include "emulated_usb.h"
#include "tests_support.h"

namespace {

constexpr int kUsbModules = 4;
constexpr int kTcpModules = 4;
constexpr int kRounds = 3;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kStore = 0;
constexpr uint8_t kSlot = 2;

ZorvexConfig sDirect() {
    ZorvexConfig c;
    c.networking = false;
    c.fallback = false;
    return c;
}

struct Target {
    linkType type;
    uint32_t serial;
    uint32_t build;
    uint16_t port;  // TCP only
};

// What went wrong on the worker threads, reported on the test's thread.
class Failures {
   public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        all_.push_back(what);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(m_);
        return all_;
    }

   private:
    mutable std::mutex m_;
    std::vector<std::string> all_;
};

std::string sName(const Target& t) {
    char text[32];
    snprintf(text, sizeof text, "%s %08X", t.type == USB ? "USB" : "TCP", t.serial);
    return text;
}

std::string sErr(const std::string& what, aErr err) {
    return what + ": " + aError_GetErrorText(err);
}

aErr sConnect(Module& module, const Target& t) {
    if (t.type == USB) return module.connect(USB, t.serial);
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    spec.serial_num = t.serial;
    spec.module = kAddress;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.port = t.port;
    return module.connectFromSpec(spec);
}

// One exchange on a connected module: its own build, then a store slot
// written with content only this thread and round produce, read back.
// Empty when all is well, else what went wrong.
std::string sExchange(Module& module, const Target& t, uint8_t seed) {
    uint32_t build = 0;
    aErr err = module.getBuild(&build);
    if (err != aErrNone) return sErr("getBuild", err);
    // Another device's build means replies crossed between links.
    if (build != t.build) return "build " + std::to_string(build);
    std::vector<uint8_t> content(60);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(seed * 31 + i + (t.serial & 0xFF));
    Link* link = module.getLink();
    err = link->loadStoreSlot(kAddress, kStore, kSlot, content.data(), content.size());
    if (err != aErrNone) return sErr("loadStoreSlot", err);
    std::vector<uint8_t> back(100);
    size_t length = 0;
    err = link->unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &length);
    if (err != aErrNone) return sErr("unloadStoreSlot", err);
    back.resize(length);
    if (back != content) return "slot content differs";
    return "";
}

// Connects, exchanges and disconnects `rounds` times.
void sDeviceThread(const Target& t, int rounds, uint8_t seed, Failures* failures) {
    for (int round = 0; round < rounds; ++round) {
        const std::string where = sName(t) + " round " + std::to_string(round) + ": ";
        Module module(kAddress, false, 0);
        aErr err = module.setConfig(sDirect());
        if (err == aErrNone) err = sConnect(module, t);
        if (err != aErrNone) {
            failures->add(where + sErr("connect", err));
            continue;
        }
        const std::string problem = sExchange(module, t, static_cast<uint8_t>(seed + round * 7));
        if (!problem.empty()) failures->add(where + problem);
        err = module.disconnect();
        if (err != aErrNone) failures->add(where + sErr("disconnect", err));
    }
}

// The serial numbers one USB walk reports.
bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<std::set<uint32_t>*>(reference)->insert(spec->serial_num);
    *found = true;
    return true;
}

void sJoinAll(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
    threads.clear();
}

// Four modules on the emulated bus and four on loopback TCP, every one
// with its own serial number and build.
class LibraryThreads : public usbtest::EmulatedUsb {
   protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        if (IsSkipped()) return;
        for (int i = 0; i < kUsbModules; ++i) {
            tsim::DeviceConfig c = usbtest::quietModule(0x5A000010u + i, 13);
            c.module.address = kAddress;
            c.module.build = 6100 + i;
            ASSERT_GE(plug(c), 0);
            targets.push_back({USB, c.module.serial, c.module.build, 0});
            usbSerials.insert(c.module.serial);
        }
        for (int i = 0; i < kTcpModules; ++i) {
            tsim::DeviceConfig c = usbtest::quietModule(0x5B000020u + i, 13);
            c.module.address = kAddress;
            c.module.build = 6200 + i;
            tcpDevices.push_back(std::make_unique<tsim::Device>(c));
            tsim::ServerConfig sc;
            sc.tcp = true;
            tcpServers.push_back(std::make_unique<tsim::Server>(*tcpDevices.back(), sc));
            std::string error;
            ASSERT_TRUE(tcpServers.back()->start(&error)) << error;
            targets.push_back({TCPIP, c.module.serial, c.module.build,
                               static_cast<uint16_t>(tcpServers.back()->tcpPort())});
        }
    }
    void TearDown() override {
        for (auto& server : tcpServers) server->stop();
        tcpServers.clear();
        tcpDevices.clear();
        EmulatedUsb::TearDown();
    }

    std::vector<Target> usbTargets() const {
        std::vector<Target> out;
        for (const Target& t : targets)
            if (t.type == USB) out.push_back(t);
        return out;
    }

    void expectNoFailures(const Failures& failures) {
        for (const std::string& f : failures.all()) ADD_FAILURE() << f;
        // Every stream is gone, so no USB context is held any more.
        EXPECT_EQ(Tessaroid_libusb_holders(), 0u);
    }

    std::vector<Target> targets;
    std::set<uint32_t> usbSerials;
    std::vector<std::unique_ptr<tsim::Device>> tcpDevices;
    std::vector<std::unique_ptr<tsim::Server>> tcpServers;
};

TEST_F(LibraryThreads, EveryDeviceOnItsOwnThreadUsbAndTcpMixed) {
    Failures failures;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i)
        threads.emplace_back(sDeviceThread, targets[i], kRounds, static_cast<uint8_t>(i * 13),
                             &failures);
    sJoinAll(threads);
    expectNoFailures(failures);
}

// Walks of the bus from several threads at once, while other threads open,
// claim and release the same devices: every walk sees every module.
TEST_F(LibraryThreads, EnumerationsBesideExchanges) {
    Failures failures;
    std::vector<std::thread> threads;
    for (const Target& t : usbTargets())
        threads.emplace_back(sDeviceThread, t, kRounds, static_cast<uint8_t>(t.serial), &failures);
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 4; ++round) {
                std::set<uint32_t> seen;
                const uint8_t count = aDiscovery_EnumerateModules(USB, sCollect, &seen, 0);
                if (count != kUsbModules || seen != usbSerials)
                    failures.add("walk " + std::to_string(w) + " round " + std::to_string(round) +
                                 ": " + std::to_string(count) + " modules");
            }
        });
    }
    sJoinAll(threads);
    expectNoFailures(failures);
}

// The update flow refreshes the USB view while other devices' links are
// open and busy: those links keep exchanging, and walks and new
// connections made after a refresh work on the fresh context.
TEST_F(LibraryThreads, RefreshWhileOtherLinksExchange) {
    Failures failures;
    std::atomic<int> working{0};
    std::vector<std::thread> threads;
    const std::vector<Target> usb = usbTargets();
    // The first two hold their link for the whole run; the others connect
    // anew each round, on whatever context is current then.
    for (size_t i = 0; i < usb.size(); ++i) {
        const Target t = usb[i];
        ++working;
        if (i >= 2) {
            threads.emplace_back([&, t] {
                sDeviceThread(t, kRounds + 2, static_cast<uint8_t>(t.serial), &failures);
                --working;
            });
            continue;
        }
        threads.emplace_back([&, t] {
            Module module(kAddress, false, 0);
            aErr err = module.setConfig(sDirect());
            if (err == aErrNone) err = sConnect(module, t);
            if (err != aErrNone) {
                failures.add(sName(t) + ": " + sErr("connect", err));
            } else {
                for (int round = 0; round < 3 * kRounds; ++round) {
                    const std::string problem = sExchange(module, t, static_cast<uint8_t>(round));
                    if (!problem.empty())
                        failures.add(sName(t) + " exchange " + std::to_string(round) + ": " +
                                     problem);
                }
                module.disconnect();
            }
            --working;
        });
    }
    std::thread refresher([&] {
        int refreshes = 0;
        // At least a few refreshes, even when the exchanges are quick.
        while (working.load() > 0 || refreshes < 3) {
            if (aStream_RefreshUSB() != aErrNone) failures.add("refresh failed");
            ++refreshes;
            std::set<uint32_t> seen;
            aDiscovery_EnumerateModules(USB, sCollect, &seen, 0);
            if (seen != usbSerials)
                failures.add("walk after refresh " + std::to_string(refreshes) + ": " +
                             std::to_string(seen.size()) + " modules");
        }
    });
    sJoinAll(threads);
    refresher.join();
    expectNoFailures(failures);
}

// Creation and destruction of links from many threads: creators of the
// same module end up sharing one link, each use is counted, and the last
// destroy tears it down, whatever the interleaving.
TEST_F(LibraryThreads, LinkRegistryFromManyThreads) {
    constexpr int kSharers = 4;
    Failures failures;
    std::vector<std::thread> threads;
    for (const Target& t : targets) {
        std::vector<uint32_t> ids(kSharers, 0);
        std::atomic<int> created{0};
        for (int round = 0; round < kRounds; ++round) {
            for (int s = 0; s < kSharers; ++s) {
                threads.emplace_back([&, s] {
                    ids[s] = t.type == USB
                                 ? aLink_CreateUSB(t.serial)
                                 : aLink_CreateTCPIP(t.serial, htonl(INADDR_LOOPBACK), t.port);
                    if (!ids[s]) return;
                    ++created;
                    // A sharer must not get the link while its creator is
                    // still opening and starting it.
                    if (aLink_GetStatus(ids[s]) != kLinkRunning)
                        failures.add(sName(t) + ": shared before it was running");
                });
            }
            sJoinAll(threads);
            const std::string where = sName(t) + " round " + std::to_string(round) + ": ";
            if (created.exchange(0) != kSharers) failures.add(where + "a creation failed");
            const uint32_t shared = ids[0];
            for (int s = 1; s < kSharers; ++s)
                if (ids[s] != shared) failures.add(where + "two links for one module");
            if (aLink_GetStatus(shared) != kLinkRunning) failures.add(where + "not running");
            for (int s = 0; s < kSharers; ++s)
                threads.emplace_back([&, s] {
                    if (aLink_Destroy(&ids[s]) != aErrNone) failures.add(where + "destroy");
                });
            sJoinAll(threads);
            if (aLink_GetStatus(shared) != kLinkInvalid) failures.add(where + "left behind");
        }
    }
    // Every module's links made and dropped at once, on threads of their own.
    for (const Target& t : targets) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                uint32_t id = t.type == USB
                                  ? aLink_CreateUSB(t.serial)
                                  : aLink_CreateTCPIP(t.serial, htonl(INADDR_LOOPBACK), t.port);
                if (!id) {
                    failures.add(sName(t) + ": creation failed");
                    continue;
                }
                if (aLink_Destroy(&id) != aErrNone) failures.add(sName(t) + ": destroy");
            }
        });
    }
    sJoinAll(threads);
    expectNoFailures(failures);
}

// A module that never answers keeps its creator synchronising for a while;
// links to the other modules are made meanwhile, not after it.
TEST_F(LibraryThreads, SilentModuleHoldsUpOnlyItsOwnCreation) {
    constexpr uint32_t kSilent = 0x5A0000FFu;
    tsim::UsbIdentity identity;
    identity.product = 13;
    identity.serialText = "5A0000FF";
    std::string error;
    const int slot = bus->add(nullptr, identity, &error);
    ASSERT_GE(slot, 0) << error;

    std::atomic<bool> silentDone{false};
    std::thread silent([&] {
        uint32_t id = aLink_CreateUSB(kSilent);
        silentDone = true;
        if (id) aLink_Destroy(&id);
    });
    // Claimed: its creator is now waiting for an answer that never comes.
    ASSERT_TRUE(testing_support::waitUntil([&] { return bus->counters(slot).claims > 0; }, 5000));
    for (const Target& t : targets) {
        if (t.type != TCPIP) continue;
        uint32_t id = aLink_CreateTCPIP(t.serial, htonl(INADDR_LOOPBACK), t.port);
        EXPECT_NE(id, 0u) << sName(t);
        EXPECT_FALSE(silentDone.load()) << sName(t) << " waited for the silent module";
        aLink_Destroy(&id);
        break;
    }
    silent.join();
    EXPECT_EQ(Tessaroid_libusb_holders(), 0u);
}

}  // namespace
