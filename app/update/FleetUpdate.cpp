/*
 * Updates a list of devices in parallel and gathers one outcome for each. The constructor loads
 * the given file once to learn whether it belongs to a single serial number. Run then gives each
 * device a turn, which checks for a stop and for the failure limit before UpdateUnit sets up the
 * thread's log prefix and display and passes on to _update_one. The turns share the failure
 * counter and the locked display, while each outcome is written only by its own turn.
 */
#include "FleetUpdate.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "BirdFile.h"
#include "FleetDisplay.h"
#include "Log.h"
#include "ParallelEach.h"
#include "StopRequest.h"

FleetUpdate::FleetUpdate(FleetRequest request, UpdaterDisplayInterface& display)
    : request_(std::move(request)), display_(display) {
    if (request_.bird_file.empty()) return;
    // A file that does not load is reported by each device's own update.
    try {
        const BirdFile file(request_.bird_file.c_str());
        // A file without serial offsets counts as made for one device, the one whose serial number
        // it carries.
        specific_file_ = !file.has_serial_offsets;
        file_serial_ = file.GetSerialNumber();
    } catch (const std::exception& e) {
        // specific_file_ stays false here, so _refusal lets every serial through and each Updater
        // meets the bad file itself.
        Log::log(DEBUG_Updater, "Fleet: %s does not load: %s\n", request_.bird_file.c_str(),
                 e.what());
    }
}

std::string FleetUpdate::_refusal(uint32_t serial) const {
    if (!specific_file_ || serial == file_serial_) return std::string();
    // The text takes 59 characters with both serials at eight hex digits, so it fits with its
    // terminator.
    char text[96];
    snprintf(text, sizeof(text), "Bird file is made for device [%08X], not for [%08X]",
             file_serial_, serial);
    return text;
}

void FleetUpdate::_update_one(UpdaterDisplayInterface& display, UpdateOutcome& outcome) {
    // Checked before an Updater exists, so a refused device gets no exchange at all.
    const std::string refusal = _refusal(outcome.serial);
    if (!refusal.empty()) {
        outcome.started = true;
        outcome.action = UpdateOutcome::Action::Refused;
        outcome.cause = "file made for another device";
        outcome.error = refusal;
        display.message(UpdaterDisplayInterface::ERROR, "%s", refusal.c_str());
        return;
    }
    Updater updater(request_.server_url, request_.storage_dir, display);
    updater.Set_UEIBytes_Load(request_.uei_bytes_load);
    updater.Set_Policy(request_.policy);
    updater.Set_Signing(request_.signing);
    updater.Set_Fetched(request_.fetched);
    updater.Update_Firmware(outcome.serial, request_.build, request_.bird_file, 0, 0,
                            request_.override_checks, &outcome);
}

void FleetUpdate::UpdateUnit(FleetDisplay& shared, UpdateOutcome& outcome) {
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "%08X", outcome.serial);
    Log::SetThreadPrefix(prefix);
    FleetDeviceDisplay display(shared, outcome.serial);
    try {
        _update_one(display, outcome);
    } catch (const std::exception& e) {
        // An exception must not leave the thread, or it would end the whole run. ok is cleared
        // because the update may have set it before throwing.
        outcome.ok = false;
        outcome.action = UpdateOutcome::Action::Failed;
        outcome.error = std::string("Unexpected failure: ") + e.what();
        display.message(UpdaterDisplayInterface::ERROR, "%s", outcome.error.c_str());
    }
    // Reached after a caught exception too, so later log lines of this thread do not carry this
    // device's serial.
    Log::SetThreadPrefix(nullptr);
}

std::vector<UpdateOutcome> FleetUpdate::Run(const Finished& finished) {
    std::vector<UpdateOutcome> outcomes(request_.serials.size());
    for (size_t i = 0; i < outcomes.size(); ++i) outcomes[i].serial = request_.serials[i];

    // One scope for the whole run: a Ctrl+C before a device's turn still
    // counts for it.
    const StopScope stop_on_ctrl_c;
    FleetDisplay shared(display_);
    const size_t limit = request_.jobs == 0 ? outcomes.size() : request_.jobs;
    std::atomic<uint32_t> failures{0};
    ParallelEach(outcomes, limit, [&](UpdateOutcome& outcome) {
        // The limit only holds back new turns; devices under way run on. With max_failures 2 and
        // four jobs, two failures stop further starts, yet the other two may still fail and make
        // four.
        const uint32_t failed = failures.load();
        if (StopRequested()) {
            outcome.stopped = true;
            outcome.action = UpdateOutcome::Action::NotStarted;
            outcome.error = "Stopped by Ctrl+C before its update began";
        } else if (request_.max_failures != 0 && failed >= request_.max_failures) {
            outcome.action = UpdateOutcome::Action::NotStarted;
            outcome.error =
                "Not started: --max-failures " + std::to_string(request_.max_failures) + " reached";
        } else {
            UpdateUnit(shared, outcome);
            // A device stopped by Ctrl+C is not a failure and does not use up the limit.
            if (!outcome.ok && !outcome.stopped) ++failures;
        }
        // Also called for devices that were not started. No lock is held here, so the callback
        // must bear calls from several threads at once.
        if (finished) finished(outcome);
    });
    return outcomes;
}
