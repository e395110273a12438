// The link engine over emulated USB (umockdev): creation and sharing,
// synchronisation at start, routing, heartbeats, pooled writes, a busy
// interface, and reset after the module left the bus and came back. Runs
// under umockdev's preload; skips otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aTime.h"
#include "emulated_usb.h"
#include "tests_support.h"

namespace {

// The simulated module takes this serial in plug() and every creation looks it up, so both sides
// must use the same constant.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kEcho = 23;

// Matches on the tag as well as the command, so an answer to an earlier echo cannot pass for this
// one. The tag pointer must lead to a live uint8_t for as long as the search runs.
bool sIsEcho(const aPacket* p, void* tag) {
    return p->dataSize == 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(tag);
}
bool sIsHeartbeat(const aPacket* p, void*) {
    return p->dataSize == 2 && p->data[0] == 0;
}

// Makes one round trip through the module: puts a two-byte echo request, then waits for the packet
// that carries the same tag. Callers use a fresh tag per call on a link, so a true result proves
// that the link works now.
bool sEcho(uint32_t link, uint8_t tag) {
    const uint8_t data[2] = {kEcho, tag};
    aPacket* request = aPacket_CreateWithData(2, 2, data);
    const aErr err = aLink_PutPacket(link, request);
    // The request still belongs to this function after the put, so it is destroyed before the
    // result is looked at; the early return would leak it otherwise.
    aPacket_Destroy(&request);
    if (err != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(link, sIsEcho, &tag, 3000);
    const bool ok = reply != nullptr;
    // When no reply came this passes a null packet, which aPacket_Destroy answers with aErrParam,
    // so no branch is needed.
    aPacket_Destroy(&reply);
    return ok;
}

template <typename Pred>
bool sWaitFor(Pred pred) {
    return testing_support::waitUntil(pred, 5000, 5);
}

class LinkUsb : public usbtest::EmulatedUsb {
   protected:
    // Hides the base class's plug() to fix the serial, a short restart and the recording of
    // received packets. The heartbeat argument counts in steps of 100 ms. The returned slot is the
    // key to the bus counters and faults.
    int plug(uint8_t heartbeat = 0) {
        tsim::DeviceConfig c = usbtest::quietModule(kSerial);
        c.module.heartbeatInterval = heartbeat;
        c.restartDelay = tsim::Millis(100);
        const int slot = EmulatedUsb::plug(c, {}, &received);
        // Points at the device plugged last; devices keeps the ownership.
        device = devices.back().get();
        return slot;
    }
    std::vector<std::string> seen() { return received.all(); }

    tsim::Device* device = nullptr;
    usbtest::ReceivedPackets received;
};

}  // namespace

TEST_F(LinkUsb, SharedSynchronisedLinkWithRoutingAndHeartbeats) {
    plug(1);  // heartbeats every 100 ms
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    {
        auto got = seen();
        ASSERT_FALSE(got.empty());
        // The strings read address, length, then data after the bar. Routing must be switched on
        // before anything else is sent, hence the check on the front entry.
        EXPECT_EQ(got.front(), "AF 01 | 01");
        EXPECT_NE(std::find(got.begin(), got.end(), "AD 00"), got.end())
            << "no synchronisation at start";
    }
    uint32_t second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, id);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 2);
    // Gives back one of the two uses through its own variable; id holds the same value and stays
    // valid, which the echo below confirms.
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_TRUE(sEcho(id, 1));

    // Heartbeats run on the device's own clock, so the test polls for two answers instead of
    // checking once.
    EXPECT_TRUE(sWaitFor([&] { return device->heartbeats().answeredOk >= 2; }))
        << "sent " << device->heartbeats().sent << ", answered " << device->heartbeats().answeredOk
        << ", unanswered " << device->heartbeats().unanswered << ", status " << aLink_GetStatus(id);
    EXPECT_EQ(device->heartbeats().answeredWrong, 0u);
    // The link answers heartbeats itself and must not queue them, or readers would find packets
    // they never asked for.
    EXPECT_EQ(aLink_GetFirst(id, sIsHeartbeat, nullptr), nullptr);

    // aLink_Stop takes the record and not the id, so the record is acquired for the call and must
    // be released afterwards.
    aLinkRecord* record = aLinkManager_Acquire(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(aLink_Stop(record), aErrNone);
    aLinkManager_Release(record);
    // The device records packets in its own time, so the last one is polled for. A heartbeat
    // answer sent after routing-off would become the back entry and fail this.
    EXPECT_TRUE(sWaitFor([&] {
        auto got = seen();
        return !got.empty() && got.back() == "AF 01 | 00";
    })) << "routing-off was not the last packet: ..."
        << [&] {
               auto got = seen();
               std::string tail;
               // Starts at the fourth entry from the end: 10 packets start at 6, while 3 start at
               // 0. The test on the size keeps the unsigned subtraction from wrapping.
               for (size_t i = got.size() > 4 ? got.size() - 4 : 0; i < got.size(); ++i)
                   tail += ", " + got[i];
               return tail;
           }();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The link comes up in step by a batch of requests; the answers that come
// after the two that made the step are gone once creation returns, not
// left for the first caller that waits for an empty packet.
TEST_F(LinkUsb, NoSynchronisationAnswerOutlivesCreation) {
    plug();
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    auto empty = [](const aPacket* p, void*) { return p->dataSize == 0; };
    // Waits a little instead of looking once, so that an answer still on its way is caught too.
    aPacket* left = aLink_AwaitFirst(id, empty, nullptr, 100);
    EXPECT_EQ(left, nullptr) << "an answer to a synchronisation request was left";
    aPacket_Destroy(&left);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Threads that reach the module for the first time at the same moment get
// one link between them, and none gets it before it is in step: the device
// is opened and claimed once.
TEST_F(LinkUsb, FirstCreatorsRacingForTheModuleShareOneLinkInStep) {
    const int slot = plug();
    constexpr int kCreators = 8;
    std::promise<void> go;
    // Holds all threads at one gate until set_value(), so that their creations overlap instead of
    // running one after the other as the threads start.
    std::shared_future<void> start = go.get_future().share();
    std::vector<uint32_t> ids(kCreators, 0);
    std::vector<int> status(kCreators, kLinkInvalid);
    std::vector<std::thread> creators;
    for (int t = 0; t < kCreators; ++t)
        creators.emplace_back([&, t] {
            start.wait();
            // Each thread writes only its own elements, and they are read after the joins, so no
            // lock is needed.
            ids[t] = aLink_CreateUSB(kSerial);
            // Read at once in the creating thread: a link handed out too early could be running by
            // the time the threads are joined.
            status[t] = aLink_GetStatus(ids[t]);
        });
    go.set_value();
    for (auto& c : creators) c.join();
    ASSERT_NE(ids[0], 0u);
    for (int t = 0; t < kCreators; ++t) {
        EXPECT_EQ(ids[t], ids[0]) << t;
        EXPECT_EQ(status[t], kLinkRunning) << t;
    }
    EXPECT_EQ(aLinkManager_GetUseCount(ids[0]), kCreators);
    EXPECT_EQ(bus->counters(slot).claims, 1u);
    EXPECT_TRUE(sEcho(ids[0], 7));
    // Every creation added a use, so all eight must be given back although the ids are equal.
    for (uint32_t& id : ids) aLink_Destroy(&id);
}

TEST_F(LinkUsb, PooledPacketsLeaveInBoundedTransfers) {
    const int slot = plug();
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    // Creation has already caused transfers of its own; they are subtracted from the total later.
    const size_t before = bus->counters(slot).outTransfers.size();
    // All requests go out before any reply is read, which gives packets the chance to gather in a
    // block. The tags 0 to 149 are distinct, so each reply can be told apart.
    for (uint8_t i = 0; i < 150; ++i) {
        const uint8_t data[2] = {kEcho, i};
        aPacket* p = aPacket_CreateWithData(2, 2, data);
        aLink_PutPacket(id, p);
        aPacket_Destroy(&p);
    }
    for (uint8_t i = 0; i < 150; ++i) {
        uint8_t tag = i;
        aPacket* reply = aLink_AwaitFirst(id, sIsEcho, &tag, 3000);
        ASSERT_NE(reply, nullptr) << int(i);
        aPacket_Destroy(&reply);
    }
    const auto transfers = bus->counters(slot).outTransfers;
    ASSERT_GT(transfers.size(), before);
    // Sent singly, 150 packets would need at least 150 transfers, so a smaller number means that
    // some shared one.
    EXPECT_LT(transfers.size() - before, 150u) << "no pooling happened";
    for (size_t n : transfers) EXPECT_LE(n, size_t(aLINK_POOL_BLOCK));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST_F(LinkUsb, InterfaceClaimedElsewhereFailsCreation) {
    const int slot = plug();
    // With these faults creation must return 0. The same slot is tried again once they are
    // cleared, which works only if the failed attempt kept no record or claim.
    bus->setFaults(slot, {true, 0, false, 0});
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    bus->setFaults(slot, {});
    uint32_t id = aLink_CreateUSB(kSerial);
    EXPECT_NE(id, 0u) << "a failed creation left something behind";
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST_F(LinkUsb, ResetAfterTheModuleLeftTheBusAndCameBack) {
    const int slot = plug();
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sEcho(id, 1));
    const uint8_t reset[] = {3, 0x8B, 0x20};  // system reset: the module restarts
    aPacket* p = aPacket_CreateWithData(2, sizeof reset, reset);
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(&p);
    // Nothing is sent meanwhile: the link has to notice by itself that the module has gone.
    EXPECT_TRUE(sWaitFor([&] { return aLink_GetStatus(id) == kLinkIOError; }))
        << "status " << aLink_GetStatus(id);
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    // The id survives the reset, and the new tag rules out a reply left from before it.
    EXPECT_TRUE(sEcho(id, 2));
    // One plug at the start and one when the module came back after its restart.
    EXPECT_EQ(bus->counters(slot).plugs, 2u);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A module pulled off the bus, idle or while the link gets in step with it,
// ends the link within a bounded time; the link goes at once, and once the
// module is back a new link reaches it.
TEST_F(LinkUsb, UnpluggedModuleEndsTheLinkBoundedAndServesANewLinkWhenBack) {
    const struct {
        const char* what;
        uint32_t serial;
        std::vector<std::string> faults;
        aLinkStatus before;
    } cases[] = {
        {"idle", 0x51000001, {}, kLinkRunning},
        {"synchronising", 0x51000002, {"ignore-sync"}, kLinkSyncing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tsim::DeviceConfig config = usbtest::quietModule(c.serial);
        usbtest::addFaults(config, c.faults);
        const int slot = EmulatedUsb::plug(config);
        ASSERT_GE(slot, 0);
        uint32_t id = aLink_CreateUSB(c.serial);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_GetStatus(id), c.before);
        bus->unplug(slot);
        EXPECT_TRUE(sWaitFor([&] { return aLink_GetStatus(id) == kLinkIOError; }))
            << "status " << aLink_GetStatus(id);
        auto destroyed = std::async(std::launch::async, [&id] { return aLink_Destroy(&id); });
        ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "destroying the link hung";
        EXPECT_EQ(destroyed.get(), aErrNone);

        std::string error;
        ASSERT_TRUE(bus->plug(slot, &error)) << error;
        uint32_t again = 0;
        EXPECT_TRUE(sWaitFor([&] { return (again = aLink_CreateUSB(c.serial)) != 0; }));
        // The module that ignores synchronisation requests still does.
        if (c.faults.empty()) {
            EXPECT_TRUE(sEcho(again, 7)) << "no echo once the module is back";
        }
        aLink_Destroy(&again);
    }
}
