#include "aSharedSocket.h"

#include <errno.h>
#include <stdio.h>

#include <atomic>

#include "aTime.h"

bool aSharedSocket::open(zsock_t* socket) {
    socket_ = socket;
    if (!socket_) return false;
    handle_ = zsock_resolve(socket_);
    size_t size = sizeof signal_;
    if (zmq_getsockopt(handle_, ZMQ_FD, &signal_, &size) != 0) return false;
    /* Named after this object and a serial, so that pairs never meet. */
    static std::atomic<uint32_t> serial{0};
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaroid-shared-%p-%u",
             static_cast<const void*>(this), serial.fetch_add(1));
    wakeReceiver_ = zsock_new(ZMQ_PAIR);
    wakeSender_ = zsock_new(ZMQ_PAIR);
    return wakeReceiver_ && wakeSender_ && zsock_bind(wakeReceiver_, "%s", endpoint) == 0 &&
           zsock_connect(wakeSender_, "%s", endpoint) == 0;
}

void aSharedSocket::close() {
    zsock_destroy(&socket_);
    zsock_destroy(&wakeSender_);
    zsock_destroy(&wakeReceiver_);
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
    zmq_send(zsock_resolve(wakeSender_), "", 1, ZMQ_DONTWAIT);
}

aSharedSocket::Wake aSharedSocket::await(uint32_t timeoutMs, void* other, bool (*due)(void*),
                                         void* context) {
    void* wake = zsock_resolve(wakeReceiver_);
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        /* Wake-ups are drained before the socket is asked, so news a user
         * takes after the question still ends the poll below. */
        char byte = 0;
        while (zmq_recv(wake, &byte, 1, ZMQ_DONTWAIT) >= 0) {
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (readableLocked()) return Wake::Readable;
            if (due && due(context)) return Wake::Woken;
        }
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (spent >= timeoutMs) return Wake::TimedOut;
        zmq_pollitem_t items[3] = {
            {nullptr, signal_, ZMQ_POLLIN, 0}, {wake, 0, ZMQ_POLLIN, 0}, {other, 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, other ? 3 : 2, static_cast<long>(timeoutMs - spent));
        if (ready < 0 && zmq_errno() != EINTR) return Wake::Failed;
        if (other && (items[2].revents & ZMQ_POLLIN)) return Wake::Other;
        if (items[1].revents & ZMQ_POLLIN) return Wake::Woken;
    }
}
