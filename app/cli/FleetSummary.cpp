#include "FleetSummary.h"

#include <cstdio>

#include "StopRequest.h"
#include "TerminalText.h"

namespace {

std::string sIdentity(const std::string& version, uint32_t build) {
    if (build == 0) return "-";
    return (version.empty() ? std::string("?") : TerminalText(version)) + " (" +
           std::to_string(build) + ")";
}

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

std::string sResult(const UpdateOutcome& o) {
    if (o.ok) return "updated";
    if (!o.started) return std::string("not started, ") + sLeftText(o.left);
    return std::string(o.stopped ? "stopped, " : "failed, ") + sLeftText(o.left);
}

}  // namespace

int FleetExitStatus(const std::vector<UpdateOutcome>& outcomes) {
    int status = 0;
    for (const UpdateOutcome& o : outcomes) {
        if (o.stopped) return kStoppedStatus;
        if (!o.ok) status = 1;
    }
    return status;
}

std::vector<std::string> FleetSummaryLines(const std::vector<UpdateOutcome>& outcomes) {
    std::vector<std::string> lines;
    char text[256];
    snprintf(text, sizeof(text), "%-8s  %-22s  %-22s  %-44s  %7s", "Device", "From (build)",
             "To (build)", "Result", "Seconds");
    lines.push_back(text);
    for (const UpdateOutcome& o : outcomes) {
        const std::string from =
            o.from_known ? sIdentity(o.from_version, o.from_build) : std::string("-");
        snprintf(text, sizeof(text), "%08X  %-22s  %-22s  %-44s  %7.1f", o.serial, from.c_str(),
                 sIdentity(o.to_version, o.to_build).c_str(), sResult(o).c_str(), o.seconds);
        lines.push_back(text);
    }
    return lines;
}

std::string FleetFailureText(const std::vector<UpdateOutcome>& outcomes) {
    size_t failed = 0;
    bool stopped = false;
    for (const UpdateOutcome& o : outcomes) {
        if (!o.ok) ++failed;
        stopped = stopped || o.stopped;
    }
    if (failed == 0) return std::string();
    char text[160];
    snprintf(text, sizeof(text),
             "%s%zu of %zu devices were not updated; run the same command again",
             stopped ? "Stopped by Ctrl+C: " : "", failed, outcomes.size());
    return text;
}

const char* FleetLeftWord(UpdateOutcome::Left left) {
    switch (left) {
        case UpdateOutcome::Left::Loader:
            return "loader";
        case UpdateOutcome::Left::Unconfirmed:
            return "unconfirmed";
        case UpdateOutcome::Left::NewFirmware:
            return "new firmware";
        default:
            return "application";
    }
}
