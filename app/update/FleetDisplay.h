#ifndef UPDATER_FLEET_DISPLAY_H
#define UPDATER_FLEET_DISPLAY_H

#include <cstdint>
#include <mutex>

#include "UpdaterDisplayInterface.h"

// The one display of a run that updates several devices at once: every
// call reaches the real display under one lock, so device threads never
// draw into each other's lines.
class FleetDisplay {
   public:
    explicit FleetDisplay(UpdaterDisplayInterface& target) : target_(target) {}
    FleetDisplay(const FleetDisplay&) = delete;
    FleetDisplay& operator=(const FleetDisplay&) = delete;

    // Runs `call` on the real display, alone.
    template <typename Call>
    void with(Call call) {
        std::lock_guard<std::mutex> lock(mutex_);
        call(target_);
    }

   private:
    std::mutex mutex_;
    UpdaterDisplayInterface& target_;
};

// What one device's update shows, through the shared display: its errors
// with its serial number in front, its progress by serial number, its
// result. The single-device bar and spinner are left out (the real display
// draws a line per device from progress), and so are its information
// messages, which go to the trace: block-by-block lines of eight devices
// would bury the errors.
class FleetDeviceDisplay : public UpdaterDisplayInterface {
   public:
    FleetDeviceDisplay(FleetDisplay& shared, uint32_t serial);

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override;
    void devices(const DeviceListEvent& list) override;
    void builds(const BuildListEvent& list) override;
    void downloaded(const DownloadEvent& download) override;
    void token(const TokenEvent& token) override;
    void fingerprint(const FingerprintEvent& fingerprint) override;
    void bird(const BirdEvent& bird) override;
    void updated(const UpdatedEvent& updated) override;

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

   private:
    FleetDisplay& shared_;
    uint32_t serial_;
};

#endif
