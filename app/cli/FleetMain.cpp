#include "FleetMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "FleetConsole.h"
#include "FleetSummary.h"
#include "FleetUpdate.h"
#include "History.h"
#include "NumberText.h"
#include "StopRequest.h"

bool RecordAttempt(const Parameters& params, const UpdateOutcome& outcome, const char* command,
                   std::string* problem) {
    if (params.dry_run || outcome.action == UpdateOutcome::Action::NotStarted) return true;
    nlohmann::ordered_json record = HistoryRecord(outcome, command, time(nullptr));
    if (params.watch) record["station"] = true;
    return AppendHistory(params.storage_dir, record, problem);
}

namespace {

// The record of one attempt, shown at once when it could not be written.
void sRecordShown(UpdaterDisplayInterface& display, const Parameters& params,
                  const UpdateOutcome& outcome, const char* command) {
    std::string problem;
    if (!RecordAttempt(params, outcome, command, &problem))
        display.message(UpdaterDisplayInterface::ERROR, "%s", problem.c_str());
}

}  // namespace

UpdatePolicy PolicyOf(const Parameters& params) {
    UpdatePolicy policy;
    policy.reinstall = params.reinstall;
    policy.allow_older = params.allow_older;
    policy.dry_run = params.dry_run;
    return policy;
}

FleetRequest FleetRequestOf(const Parameters& params, const SigningPolicy& signing) {
    FleetRequest request;
    request.jobs = params.jobs;
    request.max_failures = params.max_failures;
    request.build = LeadingNumber(params.build, 10);
    request.bird_file = params.bird_file;
    request.override_checks = params.override_checks;
    request.policy = PolicyOf(params);
    request.uei_bytes_load = params.uei_bytes_load;
    request.signing = signing;
    request.server_url = params.server_url;
    request.storage_dir = params.storage_dir;
    return request;
}

int RunFleetUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                   const SigningPolicy& signing, const FetchedBuilds& fetched) {
    FleetRequest request = FleetRequestOf(params, signing);
    request.fetched = fetched;
    request.serials = params.serial_numbers;
    request.jobs = params.jobs != 0 ? params.jobs
                                    : std::min<uint32_t>(
                                          kMaxJobs, static_cast<uint32_t>(request.serials.size()));
    display.message(
        UpdaterDisplayInterface::INFO, "Updating %zu devices, up to %u at once",
        request.serials.size(),
        std::min<uint32_t>(request.jobs, static_cast<uint32_t>(request.serials.size())));
    // Each device's record is written as its turn ends, so a run that is
    // killed keeps those of the devices done by then.
    std::vector<UpdateOutcome> outcomes;
    if (json) {
        FleetUpdate fleet(request, *json);
        outcomes = fleet.Run([json, &params](const UpdateOutcome& o) {
            sRecordShown(*json, params, o, "update");
            json->outcome(o);
        });
        const std::string failure = FleetFailureText(outcomes, params.dry_run);
        if (!failure.empty()) json->set_result_error(failure);
        return FleetExitStatus(outcomes);
    }

    // The console is drawn by the device threads under the fleet's lock:
    // a record that failed is told once the run is over.
    FleetConsole console(stdout, stderr, request.serials, isatty(STDOUT_FILENO) == 1);
    FleetUpdate fleet(request, console);
    std::vector<std::string> lost;
    std::mutex lost_lock;
    outcomes = fleet.Run([&](const UpdateOutcome& o) {
        std::string problem;
        if (RecordAttempt(params, o, "update", &problem)) return;
        std::lock_guard<std::mutex> hold(lost_lock);
        lost.push_back(problem);
    });
    console.finish();
    for (const std::string& line : FleetSummaryLines(outcomes, params.dry_run))
        display.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
    for (const std::string& text : lost)
        display.message(UpdaterDisplayInterface::ERROR, "%s", text.c_str());
    const std::string failure = FleetFailureText(outcomes, params.dry_run);
    if (!failure.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", failure.c_str());
    return FleetExitStatus(outcomes);
}

int RunOneUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                 Updater& updater) {
    UpdateOutcome outcome;
    updater.Update_Firmware(params.serial_number, LeadingNumber(params.build, 10), params.bird_file,
                            params.module_address, params.router_serial, params.override_checks,
                            &outcome);
    sRecordShown(display, params, outcome, "update");
    const std::vector<UpdateOutcome> outcomes = {outcome};
    if (json) {
        json->outcome(outcome);
    } else if (params.dry_run) {
        for (const std::string& line : FleetSummaryLines(outcomes, true))
            display.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
    }
    return FleetExitStatus(outcomes);
}

int RunRecovery(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                Updater& updater) {
    UpdateOutcome outcome;
    updater.Recover_Firmware(params.serial_port, LeadingNumber(params.build, 10), params.baud_rate,
                             params.serial_number, params.bird_file, params.override_checks,
                             &outcome);
    sRecordShown(display, params, outcome, "recover");
    if (json) json->outcome(outcome);
    if (outcome.ok) return 0;
    return outcome.stopped ? kStoppedStatus : 1;
}
