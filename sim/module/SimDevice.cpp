#include "SimDevice.h"

#include <algorithm>
#include <cstdio>

#include "aUEI.h"

namespace tsim {

namespace {

Clock::time_point sLater(Clock::time_point a, Clock::time_point b) {
    return a < b ? b : a;
}

std::string sPacketText(const std::vector<uint8_t>& wire) {
    // address and length apart from the data, so an exchange reads easily
    std::string out = hexBytes({wire.begin(), wire.begin() + std::min<size_t>(2, wire.size())});
    if (wire.size() > 2) out += " | " + hexBytes({wire.begin() + 2, wire.end()});
    return out;
}

}  // namespace

// Modules behind the router are built first, because the top module is then told their addresses
// as its I2C targets.
Device::Device(const DeviceConfig& config, Clock::time_point now)
    : config_(config), start_(now), faults_(config.seed) {
    for (const Fault& f : config_.faults) faults_.add(f);
    std::vector<uint8_t> busAddresses;
    for (ModuleConfig behind : config_.behind) {
        // The loop variable is a copy, so filling in the top module's address as default router
        // leaves config_ unchanged.
        if (behind.router == 0) behind.router = config_.module.address;
        Slot slot;
        slot.module = std::make_unique<SimModule>(behind, now);
        slot.module->setStreamInterval(config_.streamInterval);
        busAddresses.push_back(behind.address);
        modules_[behind.address] = std::move(slot);
    }
    Slot top;
    top.module = std::make_unique<SimModule>(config_.module, now);
    top.module->setStreamInterval(config_.streamInterval);
    top.module->setI2CTargets(busAddresses);
    // Stored last, so the top module replaces a module behind it that was configured with the same
    // address.
    modules_[config_.module.address] = std::move(top);
}

void Device::setTrace(TraceSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = std::move(sink);
}

// Listeners run inside restartTop() with mutex_ held. One that calls a locking method of this
// device would deadlock.
void Device::onRestart(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    restartListeners_.push_back(std::move(listener));
}

// The caller holds mutex_, and so the sink must not call back into the device. Times count from
// construction: 1.25 seconds is printed as 1.250.
void Device::traceLocked(const std::string& via, const std::string& text) {
    if (!trace_) return;
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    char head[48];
    std::snprintf(head, sizeof head, "[%9.3f] %-4s ", seconds, via.c_str());
    trace_(head + text);
}

void Device::trace(const std::string& via, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    traceLocked(via, text);
}

Device::Slot* Device::find(uint8_t address) {
    auto it = modules_.find(address);
    return it == modules_.end() ? nullptr : &it->second;
}

const Device::Slot* Device::find(uint8_t address) const {
    auto it = modules_.find(address);
    return it == modules_.end() ? nullptr : &it->second;
}

// Returns 0 while the device is still restarting. 0 also marks a stream without an owner, so it
// can't serve as a session id.
Device::SessionId Device::open(const std::string& via, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now < offlineUntil_) return 0;
    SessionId id = nextSession_++;
    Session s;
    s.via = via;
    sessions_[id] = s;
    traceLocked(via, "** host connected");
    return id;
}

// Only the end of the stream owner's session resets the modules; when another session ends, the
// stream carries on. References to the erased session are invalid afterwards.
void Device::endSessionLocked(SessionId id) {
    sessions_.erase(id);
    if (streamOwner_ == id) {
        streamOwner_ = 0;
        for (auto& m : modules_) m.second.module->endSession();
    }
}

// An unknown id is ignored, so a transport may still close a session that a restart or a fault has
// already removed.
void Device::close(SessionId id, const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    traceLocked(it->second.via, std::string("** link closed: ") + reason);
    endSessionLocked(id);
}

