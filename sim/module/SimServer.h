// The transports of a simulated device and the loop that serves them:
//   - TCP: a listening socket, one host at a time; the wire carries bare
//     packets (address, length, data).
//   - a serial pseudo-terminal: packets framed with CRC-8 and COBS, each
//     frame ended by 0x00.
//   - the TCP/IP discovery responder: 16-byte requests on 232.2.2.2 UDP
//     9888, replies to the sender on UDP 9889, sent from the announce
//     address when one is given.
// A restart of the device drops the link: the TCP host is disconnected and
// the port refuses connections until the device is back; the pty stays but
// the device neither listens nor answers meanwhile.
#ifndef TESSAROID_SIM_SERVER_H
#define TESSAROID_SIM_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"

namespace tsim {

constexpr uint16_t kDiscoveryRequestPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";

struct ServerConfig {
    bool tcp = false;
    std::string tcpHost = "127.0.0.1";
    uint16_t tcpPort = 0;  // 0: any free port
    bool pty = false;
    bool announce = false;
    std::string announceInterface = "0.0.0.0";  // interface that joins the group and replies
    // The port discovery replies name; 0: the TCP port. A relay in front
    // of the device gives its own.
    uint16_t announcedPort = 0;
};

// Frames one serialised packet for the serial wire: COBS(packet, CRC-8), 0x00.
std::vector<uint8_t> serialFrame(const std::vector<uint8_t>& wire);
// Takes back one frame body (without the 0x00): the packet bytes, or an
// empty vector when the frame is damaged.
std::vector<uint8_t> serialUnframe(const std::vector<uint8_t>& body);

class Server {
   public:
    Server(Device& device, const ServerConfig& config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens every endpoint and starts serving on a thread of its own.
    bool start(std::string* error);
    void stop();

    // One line per endpoint: "tcp 127.0.0.1:PORT", "pty /dev/pts/N",
    // "announce 232.2.2.2:9888".
    std::vector<std::string> endpoints() const;
    uint16_t tcpPort() const { return tcpPort_.load(); }
    const std::string& ptyPath() const { return ptyPath_; }

   private:
    struct Pending {
        std::vector<uint8_t> bytes;
        Clock::time_point due;
    };
    struct Link {
        const char* name = "";
        int fd = -1;
        Device::SessionId session = 0;
        std::vector<Pending> pending;
    };

    void run();
    bool openListener(std::string* error);
    void closeLink(Link& link, const char* reason);
    void apply(Link& link, Device::Result&& result, bool serial);
    void flush(Link& link, Clock::time_point now, bool serial);
    void onTcpReadable();
    void onTcpConnection(int fd, Clock::time_point now);
    void admitTcp(int fd);
    void settleNewcomer(Clock::time_point now);
    void onPtyReadable();
    void onDiscovery();
    void wake();
    void checkRestart();

    Device& device_;
    ServerConfig config_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    int wakePipe_[2] = {-1, -1};

    int listenFd_ = -1;
    std::atomic<uint16_t> tcpPort_{0};  // read by other threads; rewritten on re-listen
    Link tcp_;
    std::vector<uint8_t> tcpAssembly_;
    // A host that connected while another was still there: it gets the
    // link if the other's end arrives soon, else it is turned away.
    int newcomerFd_ = -1;
    Clock::time_point newcomerSince_{};

    int ptySlave_ = -1;
    std::string ptyPath_;
    Link pty_;
    std::vector<uint8_t> ptyFrame_;
    bool ptyOverflow_ = false;

    int udpFd_ = -1;
    uint32_t restartsSeen_ = 0;
};

}  // namespace tsim

#endif
