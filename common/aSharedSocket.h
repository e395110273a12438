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
 * before it lets the lock go, which wakes the sleeper through an inproc
 * pair when a frame is waiting. C++ only. */

#include <czmq.h>
#include <stdint.h>

#include <mutex>

class aSharedSocket {
   public:
    enum class Wake { Readable, Woken, Other, TimedOut, Failed };

    aSharedSocket() = default;
    ~aSharedSocket() { close(); }
    aSharedSocket(const aSharedSocket&) = delete;
    aSharedSocket& operator=(const aSharedSocket&) = delete;

    /* Takes the socket over and makes the wake-up pair. False when that
     * fails (the socket is still taken: close releases it). */
    bool open(zsock_t* socket);
    /* Closes the socket and the pair; nobody may use them any more. */
    void close();

    std::mutex& lock() { return lock_; }
    /* The socket's handle, for zmq_* calls under the lock. */
    void* handle() const { return handle_; }
    zsock_t* socket() const { return socket_; }

    /* Under the lock: whether a frame waits to be received. */
    bool readableLocked() const;
    /* Under the lock, after a thread other than the sleeper used the socket. */
    void notifyLocked();
    /* Under the lock: wakes the sleeper whatever the socket holds (it has
     * other work). */
    void wakeLocked();

    /* The sleeper: waits until a frame may be waiting (Readable), another
     * thread woke it (Woken), `other` (a socket handle) has input (Other),
     * or the time is up. Without the lock. `due`, when given, is asked under
     * the lock after pending wake-ups are taken: true ends the wait at once
     * (Woken), so that a wake-up for work it sees is never lost. */
    Wake await(uint32_t timeoutMs, void* other = nullptr, bool (*due)(void*) = nullptr,
               void* context = nullptr);

   private:
    std::mutex lock_;
    zsock_t* socket_ = nullptr;
    void* handle_ = nullptr;
    zmq_fd_t signal_ = -1;
    zsock_t* wakeSender_ = nullptr;   /* under the lock */
    zsock_t* wakeReceiver_ = nullptr; /* the sleeper's */
};

#endif
