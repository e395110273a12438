// A simulated module (in this process) on loopback TCP and a pty, with its
// trace collected so that tests can see what reached the device.
#ifndef TESSAROID_TESTS_LINK_SIM_H
#define TESSAROID_TESTS_LINK_SIM_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"
#include "aLink.h"

namespace linktest {

// Each trace line of the device is appended to one list under a mutex and wakes the waiters, which
// search that list again from its start. The list is never cleared, so results cover the object's
// whole life. Links can be made once the server has started.
class SimModule {
   public:
    explicit SimModule(tsim::DeviceConfig config, bool pty = false) {
        device = std::make_unique<tsim::Device>(config);
        // Set before the server starts, so that the trace of the first connection is collected
        // too.
        device->setTrace([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(line);
            cv_.notify_all();
        });
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.pty = pty;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        started = server->start(&error);
        // A failed start is reported but the object still gets built, so callers check started
        // before they make links.
        EXPECT_TRUE(started) << error;
    }
    ~SimModule() {
        // Members are destroyed in reverse order, the mutex and the lines before the server;
        // stopping here comes while the trace callback can still use them.
        if (server) server->stop();
    }

    uint32_t serial() const { return serial_; }
    uint32_t tcpLink(uint32_t serial = 0) {
        // The address goes in network byte order, the port as the server gives it.
        return aLink_CreateTCPIP(serial ? serial : serial_, htonl(INADDR_LOOPBACK),
                                 server->tcpPort());
    }
    uint32_t ptyLink(uint32_t serial = 0) {
        return aLink_CreateSerial(serial ? serial : serial_, server->ptyPath().c_str(), 115200);
    }

    // Packets the device received ("AF 01", "02 03 | 17 01 02"), in order.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> g(m_);
        return sReceived(lines_);
    }
    // Waits until pred(received packets) holds.
    template <typename Pred>
    bool waitReceived(Pred pred, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> g(m_);
        // pred runs with m_ held, so it must not call received(), which locks the same mutex.
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return pred(sReceived(lines_)); });
    }
    // Waits for a trace line containing text.
    bool waitTrace(const std::string& text, size_t count = 1, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            // Earlier lines count too: to await a new match after two old ones, pass 3.
            for (const auto& l : lines_) n += l.find(text) != std::string::npos;
            return n >= count;
        });
    }

    // Declared before the server, which is built on a reference to it, and so destroyed after it.
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    bool started = false;

   private:
    static std::vector<std::string> sReceived(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            const size_t at = l.find("<- ");
            if (at == std::string::npos) continue;
            std::string packet = l.substr(at + 3);
            const size_t end = packet.find("   ");
            // Without three spaces end is npos and the whole rest is kept; "<- AF 01   x" gives
            // "AF 01".
            out.push_back(packet.substr(0, end));
        }
        return out;
    }

    uint32_t serial_ = 0x40F5849A;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace linktest

#endif
