#ifndef BOOTROMSIM_IMX_LIVE_LOADER_H
#define BOOTROMSIM_IMX_LIVE_LOADER_H

// The small program an i.MX boot ROM runs after the host wrote it and told
// the ROM to jump: it comes up on the emulated USB bus as a module with the
// recovery serial number (0xDEADDEAD), answers system option 39 with the
// chip's identifier words, takes firmware through the ordinary loader
// protocol and, on REBOOT, becomes the device the firmware's image marker
// names (its serial number, version and build). A reset without new
// firmware drops the chip back into its boot ROM: the module leaves the bus
// and the ROM is in serial download mode again.
//
// The ROM may reach the host over HID on the same bus (HidRomTestbed on
// UsbBus::testbed()) or over a pty; either way the live loader appears on
// the bus. All public members are safe to call from any thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImxSdpRom.h"
#include "SimDevice.h"

namespace tsim {
class UsbBus;
}

namespace bootromsim {

struct LiveLoaderConfig {
    uint32_t serial = 0xDEADDEAD;  // what the live loader enumerates as
    uint8_t model = 13;            // the board's model code
    tsim::Millis restartDelay{50};
    // What its system entity reports as its serial number; 0: the one it
    // enumerates as. Another value makes a loader that is not what it seems.
    uint32_t reportedSerial = 0;
};

class ImxLiveLoader {
   public:
    static constexpr uint32_t kRecoverySerial = 0xDEADDEAD;

    // The ROM (may be null for a chip already running its live loader: see
    // runNow) and the bus must outlive this object.
    ImxLiveLoader(tsim::UsbBus& bus, ImxSdpRom* rom, const std::array<uint32_t, 4>& identifier,
                  const LiveLoaderConfig& config = {});
    ~ImxLiveLoader();
    ImxLiveLoader(const ImxLiveLoader&) = delete;
    ImxLiveLoader& operator=(const ImxLiveLoader&) = delete;

    // Starts the live loader now, as if the ROM had just jumped to it.
    void runNow();

    // Times the live loader came up, and times it reset the chip back into
    // its boot ROM.
    unsigned starts() const;
    unsigned romResets() const;
    // Waits (at most timeoutMs) until the counts reach the given values.
    bool waitStarts(unsigned atLeast, int timeoutMs) const;
    bool waitRomResets(unsigned atLeast, int timeoutMs) const;

    // The board as it runs now (the live loader, or the firmware it wrote
    // and rebooted into); null before the first start.
    const tsim::Device* device() const;
    // Its bus slot (-1 before the first start) and whether it is on the bus.
    int slot() const;
    bool present() const;
    // Problems met while plugging (empty when none).
    std::string error() const;

   private:
    enum class Event { Jump, Restart };
    void sRun();
    void sStart();
    void sRestarted();

    tsim::UsbBus& bus_;
    ImxSdpRom* rom_;
    std::array<uint32_t, 4> identifier_;
    LiveLoaderConfig config_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Event> events_;
    bool running_ = true;
    // Every board this chip has run, newest last; the bus keeps pointers to
    // them, so none goes before the bus forgets its slot.
    std::vector<std::unique_ptr<tsim::Device>> devices_;
    int slot_ = -1;
    tsim::ModuleStatus asStarted_;  // what the newest board was when it came up
    unsigned starts_ = 0;
    unsigned romResets_ = 0;
    std::string error_;
    std::thread worker_;
};

}  // namespace bootromsim

#endif
