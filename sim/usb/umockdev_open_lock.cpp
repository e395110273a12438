// umockdev's preload (0.17) records which descriptors stand for emulated
// device nodes without a lock of its own: when threads of one process open
// and close nodes at once, a node's new descriptor now and then goes
// unrecorded (about once in 2000 opens with six threads), and every ioctl
// on it then reaches the stand-in file and fails with ENOTTY. A real kernel
// has no such gap. Here opens and closes in the process take turns, while
// all else (transfers, claims, the library's own locking) stays concurrent.
// Test programs whose own threads open emulated nodes link this file; the
// bus puts its shared-library build (libumockdev-open-lock.so) in front of
// umockdev's preload for every program it starts, so that the turns wrap
// the preload's own bookkeeping.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>

#include <mutex>

namespace {

std::mutex& sTurn() {
    static std::mutex* turn = new std::mutex();  // never destroyed: closes run until exit
    return *turn;
}

// A child forked while another thread held the turn would wait for it
// forever at its first open; fork waits for the turn instead.
const int sForkTakesTheTurn =
    pthread_atfork([] { sTurn().lock(); }, [] { sTurn().unlock(); }, [] { sTurn().unlock(); });

template <typename F>
F sNext(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t sMode(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto next = sNext<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = sMode(flags, args);
    va_end(args);
    std::lock_guard<std::mutex> turn(sTurn());
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto next = sNext<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = sMode(flags, args);
    va_end(args);
    std::lock_guard<std::mutex> turn(sTurn());
    return next(path, flags, mode);
}

int __open_2(const char* path, int flags) {
    static auto next = sNext<int (*)(const char*, int)>("__open_2");
    std::lock_guard<std::mutex> turn(sTurn());
    return next(path, flags);
}

int __open64_2(const char* path, int flags) {
    static auto next = sNext<int (*)(const char*, int)>("__open64_2");
    std::lock_guard<std::mutex> turn(sTurn());
    return next(path, flags);
}

int close(int fd) {
    static auto next = sNext<int (*)(int)>("close");
    std::lock_guard<std::mutex> turn(sTurn());
    return next(fd);
}

}  // extern "C"
