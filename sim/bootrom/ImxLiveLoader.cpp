#include "ImxLiveLoader.h"

#include <chrono>
#include <cstdio>

#include "SimModule.h"
#include "UsbBus.h"

namespace bootromsim {

ImxLiveLoader::ImxLiveLoader(tsim::UsbBus& bus, ImxSdpRom* rom,
                             const std::array<uint32_t, 4>& identifier,
                             const LiveLoaderConfig& config)
    : bus_(bus), rom_(rom), identifier_(identifier), config_(config) {
    // The bus and the ROM's threads only queue events; the worker plugs and
    // unplugs, so that neither calls into the testbed from inside a
    // request it is serving.
    worker_ = std::thread(&ImxLiveLoader::sRun, this);
    if (rom_) {
        rom_->setJumpListener([this](uint32_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(Event::Jump);
            changed_.notify_all();
        });
    }
}

ImxLiveLoader::~ImxLiveLoader() {
    if (rom_) rom_->setJumpListener(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        changed_.notify_all();
    }
    worker_.join();
    // Off the bus before the boards go: the bus keeps pointers to them.
    if (slot_ >= 0) bus_.unplug(slot_);
}

void ImxLiveLoader::runNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event::Jump);
    changed_.notify_all();
}

void ImxLiveLoader::sRun() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !running_ || !events_.empty(); });
        if (!running_) return;
        const Event event = events_.front();
        events_.pop_front();
        lock.unlock();
        if (event == Event::Jump)
            sStart();
        else
            sRestarted();
        lock.lock();
        changed_.notify_all();
    }
}

void ImxLiveLoader::sStart() {
    // A fresh program in RAM each time: nothing of an earlier run remains.
    tsim::DeviceConfig c;
    c.module.serial = config_.reportedSerial != 0 ? config_.reportedSerial : config_.serial;
    c.module.model = config_.model;
    c.module.heartbeatInterval = 0;
    c.module.identifier = identifier_;
    c.restartDelay = config_.restartDelay;
    auto device = std::make_unique<tsim::Device>(c);
    device->withModule(device->address(), [](tsim::SimModule& m) {
        m.restart(tsim::SimModule::Restart::Loader, tsim::Clock::now());
    });
    device->onRestart([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event::Restart);
        changed_.notify_all();
    });

    int old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = slot_;
    }
    if (old >= 0) bus_.unplug(old);
    const tsim::ModuleStatus asStarted = device->status(device->address());
    std::string error;
    // A loader that is not what it seems enumerates as one serial number
    // and reports another; otherwise the bus shows what the module reports.
    tsim::UsbIdentity id;
    if (config_.reportedSerial != 0) {
        char text[9];
        snprintf(text, sizeof(text), "%08X", config_.serial);
        id.serialText = text;
    }
    const int slot = bus_.add(device.get(), id, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    asStarted_ = asStarted;
    devices_.push_back(std::move(device));
    slot_ = slot;
    if (slot < 0)
        error_ = "live loader: " + error;
    else
        ++starts_;
}

void ImxLiveLoader::sRestarted() {
    const tsim::Device* device;
    int slot;
    tsim::ModuleStatus before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (devices_.empty()) return;
        device = devices_.back().get();
        slot = slot_;
        before = asStarted_;
    }
    // A reboot into firmware it was given (its image marker found) turns
    // the live loader into that device, which the bus brings back under its
    // new identity. Without new firmware the chip has nothing to run but
    // its boot ROM.
    const tsim::ModuleStatus st = device->status(device->address());
    if (st.mode == tsim::SimModule::Mode::Firmware && st.serial == before.serial &&
        st.version == before.version && st.build == before.build) {
        bus_.unplug(slot);
        if (rom_) rom_->reset();
        std::lock_guard<std::mutex> lock(mutex_);
        ++romResets_;
    }
}

unsigned ImxLiveLoader::starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

unsigned ImxLiveLoader::romResets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return romResets_;
}

bool ImxLiveLoader::waitStarts(unsigned atLeast, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return starts_ >= atLeast; });
}

bool ImxLiveLoader::waitRomResets(unsigned atLeast, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return romResets_ >= atLeast; });
}

const tsim::Device* ImxLiveLoader::device() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.empty() ? nullptr : devices_.back().get();
}

int ImxLiveLoader::slot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_;
}

bool ImxLiveLoader::present() const {
    const int s = slot();
    return s >= 0 && bus_.present(s);
}

std::string ImxLiveLoader::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace bootromsim
