#ifndef TESSAROID_ZBEACONINTERFACE_H
#define TESSAROID_ZBEACONINTERFACE_H

/* The one process-wide setting of CZMQ's beacon service that says on which
 * network interface beacons are sent and heard (zsys_interface), guarded
 * by one process-wide lock, the beacon lock.
 *
 * Whoever sets up a beacon takes the lock with one of the *AndLock calls,
 * which set (or read) the interface, and holds it until the beacon has been
 * configured (a beacon reads the setting then); it then releases it with
 * zBeaconInterface_unlock, or zBeaconInterface_restoreAndUnlock to put the
 * saved setting back. Release only after a call that took the lock. The
 * lock is not recursive: a thread that holds it must not call another
 * *AndLock function. Change the setting only through these calls.
 *
 * Accepted settings: a dotted IPv4 address ("192.168.1.20"), the empty
 * text (the service's default interface) or "*" (every interface). Names
 * such as "eth0" are refused.
 *
 * Texts returned point at a copy that belongs to the calling thread and
 * stays valid until that thread's next call of a function returning text. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity reserved for the saved setting on first use. */
#define _BACKUP_CAPACITY 100

/* When the text is acceptable: takes the lock, sets the interface, true.
 * Otherwise false, and the lock is not taken. */
bool zBeaconInterface_setAndLock(const char* text);
/* As setAndLock, saving the current setting first. */
bool zBeaconInterface_backupSetAndLock(const char* text);
/* Puts the saved setting back and releases the lock. */
void zBeaconInterface_restoreAndUnlock(void);
/* Releases the lock. */
void zBeaconInterface_unlock(void);

/* The current setting, read under the lock (taken for the read, or already
 * held by this thread, so a holder may call it without deadlock). */
const char* zBeaconInterface_get(void);
/* Takes the lock and returns the current setting. */
const char* zBeaconInterface_getAndLock(void);
/* The saved setting, read as zBeaconInterface_get reads. */
const char* zBeaconInterface_getBackup(void);
/* Takes the lock and returns the saved setting. */
const char* zBeaconInterface_getBackupAndLock(void);

/* The acceptance rules above, on their own. */
bool _isValidIpAddress(const char* text);
bool _isValidBeaconConfig(const char* text);

#ifdef __cplusplus
}
#endif

#endif
