#ifndef UPDATER_FLEET_UPDATE_H
#define UPDATER_FLEET_UPDATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FleetDisplay.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// What a run that updates several devices writes, and where from: the
// same -b or -f for each device, or each device's own newest stored build.
struct FleetRequest {
    std::vector<uint32_t> serials;  // each once
    uint32_t jobs = 0;              // devices at once; 0: all of them
    // Once this many devices did not end well (failed or refused), no
    // further device starts; 0: no limit.
    uint32_t max_failures = 0;
    uint32_t build = 0;     // 0: each device's newest stored build
    std::string bird_file;  // instead of a stored build
    bool override_checks = false;
    UpdatePolicy policy;
    bool uei_bytes_load = true;
    SigningPolicy signing;
    FetchedBuilds fetched;  // a dry run's builds fetched by -G, not stored
    std::string server_url;
    std::string storage_dir;
};

// Updates several devices at once, each on its own thread with its own
// Updater, Module and link, found the way a single -U finds it. A device's
// failure ends only its own thread. Ctrl+C stops every device at its next
// exchange; devices whose turn had not come are not started, and so are
// those whose turn comes after max_failures devices failed.
class FleetUpdate {
   public:
    // Called on the device's thread when its update has ended.
    using Finished = std::function<void(const UpdateOutcome&)>;

    FleetUpdate(FleetRequest request, UpdaterDisplayInterface& display);

    // One outcome per device, in the order of request.serials.
    std::vector<UpdateOutcome> Run(const Finished& finished = Finished());

    // One device's whole turn on the calling thread, drawn through
    // `shared`: what Run does for each device once its turn has come. The
    // caller holds the StopScope.
    void UpdateUnit(FleetDisplay& shared, UpdateOutcome& outcome);

   private:
    // A device-specific file written into another device would give it
    // that device's serial number: refused for every other device before
    // anything is sent to it, whatever -OVERRIDE says. The error, or empty
    // when the file may go to `serial`.
    std::string _refusal(uint32_t serial) const;
    void _update_one(UpdaterDisplayInterface& display, UpdateOutcome& outcome);

    FleetRequest request_;
    UpdaterDisplayInterface& display_;
    bool specific_file_ = false;  // -f names a file made for one device
    uint32_t file_serial_ = 0;    // that device
};

#endif
