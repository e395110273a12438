#include "FleetMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "FleetConsole.h"
#include "FleetSummary.h"
#include "FleetUpdate.h"
#include "NumberText.h"
#include "StopRequest.h"

UpdatePolicy PolicyOf(const Parameters& params) {
    UpdatePolicy policy;
    policy.reinstall = params.reinstall;
    policy.allow_older = params.allow_older;
    policy.dry_run = params.dry_run;
    return policy;
}

int RunFleetUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params) {
    FleetRequest request;
    request.serials = params.serial_numbers;
    request.jobs = params.jobs != 0 ? params.jobs
                                    : std::min<uint32_t>(
                                          kMaxJobs, static_cast<uint32_t>(request.serials.size()));
    request.build = LeadingNumber(params.build, 10);
    request.bird_file = params.bird_file;
    request.override_checks = params.override_checks;
    request.policy = PolicyOf(params);
    request.uei_bytes_load = params.uei_bytes_load;
    request.server_url = params.server_url;
    request.storage_dir = params.storage_dir;

    display.message(
        UpdaterDisplayInterface::INFO, "Updating %zu devices, up to %u at once",
        request.serials.size(),
        std::min<uint32_t>(request.jobs, static_cast<uint32_t>(request.serials.size())));
    std::vector<UpdateOutcome> outcomes;
    if (json) {
        FleetUpdate fleet(request, *json);
        outcomes = fleet.Run([json](const UpdateOutcome& o) { json->outcome(o); });
        const std::string failure = FleetFailureText(outcomes, params.dry_run);
        if (!failure.empty()) json->set_result_error(failure);
        return FleetExitStatus(outcomes);
    }

    FleetConsole console(stdout, stderr, request.serials, isatty(STDOUT_FILENO) == 1);
    FleetUpdate fleet(request, console);
    outcomes = fleet.Run();
    console.finish();
    for (const std::string& line : FleetSummaryLines(outcomes, params.dry_run))
        display.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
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
    const std::vector<UpdateOutcome> outcomes = {outcome};
    if (json) {
        json->outcome(outcome);
    } else if (params.dry_run) {
        for (const std::string& line : FleetSummaryLines(outcomes, true))
            display.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
    }
    return FleetExitStatus(outcomes);
}
