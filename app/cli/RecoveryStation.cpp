#include "RecoveryStation.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FleetMain.h"
#include "HID_SDPLoader.h"
#include "NumberText.h"
#include "SDPLoader.h"
#include "StationCount.h"
#include "StopRequest.h"
#include "UnitArrivals.h"
#include "Updater.h"
#include "aTime.h"
#include "aUsbWatch.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;
constexpr uint32_t kSettleMs = aUSBWATCH_POLL_MS;

// A board in its boot ROM has no serial number yet: it is known by its
// ROM's node, which stands for it as a number while it is known.
class RomNumbers {
   public:
    uint32_t of(const std::string& node) {
        auto found = numbers_.find(node);
        if (found != numbers_.end()) return found->second;
        nodes_.push_back(node);
        return numbers_[node] = static_cast<uint32_t>(nodes_.size());
    }
    const std::string& node(uint32_t number) const { return nodes_.at(number - 1); }

   private:
    std::map<std::string, uint32_t> numbers_;
    std::vector<std::string> nodes_;  // by number - 1
};

class RecoveryStation {
   public:
    RecoveryStation(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                    const SigningPolicy& signing)
        : display_(display), json_(json), params_(params), signing_(signing) {}

    int run(aUsbWatch* watch) {
        while (!StopRequested()) {
            const std::vector<uint32_t> present = walk();
            if (!waiting_.empty()) {
                recoverNext(present);
                continue;  // look again at once: the recovery took a while
            }
            aUsbWatch_Wait(watch, aUSBWATCH_POLL_MS);
        }
        return count_.failed == 0 ? 0 : 1;
    }

    const StationCount& count() const { return count_; }

   private:
    // The boards in their ROMs now; those that are new and have settled
    // are queued. A node may not open the moment it appears (udev may
    // still be setting it up): a board is taken once it has been there for
    // a walk period.
    std::vector<uint32_t> walk() {
        std::vector<uint32_t> present, settled;
        std::map<uint32_t, uint32_t> since;
        const uint32_t now = aTime_GetMSTicks();
        for (const std::string& node : HID_SDPLoader::Attached(IMX1050::VID, IMX1050::PID)) {
            const uint32_t number = numbers_.of(node);
            present.push_back(number);
            const auto seen = firstSeen_.find(number);
            since[number] = seen == firstSeen_.end() ? now : seen->second;
            if (now - since[number] >= kSettleMs) settled.push_back(number);
        }
        firstSeen_ = std::move(since);
        for (uint32_t number : arrivals_.seen(settled)) {
            const std::string& node = numbers_.node(number);
            if (json_)
                json_->arrived_rom(node);
            else
                display_.message(INFO, "%s  i.MX boot ROM  arrived", node.c_str());
            waiting_.push_back(number);
        }
        return present;
    }

    void recoverNext(const std::vector<uint32_t>& present) {
        const uint32_t number = waiting_.front();
        waiting_.pop_front();
        // Unplugged before its turn: nothing was done to it.
        if (std::find(present.begin(), present.end(), number) == present.end()) {
            arrivals_.finished(number, false);
            return;
        }
        const std::string& node = numbers_.node(number);
        Updater updater(params_.server_url, params_.storage_dir, display_);
        updater.Set_Policy(PolicyOf(params_));
        updater.Set_Signing(signing_);
        updater.Set_UEIBytes_Load(params_.uei_bytes_load);
        updater.Set_RomPath(node);
        UpdateOutcome outcome;
        updater.Recover_Firmware("USB", LeadingNumber(params_.build, 10), params_.baud_rate, 0,
                                 std::string(), params_.override_checks, &outcome);
        // The server never said which device it is.
        if (outcome.serial == 0) outcome.serial = Updater::DEFAULT_RECOVERY_SERIAL;
        // A board that failed in its live loader would stand in the way of
        // the next one's. One stopped by Ctrl+C is left as the operator was
        // told.
        if (!outcome.ok && !outcome.stopped && updater.Reset_LiveLoader())
            display_.message(INFO,
                             "%s: the board left in its live loader was reset into its "
                             "boot ROM",
                             node.c_str());
        const std::vector<std::string> now = HID_SDPLoader::Attached(IMX1050::VID, IMX1050::PID);
        arrivals_.finished(number, std::find(now.begin(), now.end(), node) != now.end());
        report(outcome);
    }

    void report(const UpdateOutcome& o) {
        std::string problem;
        if (!RecordAttempt(params_, o, "recover", &problem))
            display_.message(ERR, "%s", problem.c_str());
        count_.add(o);
        if (json_) {
            json_->outcome(o);
            return;
        }
        display_.message(INFO, "%s", StationUnitLine(o).c_str());
        display_.message(INFO, "%s", count_.text().c_str());
    }

    UpdaterDisplayInterface& display_;
    JsonDisplay* json_;
    const Parameters& params_;
    const SigningPolicy& signing_;
    RomNumbers numbers_;
    std::map<uint32_t, uint32_t> firstSeen_;  // number -> ms ticks, of those present
    UnitArrivals arrivals_;
    std::deque<uint32_t> waiting_;
    StationCount count_;
};

}  // namespace

int RunRecoveryStation(UpdaterDisplayInterface& display, JsonDisplay* json,
                       const Parameters& params, const SigningPolicy& signing) {
    const StopScope stop_on_ctrl_c;
    // Polling: the ROM's HID device is found by hidapi's walk.
    aUsbWatch* watch = aUsbWatch_Create(true);
    if (!watch) {
        display.message(ERR, "USB cannot be watched: libusb did not start");
        return 1;
    }
    display.message(INFO,
                    "Watching USB for boards in their i.MX boot ROM, one at a time; Ctrl+C ends "
                    "the station");
    RecoveryStation station(display, json, params, signing);
    const int status = station.run(watch);
    aUsbWatch_Destroy(&watch);
    display.message(INFO, "Station stopped: %s", station.count().text().c_str());
    if (json && status != 0) json->set_result_error("Station stopped: " + station.count().text());
    return status;
}
