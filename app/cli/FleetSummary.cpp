#include "FleetSummary.h"

#include <cstdio>

#include "StopRequest.h"
#include "TerminalText.h"

namespace {

// The operator's words for where a device was left.
const char* sLeftText(UpdateOutcome::Left left) {
    switch (left) {
        case UpdateOutcome::Left::Loader:
            return "runs its loader";
        case UpdateOutcome::Left::Unconfirmed:
            return "new firmware written, not confirmed";
        case UpdateOutcome::Left::NewFirmware:
            return "runs the new firmware";
        default:
            return "runs its application";
    }
}

}  // namespace

std::string BuildIdentityText(const std::string& version, uint32_t build) {
    if (build == 0) return "-";
    return (version.empty() ? std::string("?") : TerminalText(version)) + " (" +
           std::to_string(build) + ")";
}

std::string OutcomeResultText(const UpdateOutcome& o) {
    using Action = UpdateOutcome::Action;
    // Where the device was left is told only of one the tool wrote to; the
    // cause only of one it never wrote to.
    const std::string detail = o.touched         ? std::string(", ") + sLeftText(o.left)
                               : o.cause.empty() ? ""
                                                 : ": " + o.cause;
    switch (o.action) {
        case Action::Updated:
            return "updated";
        case Action::UpToDate:
            return "up to date";
        case Action::WouldWrite:
            return "would write";
        case Action::Refused:
            return "refused" + detail;
        case Action::Failed:
            return "failed" + detail;
        case Action::Stopped:
            return "stopped" + detail;
        default:
            return "not started";
    }
}

int FleetExitStatus(const std::vector<UpdateOutcome>& outcomes) {
    int status = 0;
    for (const UpdateOutcome& o : outcomes) {
        // A stop outranks failures, wherever it stands in the list, so it ends the search at once.
        if (o.stopped) return kStoppedStatus;
        if (!o.ok) status = 1;
    }
    return status;
}

std::vector<std::string> FleetSummaryLines(const std::vector<UpdateOutcome>& outcomes, bool plan) {
    std::vector<std::string> lines;
    char text[256];
    if (plan)
        snprintf(text, sizeof(text), "%-8s  %-22s  %-22s  %s", "Device", "Runs now (build)",
                 "Would write (build)", "Action");
    else
        snprintf(text, sizeof(text), "%-8s  %-22s  %-22s  %-44s  %7s", "Device", "From (build)",
                 "To (build)", "Result", "Seconds");
    lines.push_back(text);
    for (const UpdateOutcome& o : outcomes) {
        const std::string from =
            o.from_known ? BuildIdentityText(o.from_version, o.from_build) : std::string("-");
        const std::string to = BuildIdentityText(o.to_version, o.to_build);
        if (plan)
            snprintf(text, sizeof(text), "%08X  %-22s  %-22s  %s", o.serial, from.c_str(),
                     to.c_str(), OutcomeResultText(o).c_str());
        else
            snprintf(text, sizeof(text), "%08X  %-22s  %-22s  %-44s  %7.1f", o.serial, from.c_str(),
                     to.c_str(), OutcomeResultText(o).c_str(), o.seconds);
        lines.push_back(text);
    }
    return lines;
}

std::string FleetFailureText(const std::vector<UpdateOutcome>& outcomes, bool plan) {
    size_t failed = 0;
    bool stopped = false;
    bool rerun_helps = false;
    for (const UpdateOutcome& o : outcomes) {
        if (!o.ok) ++failed;
        stopped = stopped || o.stopped;
        rerun_helps = rerun_helps || (!o.ok && o.rerun_helps);
    }
    if (failed == 0) return std::string();
    char text[160];
    snprintf(text, sizeof(text), "%s%zu of %zu devices %s updated%s",
             stopped ? "Stopped by Ctrl+C: " : "", failed, outcomes.size(),
             plan ? "would not be" : "were not", rerun_helps ? "; run the same command again" : "");
    return text;
}
