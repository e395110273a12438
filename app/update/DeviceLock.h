// One updater per device, across processes and users: a run that writes a
// device holds its lock from before the first packet to the end, restart
// included, and a second run is refused at once.
#ifndef UPDATER_DEVICE_LOCK_H
#define UPDATER_DEVICE_LOCK_H

#include <sys/types.h>

#include <cstdint>
#include <string>

class DeviceLock {
   public:
    enum class State { Held, Taken, Unavailable };

    // Tries once, without waiting. The lock is a record lock on
    // /run/lock/tessaroid-updater-SERIAL.lock ($TESSAROID_LOCK_DIR instead
    // of /run/lock when set): the system's own directory for lock files,
    // sticky, so no user can remove or replace another's file, and the same
    // for every user and storage directory. A record lock ends with its process, however that ends,
    // and tells who holds it. Threads of one process (a fleet) are kept
    // apart as well.
    explicit DeviceLock(uint32_t serial);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    State state() const { return state_; }
    // Taken: the process that holds the lock (0 when it is not visible
    // from here).
    pid_t holder() const { return holder_; }
    // Unavailable: the lock file and why it could not be used.
    const std::string& problem() const { return problem_; }

   private:
    uint32_t serial_;
    int fd_ = -1;
    State state_ = State::Unavailable;
    pid_t holder_ = 0;
    std::string problem_;
};

class UpdaterDisplayInterface;

// True when the lock is held; else shows why not as an error.
bool DeviceLockHeld(const DeviceLock& lock, uint32_t serial, UpdaterDisplayInterface& display);

// Names the directory of the lock files instead of /run/lock.
#define DEVICE_LOCK_DIR_ENV "TESSAROID_LOCK_DIR"

#endif
