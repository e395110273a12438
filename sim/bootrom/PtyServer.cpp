/*
 * Runs a background thread that carries bytes between a pseudo-terminal and a handler function.
 * start() opens the master, one slave descriptor and a wake-up pipe before it launches sRun(), so
 * the thread finds them ready. sRun() hands each chunk it reads to handler_ and queues the answer
 * until the master takes it. stop() wakes and joins the thread before it closes the descriptors.
 */
#include "PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bootromsim {

PtyServer::PtyServer(Handler handler)
    : handler_([h = std::move(handler)](const uint8_t* d, size_t n, uint32_t) { return h(d, n); }) {
}

PtyServer::PtyServer(RateHandler handler) : handler_(std::move(handler)) {}

// Returns 0 both when the settings cannot be read and when the output speed is not in the table.
uint32_t PtyServer::sLineRate() const {
    // On the master side the terminal settings are the client's.
    struct termios t;
    if (tcgetattr(master_, &t) != 0) return 0;
    static const struct {
        speed_t speed;
        uint32_t rate;
    } kRates[] = {{B1200, 1200},     {B2400, 2400},    {B4800, 4800},   {B9600, 9600},
                  {B19200, 19200},   {B38400, 38400},  {B57600, 57600}, {B115200, 115200},
                  {B230400, 230400}, {B460800, 460800}};
    const speed_t speed = cfgetospeed(&t);
    for (const auto& r : kRates)
        if (r.speed == speed) return r.rate;
    return 0;
}

PtyServer::~PtyServer() {
    stop();
}

bool PtyServer::start() {
    if (master_ >= 0) return true;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // errno goes into the text before stop() runs, because its close() calls may change it.
        error_ = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        stop();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof(name)) != 0) {
        error_ = std::string("ptsname: ") + strerror(errno);
        stop();
        return false;
    }
    slavePath_ = name;
    slaveKeep_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slaveKeep_ < 0) {
        error_ = std::string("cannot open ") + name + ": " + strerror(errno);
        stop();
        return false;
    }
    // Raw until a client sets its own modes: the line discipline must not
    // echo the ROM's answers back into the ROM.
    struct termios t;
    if (tcgetattr(slaveKeep_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slaveKeep_, TCSANOW, &t);
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        stop();
        return false;
    }
    thread_ = std::thread(&PtyServer::sRun, this);
    return true;
}

// A second call does nothing: the thread is no longer joinable and the descriptors are -1. The
// handler must not call this, as it runs on the very thread being joined.
void PtyServer::stop() {
    if (thread_.joinable()) {
        const char b = 'x';
        (void)!write(wake_[1], &b, 1);
        thread_.join();
    }
    for (int* fd : {&master_, &slaveKeep_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void PtyServer::sRun() {
    std::string pending;
    uint8_t buffer[4096];
    for (;;) {
        // POLLOUT is requested only while bytes wait; an idle, writable master would otherwise
        // make poll() return at once and spin the loop.
        struct pollfd fds[2] = {
            {master_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n > 0) {
                received_ += static_cast<uint64_t>(n);
                pending += handler_(buffer, static_cast<size_t>(n), sLineRate());
            }
        }
        if (!pending.empty()) {
            const ssize_t n = write(master_, pending.data(), pending.size());
            // A write may be partial: if 60 of 100 bytes are taken, the other 40 stay queued for
            // the next round.
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
        }
    }
}

}  // namespace bootromsim