void Device::emit(Session& s, Result& r, uint8_t from, std::vector<uint8_t> data,
                  Clock::time_point due, bool drop, const char* why) {
    SimPacket p;
    p.address = from;
    p.data = std::move(data);
    std::vector<uint8_t> wire = p.wire();
    if (drop) {
        if (trace_) traceLocked(s.via, "-> " + sPacketText(wire) + "   (not sent: " + why + ")");
        return;
    }
    // Formatting every packet would cost more than handling it; only a
    // trace reads the text.
    if (trace_) {
        std::string text = "-> " + sPacketText(wire);
        if (due > Clock::now() + Millis(1)) {
            text += "   (delayed " +
                    std::to_string(std::chrono::duration_cast<Millis>(due - Clock::now()).count()) +
                    " ms)";
        }
        traceLocked(s.via, text);
    }
    r.out.push_back({std::move(wire), due});
}

// Samples of an I2C stream that nobody enabled, numbered; traced as one
// line, not one per packet.
void Device::flood(Session& s, Result& r, uint8_t from, uint32_t packets, Clock::time_point due) {
    traceLocked(s.via, "** flood of " + std::to_string(packets) + " packets nobody asked for");
    for (uint32_t n = 0; n < packets; ++n) {
        SimPacket p;
        p.address = from;
        p.data = {kCmdI2C,
                  0x01,
                  ueiSPECIFIER_STREAM,
                  2,
                  static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n),
                  0};
        r.out.push_back({p.wire(), due});
    }
}

// Drops every session, not just the one that asked, and refuses new ones until restartDelay has
// passed. The other sessions learn of it through the close flag on their next receive() or tick().
// The trace lines must come before sessions_.clear(), which also invalidates any Session reference
// the caller holds.
void Device::restartTop(SimModule::Restart into, Clock::time_point now, Result& r) {
    Slot* top = find(config_.module.address);
    top->module->restart(into, now);
    for (auto& m : modules_) m.second.module->endSession();
    for (auto& s : sessions_)
        traceLocked(s.second.via, into == SimModule::Restart::Loader
                                      ? "** restarting into the loader"
                                      : "** restarting into the firmware");
    sessions_.clear();
    streamOwner_ = 0;
    offlineUntil_ = now + config_.restartDelay;
    ++restarts_;
    r.close = true;
    for (auto& listener : restartListeners_) listener();
}

Device::Result Device::receive(SessionId id, const SimPacket& packet, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Result r;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        r.close = true;
        return r;
    }
    Session& s = it->second;
    const Step step = classify(packet);
    if (trace_) traceLocked(s.via, "<- " + sPacketText(packet.wire()) + "   " + stepName(step));

    FaultDecision fault = faults_.onRequest(step);
    for (const std::string& applied : fault.applied) traceLocked(s.via, "!! fault " + applied);
    if (fault.close) {
        traceLocked(s.via, "** link closed by fault");
        endSessionLocked(id);
        r.close = true;
        return r;
    }
    const Clock::time_point due = now + Millis(fault.delayMs);
    const uint8_t own = config_.module.address;

    if (packet.address == kSyncAddress) {
        if (packet.data.empty()) emit(s, r, own, {}, due, fault.drop, "fault");
        return r;
    }
    if (packet.address == kRouteAddress) {
        if (packet.data.size() == 1) {
            s.routing = packet.data[0] != 0;
            traceLocked(s.via, s.routing ? "** routing on" : "** routing off");
        }
        return r;
    }
    if (packet.address == own && step == Step::Heartbeat) {
        judgeHeartbeatAnswer(s, packet.data[1]);
        return r;
    }

    Slot* target = find(packet.address);
    if (!target) {
        traceLocked(s.via, "** no module at this address");
        return r;
    }
    if (now < target->offlineUntil) {
        traceLocked(s.via, "** module restarting, request lost");
        return r;
    }
    SimModule::Result result = target->module->handle(packet.data, fault, now);
    if (!result.note.empty()) traceLocked(s.via, "** " + result.note);
    if (packet.data.size() >= 2 && packet.data[0] == kCmdStream && (packet.data[1] & 0x80))
        streamOwner_ = id;
    for (std::vector<uint8_t>& reply : result.replies) {
        if (fault.truncate && !reply.empty()) reply.pop_back();
        emit(s, r, packet.address, std::move(reply), due, fault.drop || !s.routing,
             fault.drop ? "fault" : "routing off");
    }
    if (fault.floodPackets && s.routing) flood(s, r, packet.address, fault.floodPackets, due);

    if (result.restart != SimModule::Restart::None) {
        if (packet.address == own) {
            restartTop(result.restart, now, r);
        } else {
            target->module->restart(result.restart, now);
            target->offlineUntil = now + config_.restartDelay;
            traceLocked(s.via, "** module behind the router restarts");
        }
    }
    return r;
}

