/* The beacon interface setting and its lock. */

#include "zBeaconInterface.h"

#include <czmq.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "aCzmq.h"
#include "aDebugging.h"
#include "aIPv4.h"

namespace {

std::mutex sLock;
// Atomic because sHeldHere reads it without the lock. A default id matches no running thread and
// stands for "not held".
std::atomic<std::thread::id> sOwner{};
std::string sBackup; /* guarded by sLock */
bool sBackupReserved = false;

// Each thread has its own, so a returned pointer stays good until the same thread makes its next
// text-returning call.
thread_local std::string tText; /* what the last text-returning call handed out */

// Reliable without the lock: only the calling thread ever stores its own id, and it clears it
// before unlocking.
bool sHeldHere() {
    return sOwner.load() == std::this_thread::get_id();
}

void sLockFor(const char* who) {
    aDebugging_Printf(aDEBUG_BEACON, "%s PRE-LOCK\n", who);
    // The mutex is not recursive: a thread that already holds it must not come here again.
    sLock.lock();
    sOwner.store(std::this_thread::get_id());
    aDebugging_Printf(aDEBUG_BEACON, "%s LOCKED\n", who);
}

void sUnlockFor(const char* who) {
    /* Releasing a lock this thread does not hold would be undefined. */
    if (!sHeldHere()) return;
    aDebugging_Printf(aDEBUG_BEACON, "%s UNLOCKING\n", who);
    // Cleared before the unlock; afterwards it could wipe out the id of the next holder.
    sOwner.store(std::thread::id());
    sLock.unlock();
}

/* CZMQ's current setting; call with the lock held. */
std::string sCurrent() {
    aCzmq_Prepare();
    const char* value = zsys_interface();
    return value ? value : "";
}

void sSet(const char* text) {
    aCzmq_Prepare();
    zsys_set_interface(text);
}

void sSaveCurrent() {
    if (!sBackupReserved) {
        aDebugging_Printf(aDEBUG_BEACON, "%s Reserving memory for _backupInterface\n",
                          "sSaveCurrent");
        sBackup.reserve(_BACKUP_CAPACITY);
        sBackupReserved = true;
    }
    sBackup = sCurrent();
}

/* Reads under the lock: taken for the read unless this thread holds it. */
template <typename Read>
const char* sReadLocked(Read read) {
    // Locking again on the holding thread would be undefined, so the holder reads directly.
    if (sHeldHere()) {
        tText = read();
    } else {
        std::lock_guard<std::mutex> guard(sLock);
        tText = read();
    }
    return tText.c_str();
}

}  // namespace

bool _isValidIpAddress(const char* text) {
    uint32_t ignored;
    return aIPv4_FromText(text, &ignored);
}

bool _isValidBeaconConfig(const char* text) {
    return text && (text[0] == 0 || strcmp(text, "*") == 0);
}

// On true the lock stays held until this thread releases it; on false it was never taken. No
// backup is made, so restoring afterwards would bring back an older one.
bool zBeaconInterface_setAndLock(const char* text) {
    if (!_isValidIpAddress(text) && !_isValidBeaconConfig(text)) return false;
    sLockFor(__func__);
    sSet(text);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!_isValidIpAddress(text) && !_isValidBeaconConfig(text)) return false;
    sLockFor(__func__);
    // Must come before sSet, or the backup would hold the new text.
    sSaveCurrent();
    sSet(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    if (!sHeldHere()) return;
    // Put back while still locked, so the next holder does not meet the temporary setting.
    sSet(sBackup.c_str());
    sUnlockFor(__func__);
}

// Leaves the current setting in place.
void zBeaconInterface_unlock(void) {
    sUnlockFor(__func__);
}

const char* zBeaconInterface_get(void) {
    return sReadLocked([] { return sCurrent(); });
}

const char* zBeaconInterface_getAndLock(void) {
    sLockFor(__func__);
    tText = sCurrent();
    return tText.c_str();
}

const char* zBeaconInterface_getBackup(void) {
    return sReadLocked([] { return sBackup; });
}

const char* zBeaconInterface_getBackupAndLock(void) {
    sLockFor(__func__);
    tText = sBackup;
    return tText.c_str();
}
