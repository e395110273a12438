#ifndef BOOTROMSIM_PTY_SERVER_H
#define BOOTROMSIM_PTY_SERVER_H

// Serves a byte machine (a simulated boot ROM) on the master side of a
// pseudo-terminal. Clients open slavePath() like a serial port. A pty has
// no modem lines and moves bytes at any line rate; a RateHandler is told
// the rate the client has set, so the machine can play a UART that only
// understands its own rate.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace bootromsim {

class PtyServer {
   public:
    // Called on the server thread with each chunk read from the client;
    // returns the bytes to send back.
    using Handler = std::function<std::string(const uint8_t* data, size_t length)>;
    // The same, with the client's line rate in bits per second (0 when the
    // terminal settings cannot be read).
    using RateHandler =
        std::function<std::string(const uint8_t* data, size_t length, uint32_t lineRate)>;

    explicit PtyServer(Handler handler);
    explicit PtyServer(RateHandler handler);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Opens the pty and starts serving; false (with error()) on failure.
    bool start();
    // Stops the thread and closes the pty; also done by the destructor.
    void stop();

    const std::string& slavePath() const { return slavePath_; }
    const std::string& error() const { return error_; }
    // Bytes that arrived from the client, in total.
    uint64_t bytesReceived() const { return received_.load(); }

   private:
    void sRun();
    uint32_t sLineRate() const;

    RateHandler handler_;
    int master_ = -1;
    int slaveKeep_ = -1;  // held open so the master never sees a hang-up
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::string slavePath_;
    std::string error_;
    std::atomic<uint64_t> received_{0};
};

}  // namespace bootromsim

#endif
