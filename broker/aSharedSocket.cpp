/*
 * Lets one thread sleep on a ZeroMQ socket that other threads use under the same lock. The sleeper
 * waits unlocked on the socket's descriptor and a wake descriptor. ZMQ_FD signals only changes, so
 * another thread's use can swallow one; notifyLocked, called before unlocking, then wakes the
 * sleeper.
 */
#include "aSharedSocket.h"

#include "aStreamWake.h"
#include "aTime.h"

// After a failure the socket stays owned here until close().
bool aSharedSocket::open(zsock_t* socket) {
    socket_ = socket;
    if (!socket_) return false;
    handle_ = zsock_resolve(socket_);
    size_t size = sizeof signal_;
    if (zmq_getsockopt(handle_, ZMQ_FD, &signal_, &size) != 0) return false;
    wake_ = aStreamWake_Create();
    return wake_ >= 0;
}

void aSharedSocket::close() {
    zsock_destroy(&socket_);
    aStreamWake_Destroy(&wake_);
    handle_ = nullptr;
    signal_ = -1;
}

bool aSharedSocket::readableLocked() const {
    int events = 0;
    size_t size = sizeof events;
    return zmq_getsockopt(handle_, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
}

void aSharedSocket::notifyLocked() {
    if (readableLocked()) wakeLocked();
}

void aSharedSocket::wakeLocked() {
    aStreamWake_Signal(wake_);
}

aSharedSocket::Wake aSharedSocket::await(uint32_t timeoutMs, bool (*due)(void*), void* context) {
    const uint32_t start = aTime_GetMSTicks();
    // A set drained_ skips the first readiness check, for this call only.
    bool ask = !drained_;
    drained_ = false;
    for (;;) {
        if (ask || due) {
            std::lock_guard<std::mutex> guard(lock_);
            if (ask && readableLocked()) return Wake::Readable;
            if (due && due(context)) return Wake::Woken;
        }
        /* Whatever woke the descriptor is asked about next time round. */
        ask = true;
        // Unsigned subtraction survives tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= timeoutMs) return Wake::TimedOut;
        bool woken = false;
        const aErr err = aStreamWake_Poll(signal_, wake_, timeoutMs - spent, &woken);
        if (err == aErrIO) return Wake::Failed;
        if (woken) return Wake::Woken;
    }
}
