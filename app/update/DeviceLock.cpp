#include "DeviceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "UpdaterDisplayInterface.h"

namespace {

const char* sDirectory() {
    const char* dir = getenv(DEVICE_LOCK_DIR_ENV);
    return dir && *dir ? dir : "/run/lock";
}

// Record locks belong to the process: its threads would all get the same
// one, so the serial numbers held here are kept apart in the process too.
std::mutex& sHeldLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
// A child made by fork holds none of its parent's locks.
std::set<uint32_t>& sHeld() {
    static std::set<uint32_t>* held = new std::set<uint32_t>();
    static pid_t owner = 0;
    if (owner != getpid()) {
        held->clear();
        owner = getpid();
    }
    return *held;
}

std::string sPath(uint32_t serial) {
    char name[64];
    snprintf(name, sizeof name, "/tessaroid-updater-%08X.lock", serial);
    return sDirectory() + std::string(name);
}

// Only a directory that no other user can empty under us: root's or ours,
// and sticky if others may write to it.
bool sSafeDirectory(std::string* problem) {
    const char* dir = sDirectory();
    struct stat st;
    if (lstat(dir, &st) != 0) {
        *problem = std::string(dir) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
        *problem = std::string(dir) + ": not a directory that only its owner can empty";
        return false;
    }
    return true;
}

// Opens the lock file without following a link and without blocking on
// something planted in its place. An existing file is opened without
// O_CREAT: the kernel refuses O_CREAT on another user's file in a sticky
// directory (protected_regular).
int sOpen(const std::string& path, std::string* problem) {
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            // Every user's updater must be able to lock it, whatever the umask.
            fchmod(fd, 0666);
            break;
        }
        if (errno != EEXIST) break;
    }
    if (fd < 0) {
        *problem = path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        *problem = path + ": not a plain lock file";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

DeviceLock::DeviceLock(uint32_t serial) : serial_(serial) {
    {
        std::lock_guard<std::mutex> guard(sHeldLock());
        if (!sHeld().insert(serial).second) {
            state_ = State::Taken;
            holder_ = getpid();
            return;
        }
    }
    const std::string path = sPath(serial);
    if (sSafeDirectory(&problem_)) fd_ = sOpen(path, &problem_);
    if (fd_ >= 0) {
        struct flock whole;
        memset(&whole, 0, sizeof whole);
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd_, F_SETLK, &whole) == 0) {
            state_ = State::Held;
            return;
        }
        if (errno == EACCES || errno == EAGAIN) {
            state_ = State::Taken;
            struct flock who;
            memset(&who, 0, sizeof who);
            who.l_type = F_WRLCK;
            who.l_whence = SEEK_SET;
            if (fcntl(fd_, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) holder_ = who.l_pid;
        } else {
            problem_ = path + ": " + strerror(errno);
        }
        close(fd_);
        fd_ = -1;
    }
    std::lock_guard<std::mutex> guard(sHeldLock());
    sHeld().erase(serial);
}

DeviceLock::~DeviceLock() {
    if (state_ != State::Held) return;
    // The file stays: removing it would let a run that opened it just
    // before lock a file nobody else sees.
    close(fd_);
    std::lock_guard<std::mutex> guard(sHeldLock());
    sHeld().erase(serial_);
}

bool DeviceLockHeld(const DeviceLock& lock, uint32_t serial, UpdaterDisplayInterface& display) {
    switch (lock.state()) {
        case DeviceLock::State::Held:
            return true;
        case DeviceLock::State::Taken:
            display.message(UpdaterDisplayInterface::ERROR,
                            "Device [%08X] is being updated by another updater (pid %d)", serial,
                            static_cast<int>(lock.holder()));
            return false;
        case DeviceLock::State::Unavailable:
            display.message(UpdaterDisplayInterface::ERROR,
                            "Device [%08X] cannot be locked for the update: %s", serial,
                            lock.problem().c_str());
            return false;
    }
    return false;
}
