// A simulated device as seen from its links: one module, or a router with
// modules behind it on its I2C bus. It answers link control (sync, routing),
// sends and checks heartbeats, routes packets to the addressed module,
// streams samples, applies the fault plan and traces every packet.
//
// Transports (TCP, serial pty, later USB) own the wire and call in here with
// whole packets; every call is thread-safe. A transport opens a session when
// a host connects, feeds it received packets, asks it for due unsolicited
// traffic, and drops the connection when a result says so.
#ifndef TESSAROID_SIM_DEVICE_H
#define TESSAROID_SIM_DEVICE_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimFaults.h"
#include "SimModule.h"
#include "SimTypes.h"

namespace tsim {

struct DeviceConfig {
    ModuleConfig module;
    std::vector<ModuleConfig> behind;  // modules on the I2C bus of a router
    std::vector<Fault> faults;
    uint32_t seed = 1;
    Millis restartDelay{300};  // how long a restarting module stays away
    Millis streamInterval{100};
};

struct HeartbeatRecord {
    uint8_t sent = 0;
    bool answered = false;
    uint8_t answer = 0;
    bool correct = false;
};

struct HeartbeatStats {
    uint32_t sent = 0;
    uint32_t suppressed = 0;  // withheld by a no-heartbeat fault
    uint32_t answeredOk = 0;
    uint32_t answeredWrong = 0;
    uint32_t unanswered = 0;              // a new heartbeat went out before the answer
    std::vector<HeartbeatRecord> recent;  // the last kRecent heartbeats
    static constexpr size_t kRecent = 64;
};

struct ModuleStatus {
    bool present = false;
    SimModule::Mode mode = SimModule::Mode::Firmware;
    uint32_t version = 0;
    uint32_t build = 0;
    uint32_t serial = 0;
    std::string name;
    bool routeToMe = false;
    bool streaming = false;
    uint64_t flashBytesWritten = 0;
};

class Device {
   public:
    using SessionId = uint32_t;
    using TraceSink = std::function<void(const std::string&)>;

    struct Outgoing {
        std::vector<uint8_t> wire;  // address, length, data
        Clock::time_point due;
    };
    struct Result {
        std::vector<Outgoing> out;
        bool close = false;  // drop the connection (and forget the session)
    };

    explicit Device(const DeviceConfig& config, Clock::time_point now = Clock::now());

    void setTrace(TraceSink sink);
    // Listeners hear about restarts, from whatever thread caused them.
    void onRestart(std::function<void()> listener);

    // Starts a session for a newly connected host; 0 while the device is
    // restarting (the host then cannot connect).
    SessionId open(const std::string& via, Clock::time_point now = Clock::now());
    void close(SessionId id, const char* reason);
    Result receive(SessionId id, const SimPacket& packet, Clock::time_point now = Clock::now());
    Result tick(SessionId id, Clock::time_point now = Clock::now());
    Clock::time_point nextDue(SessionId id) const;
    Clock::time_point offlineUntil() const;
    uint32_t restarts() const;

    // The serial transport asks per frame.
    bool corruptFrame();
    uint32_t draw(uint32_t below);
    void trace(const std::string& via, const std::string& text);

    // Inspection and set-up, for tests and the command line.
    uint8_t address() const { return config_.module.address; }
    HeartbeatStats heartbeats() const;
    uint32_t requests(Step step) const;
    ModuleStatus status(uint8_t module) const;
    std::vector<uint8_t> flash(uint8_t module, uint32_t address, size_t length) const;
    std::vector<uint8_t> loaderImage(uint8_t module, uint32_t address, size_t length) const;
    // Runs f on the module at that address under the device lock; false when
    // there is none.
    bool withModule(uint8_t module, const std::function<void(SimModule&)>& f);

   private:
    struct Session {
        std::string via;
        bool routing = true;
        uint8_t interval = 0;
        Clock::time_point nextHeartbeat = Clock::time_point::max();
        int outstanding = -1;
    };
    struct Slot {
        std::unique_ptr<SimModule> module;
        Clock::time_point offlineUntil{};
    };

    Slot* find(uint8_t address);
    const Slot* find(uint8_t address) const;
    void emit(Session& s, Result& r, uint8_t from, std::vector<uint8_t> data, Clock::time_point due,
              bool drop, const char* why);
    void restartTop(SimModule::Restart into, Clock::time_point now, Result& r);
    void flood(Session& s, Result& r, uint8_t from, uint32_t packets, Clock::time_point due);
    // SimDeviceHeartbeats.cpp
    void sendHeartbeat(Session& s, Result& r, uint8_t interval, Clock::time_point now);
    void judgeHeartbeatAnswer(Session& s, uint8_t answer);
    void traceLocked(const std::string& via, const std::string& text);
    void endSessionLocked(SessionId id);

    mutable std::mutex mutex_;
    DeviceConfig config_;
    Clock::time_point start_;
    std::map<uint8_t, Slot> modules_;
    std::map<SessionId, Session> sessions_;
    SessionId nextSession_ = 1;
    SessionId streamOwner_ = 0;
    FaultPlan faults_;
    HeartbeatStats heartbeats_;
    uint8_t heartbeatCounter_ = 0;
    Clock::time_point offlineUntil_{};
    uint32_t restarts_ = 0;
    TraceSink trace_;
    std::vector<std::function<void()>> restartListeners_;
};

}  // namespace tsim

#endif