Device::Result Device::tick(SessionId id, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Result r;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        r.close = true;
        return r;
    }
    Session& s = it->second;
    const uint8_t own = config_.module.address;
    Slot* top = find(own);
    const uint8_t interval = top->module->heartbeatInterval();
    // A changed interval starts a full new period, in units of 100 ms: 10 puts the next heartbeat
    // 1000 ms from now. 0 moves it to the end of time.
    if (interval != s.interval) {
        s.interval = interval;
        s.nextHeartbeat = interval ? now + Millis(100 * interval) : Clock::time_point::max();
    }
    if (s.routing && interval && now >= s.nextHeartbeat) sendHeartbeat(s, r, interval, now);
    // Samples go to the stream owner alone, and a module that is still restarting is skipped.
    if (streamOwner_ == id && s.routing) {
        for (auto& m : modules_) {
            if (now < m.second.offlineUntil) continue;
            for (std::vector<uint8_t>& sample : m.second.module->dueSamples(now))
                emit(s, r, m.first, std::move(sample), now, false, "");
        }
    }
    return r;
}

// Tells the caller when tick() next has work; time_point::max() means nothing is scheduled. An
// interval that differs from the session's copy yields the current time, so that tick() runs and
// adopts it.
Clock::time_point Device::nextDue(SessionId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Clock::time_point::max();
    const Session& s = it->second;
    Clock::time_point due = Clock::time_point::max();
    const SimModule& top = *modules_.at(config_.module.address).module;
    if (top.heartbeatInterval() != s.interval) return Clock::now();  // interval changed: reschedule
    if (s.routing && s.interval) due = std::min(due, s.nextHeartbeat);
    // A restarting module counts from the end of its restart: a sample due at 100 ms with the
    // module offline until 500 ms gives 500. Without this the caller would keep waking for samples
    // that tick() skips.
    if (streamOwner_ == id && s.routing)
        for (const auto& m : modules_)
            due = std::min(due, sLater(m.second.module->nextSampleDue(), m.second.offlineUntil));
    return due;
}

Clock::time_point Device::offlineUntil() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offlineUntil_;
}

uint32_t Device::restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

bool Device::corruptFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.corruptFrame();
}

uint32_t Device::draw(uint32_t below) {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.draw(below);
}

HeartbeatStats Device::heartbeats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartbeats_;
}

uint32_t Device::requests(Step step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.requests(step);
}

// All fields are read under one lock, so they describe the same moment. For an unknown address the
// default status is returned.
ModuleStatus Device::status(uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ModuleStatus st;
    const Slot* slot = find(address);
    if (!slot) return st;
    const SimModule& m = *slot->module;
    st.present = true;
    st.mode = m.mode();
    st.version = m.version();
    st.build = m.build();
    st.serial = m.serial();
    st.name = m.name();
    st.routeToMe = m.routeToMe();
    st.streaming = m.streaming();
    st.flashBytesWritten = m.flash().bytesWritten();
    return st;
}

// An unknown module gives an empty vector.
std::vector<uint8_t> Device::flash(uint8_t module, uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = find(module);
    return slot ? slot->module->flash().read(address, length) : std::vector<uint8_t>();
}

std::vector<uint8_t> Device::loaderImage(uint8_t module, uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = find(module);
    return slot ? slot->module->loaderImage().read(address, length) : std::vector<uint8_t>();
}

// Runs f with mutex_ held, so f must not call the device's locking methods. For an unknown module
// it returns false without calling f.
bool Device::withModule(uint8_t module, const std::function<void(SimModule&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = find(module);
    if (!slot) return false;
    f(*slot->module);
    return true;
}

}  // namespace tsim
