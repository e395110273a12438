#include "StationMain.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "FleetConsole.h"
#include "FleetDisplay.h"
#include "FleetMain.h"
#include "FleetUpdate.h"
#include "NetworkSearches.h"
#include "StationCount.h"
#include "StopRequest.h"
#include "UnitArrivals.h"
#include "Updater.h"
#include "aDefs.h"
#include "aUsbWatch.h"
#include "discoverPlatform.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// A wait for the bus ends at least this often, so that finished units,
// network searches and Ctrl+C are seen promptly even while nothing moves
// on the bus.
constexpr uint32_t kWaitMs = aUSBWATCH_POLL_MS;

// Searches of the network, after the bus. A module whose answer to one
// search was lost is not gone: only one missing from this many searches in
// a row is, and its next answer makes it a new unit.
constexpr size_t kNetwork = UnitArrivals::kBus + 1;
constexpr unsigned kNetworkMisses = 2;

struct Walk {
    std::vector<uint32_t> serials;
    std::map<uint32_t, uint32_t> models;  // serial -> model code
};

bool sFound(const linkSpec* spec, bool* found, void* reference) {
    Walk& walk = *static_cast<Walk*>(reference);
    walk.serials.push_back(spec->serial_num);
    walk.models[spec->serial_num] = spec->model;
    *found = true;
    return true;
}

// A loader that answers under the serial number of no unit: an i.MX board's
// live loader (a recovery station on this host is at work on it), or a
// unit's loader that lost its own. Which unit it is cannot be told, and it
// may be a unit in hand restarting: the station leaves it alone.
bool sNoUnit(uint32_t serial) {
    return serial == Updater::DEFAULT_RECOVERY_SERIAL;
}

// The units the station may take of those found: those -d names (all
// without -d) of the model --model names (any without), never a loader
// without a serial number of its own.
Walk sTaken(const Walk& all, const Parameters& params) {
    Walk taken;
    for (uint32_t serial : all.serials) {
        if (sNoUnit(serial)) continue;
        const auto& wanted = params.serial_numbers;
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), serial) == wanted.end())
            continue;
        const uint32_t model = all.models.at(serial);
        if (!params.model_name.empty() &&
            strcasecmp(aDefs_GetModelName(model), params.model_name.c_str()) != 0)
            continue;
        taken.serials.push_back(serial);
        taken.models[serial] = model;
    }
    return taken;
}

bool sHasNoUnit(const Walk& all) {
    return std::any_of(all.serials.begin(), all.serials.end(), sNoUnit);
}

Walk sWalkBus() {
    Walk all;
    aDiscovery_EnumerateUSBModules(sFound, &all);
    return all;
}

Walk sAnswered(const std::vector<NetworkSearches::Found>& found) {
    Walk all;
    for (const NetworkSearches::Found& unit : found) {
        if (all.models.count(unit.serial)) continue;  // answered twice
        all.serials.push_back(unit.serial);
        all.models[unit.serial] = unit.model;
    }
    return all;
}

class Station {
   public:
    // `console`, when given, draws the live lines of the units in progress.
    Station(UpdaterDisplayInterface& display, JsonDisplay* json, FleetConsole* console,
            const Parameters& params, const SigningPolicy& signing)
        : display_(display),
          json_(json),
          console_(console),
          params_(params),
          fleet_(FleetRequestOf(params, signing), display),
          shared_(json      ? static_cast<UpdaterDisplayInterface&>(*json)
                  : console ? static_cast<UpdaterDisplayInterface&>(*console)
                            : display),
          jobs_(params.jobs != 0 ? params.jobs : kMaxJobs) {
        arrivals_.tolerate(kNetwork, kNetworkMisses);
    }

    // `network` is null when only USB is watched.
    int run(aUsbWatch* watch, NetworkSearches* network) {
        network_ = network;
        while (!StopRequested()) {
            step();
            aUsbWatch_Wait(watch, kWaitMs);
        }
        // Units in progress stop at their next exchange.
        for (auto& unit : running_) unit.second.join();
        running_.clear();
        report(takeDone());
        return count_.failed == 0 ? 0 : 1;
    }

    const StationCount& count() const { return count_; }

   private:
    // One look at the bus: units that finished are told of and let go,
    // new ones are queued, and queued ones start while -j allows.
    void step() {
        std::vector<UpdateOutcome> done = takeDone();
        const Walk bus = sWalkBus();
        const Walk walk = sTaken(bus, params_);
        for (const UpdateOutcome& o : done) {
            running_.at(o.serial).join();
            running_.erase(o.serial);
            const bool present =
                std::find(walk.serials.begin(), walk.serials.end(), o.serial) != walk.serials.end();
            arrivals_.finished(o.serial, present);
        }
        report(done);
        take(walk, arrivals_.seen(walk.serials, UnitArrivals::kBus));
        no_unit_on_bus_ = sHasNoUnit(bus);
        std::vector<NetworkSearches::Found> answered;
        if (network_ && network_->take(&answered)) {
            const Walk all = sAnswered(answered);
            const Walk search = sTaken(all, params_);
            take(search, arrivals_.seen(search.serials, kNetwork));
            no_unit_on_network_ = sHasNoUnit(all);
        }
        tellOfNoUnit();
        while (!waiting_.empty() && running_.size() < jobs_) {
            const std::pair<uint32_t, std::string> next = waiting_.front();
            waiting_.pop_front();
            running_.emplace(next.first, std::thread([this, next] { handle(next); }));
        }
    }

