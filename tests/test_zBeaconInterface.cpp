// The process-wide beacon interface setting and its lock. No network
// traffic: only the setting is changed and read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zBeaconInterface.h"

namespace {

// Another thread takes the lock and gives it back at once.
std::future<void> sTakeAndGiveBack() {
    // The launch policy forces a real second thread. A deferred task would run only when waited
    // on, and wait_for would never report it ready. The returned future also joins its thread when
    // destroyed, so a caller that holds the lock has to give it back before the probe goes out of
    // scope.
    return std::async(std::launch::async, [] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
    });
}

bool sDoneWithin(std::future<void>& f, int ms) {
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

bool sLockIsFree() {
    std::future<void> probe = sTakeAndGiveBack();
    return sDoneWithin(probe, 5000);
}

TEST(BeaconInterface, AcceptsAddressesEmptyAndStarAndRefusesNamesWithoutTakingTheLock) {
    // The refused texts each break the form in one way: a name, three parts, a part above 255,
    // five parts, a leading space, a doubled star.
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"192.168.1.20", true}, {"", true},        {"*", true},           {"10.77.0.1", true},
        {"eth0", false},        {"10.0.0", false}, {"10.0.0.256", false}, {"1.2.3.4.5", false},
        {" 10.0.0.1", false},   {"**", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::string(zBeaconInterface_get()), c.text) << "setting not applied";
            std::future<void> probe = sTakeAndGiveBack();
            // The probe must still be stuck after 200 ms, which shows the lock is held. The same
            // probe then has to finish once the unlock below lets it through.
            EXPECT_FALSE(sDoneWithin(probe, 200)) << "accepted without holding the lock";
            zBeaconInterface_unlock();
            EXPECT_TRUE(sDoneWithin(probe, 5000));
        }
        // Checked for refused texts as well: nothing was unlocked for them, so a refusal that kept
        // the lock shows up here.
        EXPECT_TRUE(sLockIsFree()) << "lock left held";
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
    EXPECT_TRUE(sLockIsFree());
}

TEST(BeaconInterface, BackupAndRestoreLeaveTheSettingAsItWas) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.77.0.1"));
    EXPECT_EQ(std::string(zBeaconInterface_get()), "10.77.0.1");
    EXPECT_EQ(std::string(zBeaconInterface_getBackup()), "10.1.2.3");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(std::string(zBeaconInterface_get()), "10.1.2.3");
    EXPECT_EQ(std::string(zBeaconInterface_getBackupAndLock()), "10.1.2.3");
    zBeaconInterface_unlock();
    EXPECT_TRUE(sLockIsFree());
}

TEST(BeaconInterface, ReadersWaitForTheHolderAndNeverSeeItsPassingSetting) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.9.9.9"));
    zBeaconInterface_unlock();

    // A search holds the lock with its own interface set, then restores.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.77.0.1"));
    EXPECT_EQ(std::string(zBeaconInterface_get()), "10.77.0.1")
        << "the holder reads without deadlock";
    auto reader =
        std::async(std::launch::async, [] { return std::string(zBeaconInterface_get()); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "read the setting while another thread held the lock";
    zBeaconInterface_restoreAndUnlock();
    // The reader gets through only after the restore, so it must return 10.9.9.9. An early read
    // would have given 10.77.0.1.
    EXPECT_EQ(reader.get(), "10.9.9.9");
}

TEST(BeaconInterface, UnlockWithoutHoldingIsHarmless) {
    zBeaconInterface_unlock();
    zBeaconInterface_restoreAndUnlock();
    // Another thread's lock is not released by us.
    std::promise<void> held, release;
    std::thread holder([&] {
        zBeaconInterface_getAndLock();
        held.set_value();
        release.get_future().wait();
        zBeaconInterface_unlock();
    });
    held.get_future().wait();
    zBeaconInterface_unlock();
    std::future<void> probe = sTakeAndGiveBack();
    EXPECT_FALSE(sDoneWithin(probe, 200)) << "released another thread's lock";
    release.set_value();
    EXPECT_TRUE(sDoneWithin(probe, 5000));
    holder.join();
    EXPECT_TRUE(sLockIsFree());
}

}  // namespace
