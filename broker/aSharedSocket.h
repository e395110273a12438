#ifndef TESSAROID_ASHAREDSOCKET_H
#define TESSAROID_ASHAREDSOCKET_H

/* A ZeroMQ socket that several threads use, one at a time under its lock,
 * while one of them (the sleeper) waits for frames outside the lock, so
 * that no relay thread has to stand between the socket and its users.
 *
 * The sleeper waits on the socket's notification descriptor. That only
 * says the socket has work to do, and whichever thread next touches the
 * socket does it: a thread that used the socket may so have taken the news
 * of a frame the sleeper waits for. Every such thread calls notifyLocked
 * before it lets the lock go, which wakes the sleeper (aStreamWake.h) when
 * a frame is waiting. So once the sleeper itself has found no frame, any
 * frame that comes later either shows on the descriptor or wakes it, and
 * it may sleep without asking the socket again (drainedLocked). C++ only. */

#include <czmq.h>
#include <stdint.h>

#include <mutex>

class aSharedSocket {
   public:
    enum class Wake { Readable, Woken, TimedOut, Failed };

    aSharedSocket() = default;
    ~aSharedSocket() { close(); }
    aSharedSocket(const aSharedSocket&) = delete;
    aSharedSocket& operator=(const aSharedSocket&) = delete;

    /* Takes the socket over and makes the wake-up. False when that fails
     * (the socket is still taken: close releases it). */
    bool open(zsock_t* socket);
    /* Closes the socket and the wake-up; nobody may use them any more. */
    void close();

    std::mutex& lock() { return lock_; }
    /* The socket's handle, for zmq_* calls under the lock. */
    void* handle() const { return handle_; }
    zsock_t* socket() const { return socket_; }

    /* Under the lock: whether a frame waits to be received. */
    bool readableLocked() const;
    /* Under the lock, after a thread other than the sleeper used the socket. */
    void notifyLocked();
    /* Wakes the sleeper whatever the socket holds (it has other work). */
    void wakeLocked();
    /* Under the lock, by the sleeper after each receive without waiting:
     * whether it found no frame. After none, its next await need not ask
     * the socket (each question costs system calls) before it sleeps. */
    void drainedLocked(bool drained) { drained_ = drained; }

    /* The sleeper: waits until a frame may be waiting (Readable), another
     * thread woke it (Woken) or the time is up. Without the lock. `due`,
     * when given, is asked under the lock before the sleeper sleeps: true
     * ends the wait at once (Woken). A wake-up given after that question
     * ends the sleep, so one given for work `due` would see is never lost;
     * one given while nobody waits ends the next wait. */
    Wake await(uint32_t timeoutMs, bool (*due)(void*) = nullptr, void* context = nullptr);

   private:
    std::mutex lock_;
    zsock_t* socket_ = nullptr;
    void* handle_ = nullptr;
    zmq_fd_t signal_ = -1;
    int wake_ = -1;
    bool drained_ = false; /* the sleeper's */
};

#endif
