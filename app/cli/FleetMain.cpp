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

int RunFleetUpdate(UpdaterDisplayInterface& display, JsonDisplay* json, const Parameters& params,
                   const SigningPolicy& signing) {
    FleetRequest request;
    request.serials = params.serial_numbers;
    request.jobs = params.jobs != 0 ? params.jobs
                                    : std::min<uint32_t>(
                                          kMaxJobs, static_cast<uint32_t>(request.serials.size()));
    request.build = LeadingNumber(params.build, 10);
    request.bird_file = params.bird_file;
    request.override_checks = params.override_checks;
    request.uei_bytes_load = params.uei_bytes_load;
    request.signing = signing;
    request.server_url = params.server_url;
    request.storage_dir = params.storage_dir;

    display.message(
        UpdaterDisplayInterface::INFO, "Updating %zu devices, up to %u at once",
        request.serials.size(),
        std::min<uint32_t>(request.jobs, static_cast<uint32_t>(request.serials.size())));
    std::vector<UpdateOutcome> outcomes;
    if (json) {
        FleetUpdate fleet(request, *json);
        outcomes = fleet.Run([json](const UpdateOutcome& o) {
            if (!o.ok)
                json->device_failed(o.serial, o.stopped ? kStoppedStatus : 1, o.error,
                                    FleetLeftWord(o.left));
        });
        const std::string failure = FleetFailureText(outcomes);
        if (!failure.empty()) json->set_result_error(failure);
        return FleetExitStatus(outcomes);
    }

    FleetConsole console(stdout, stderr, request.serials, isatty(STDOUT_FILENO) == 1);
    FleetUpdate fleet(request, console);
    outcomes = fleet.Run();
    console.finish();
    for (const std::string& line : FleetSummaryLines(outcomes))
        display.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
    const std::string failure = FleetFailureText(outcomes);
    if (!failure.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", failure.c_str());
    return FleetExitStatus(outcomes);
}
