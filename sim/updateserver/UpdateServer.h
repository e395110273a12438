// A local update server for tests and for trying the updater by hand.
//
// It answers the update server's requests on the path /cgi/u over HTTP or
// HTTPS, bound to loopback only, from a directory tree:
//
//   <root>/<SERIAL>/<N>.bird   builds offered to device SERIAL (8 upper-case
//                              hex digits); the version comes from the file
//   <root>/<SERIAL>/fwid       firmware identifier (optional)
//   <root>/<SERIAL>/jwt        the device's token (optional; else one is made)
//   <root>/recovery.txt        lines "W0 W1 W2 W3 SERIAL BUILD" (hex words,
//                              hex serial, decimal build) for op=fix
//
// Every request is recorded (the raw target, query string included), and
// switches make it misbehave the ways a real server might.
#ifndef SIM_UPDATESERVER_UPDATESERVER_H
#define SIM_UPDATESERVER_UPDATESERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace updateserver {

struct Misbehaviour {
    int status = 200;               // HTTP status of every reply
    std::string first_line = "ok";  // the first reply line
    bool empty_lines = false;       // empty lines before and between the lines
    bool crlf = false;              // CR LF line ends
    int drop_line = 0;              // leave out reply line N (1-based; 0 = none)
    bool empty_bird = false;        // op=bird: the BIRD line is empty
    bool bad_base64 = false;        // op=bird: the BIRD line is not base64
    int delay_ms = 0;               // wait this long before answering
    bool use_body = false;          // answer with `body` exactly, whatever was asked
    std::string body;
    bool endless_body = false;  // after the "ok" line, base64 text that never ends
    int trickle_ms = 0;         // send the reply one byte at a time, this far apart
    std::string only_op;        // apply the switches above to this op only
};

struct Options {
    std::string root;
    std::string host = "127.0.0.1";  // loopback only: 127.0.0.1, ::1 or localhost
    int port = 0;                    // 0: any free port
    std::string cert_file;           // HTTPS when both are given
    std::string key_file;
    Misbehaviour misbehaviour;
};

// The identifier a device gets when its directory has no fwid file. The
// blank and slash make sure clients encode it in later queries.
std::string DefaultFirmwareId(uint32_t serial);
// The token a device gets when its directory has no jwt file.
std::string DefaultToken(uint32_t serial);

class UpdateServer {
   public:
    explicit UpdateServer(Options options);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Binds and starts serving; throws std::runtime_error when it cannot.
    void Start();
    void Stop();

    int port() const { return port_; }
    // e.g. http://127.0.0.1:40123/cgi/u
    std::string url() const;

    // Raw request targets in the order received ("/cgi/u?op=hi&rv=2&").
    std::vector<std::string> requests() const;
    // Waits (bounded) until at least `count` requests have been answered.
    bool WaitForRequests(size_t count, int timeout_ms) const;

    void SetMisbehaviour(const Misbehaviour& misbehaviour);

    // Called on the serving thread with the op of each request, before the
    // reply is made (tests use it to hold a reply until they are ready).
    void SetRequestHook(std::function<void(const std::string& op)> hook);

    // Called with one line per request answered (the request log).
    void SetLogger(std::function<void(const std::string& line)> logger);

   private:
    struct Reply {
        int status = 200;
        std::vector<std::string> lines;
    };
    Reply Answer(const std::string& op, const std::function<std::string(const char*)>& param,
                 bool& known_op);
    std::string Render(const std::string& op, Reply reply, int& status);
    // The misbehaviour that applies to `op`.
    Misbehaviour For(const std::string& op) const;
    bool Delay(int ms);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listen_returned_{false};
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    size_t answered_ = 0;
    std::function<void(const std::string&)> hook_;
    std::function<void(const std::string&)> logger_;
};

}  // namespace updateserver

#endif