    // Once per appearance of a loader without a serial number of its own,
    // so that the operator knows why it is not taken.
    void tellOfNoUnit() {
        const bool present = no_unit_on_bus_ || no_unit_on_network_;
        if (present && !no_unit_told_)
            shared_.with([](UpdaterDisplayInterface& d) {
                d.message(INFO,
                          "%08X  a loader without a serial number of its own (a board's live "
                          "loader, or a loader that lost it): left alone",
                          Updater::DEFAULT_RECOVERY_SERIAL);
            });
        no_unit_told_ = present;
    }

    // The new units of a walk: told of and queued.
    void take(const Walk& walk, const std::vector<uint32_t>& arrived) {
        for (uint32_t serial : arrived) {
            const std::string model = aDefs_GetModelName(walk.models.at(serial));
            if (json_) {
                json_->arrived(serial, model);
            } else {
                shared_.with([&](UpdaterDisplayInterface& d) {
                    d.message(INFO, "%08X  %s  arrived", serial, model.c_str());
                });
            }
            waiting_.emplace_back(serial, model);
        }
    }

    // On the unit's own thread.
    void handle(const std::pair<uint32_t, std::string>& unit) {
        UpdateOutcome outcome;
        outcome.serial = unit.first;
        outcome.model = unit.second;  // as the bus tells it, until the unit does
        if (console_) shared_.with([&](UpdaterDisplayInterface&) { console_->add(unit.first); });
        fleet_.UpdateUnit(shared_, outcome);
        std::lock_guard<std::mutex> hold(done_lock_);
        done_.push_back(std::move(outcome));
    }

    std::vector<UpdateOutcome> takeDone() {
        std::lock_guard<std::mutex> hold(done_lock_);
        return std::exchange(done_, {});
    }

    // The history line, the unit's line and the running count of each.
    void report(const std::vector<UpdateOutcome>& done) {
        for (const UpdateOutcome& o : done) {
            std::string problem;
            const bool recorded = RecordAttempt(params_, o, "update", &problem);
            count_.add(o);
            shared_.with([&](UpdaterDisplayInterface& d) {
                if (!recorded) d.message(ERR, "%s", problem.c_str());
                if (json_) {
                    json_->outcome(o);
                    return;
                }
                if (console_) console_->drop(o.serial);
                d.message(INFO, "%s", StationUnitLine(o).c_str());
                d.message(INFO, "%s", count_.text().c_str());
            });
        }
    }

    UpdaterDisplayInterface& display_;
    JsonDisplay* json_;
    FleetConsole* console_;
    const Parameters& params_;
    FleetUpdate fleet_;
    FleetDisplay shared_;
    const size_t jobs_;
    NetworkSearches* network_ = nullptr;
    UnitArrivals arrivals_;
    std::deque<std::pair<uint32_t, std::string>> waiting_;  // serial, model
    std::map<uint32_t, std::thread> running_;
    std::mutex done_lock_;
    std::vector<UpdateOutcome> done_;
    StationCount count_;
    // A loader without a serial number of its own in the last walk of the
    // bus, in the last search of the network; told of since it appeared.
    bool no_unit_on_bus_ = false;
    bool no_unit_on_network_ = false;
    bool no_unit_told_ = false;
};

}  // namespace

int RunStation(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
               const SigningPolicy& signing) {
    const StopScope stop_on_ctrl_c;
    aUsbWatch* watch = aUsbWatch_Create(false);
    if (!watch) {
        display.message(ERR, "USB cannot be watched: libusb did not start");
        return 1;
    }
    // -t TCPIP: the network as well as USB, as -U itself looks for a unit
    // on USB first and then over TCP/IP.
    std::unique_ptr<NetworkSearches> network;
    if (params.transport == TCPIP) {
        try {
            network = std::make_unique<NetworkSearches>();
        } catch (const std::system_error&) {
            aUsbWatch_Destroy(&watch);
            display.message(ERR, "The network cannot be watched: no thread to search it");
            return 1;
        }
    }
    const unsigned jobs = params.jobs != 0 ? params.jobs : kMaxJobs;
    if (network)
        display.message(INFO,
                        "Watching USB and the network (a search every %u s) for units, up to %u "
                        "at once; Ctrl+C ends the station",
                        NetworkSearches::kPeriodMs / 1000, jobs);
    else
        display.message(INFO, "Watching USB for units, up to %u at once; Ctrl+C ends the station",
                        jobs);
    // A live line per unit in progress on a terminal only: a script or a
    // log gets the plain lines of arrivals and outcomes.
    std::unique_ptr<FleetConsole> console;
    if (!json && isatty(STDOUT_FILENO) == 1)
        console = std::make_unique<FleetConsole>(stdout, stderr, std::vector<uint32_t>{}, true);
    Station station(display, json, console.get(), params, signing);
    const int status = station.run(watch, network.get());
    network.reset();
    if (console) console->finish();
    aUsbWatch_Destroy(&watch);
    display.message(INFO, "Station stopped: %s", station.count().text().c_str());
    if (json && status != 0) json->set_result_error("Station stopped: " + station.count().text());
    return status;
}
