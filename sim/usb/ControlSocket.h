// A line protocol on a Unix stream socket, for driving a simulator while
// another program runs against it: each line a client sends is answered
// with the handler's reply and a newline. Clients are served one at a time,
// in the order they connect; a line longer than kMaxLine ends its
// connection. The handler runs on the socket's own thread.
#ifndef TESSAROID_SIM_CONTROL_SOCKET_H
#define TESSAROID_SIM_CONTROL_SOCKET_H

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tsim {

class ControlSocket {
   public:
    using Handler = std::function<std::string(const std::string& line)>;
    static constexpr size_t kMaxLine = 4096;

    ControlSocket(std::string path, Handler handler);
    // Stops serving and removes the socket's file.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Creates the socket and starts serving; false with the reason when the
    // path is taken (by anything but a socket nobody answers on any more).
    bool start(std::string* error);
    void stop();

    // Client side: sends one line to the socket at path and gives the reply
    // (without its newline); false with the reason when the socket cannot be
    // reached or gives no reply within timeoutMs.
    static bool send(const std::string& path, const std::string& line, std::string* reply,
                     int timeoutMs = 10000);

   private:
    void sRun();
    void sServe(int client);

    std::string path_;
    Handler handler_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tsim

#endif
