/*
 * Maps the two enums of an update outcome to fixed words for programs.
 */
#include "Updater.h"

const char* OutcomeActionWord(UpdateOutcome::Action action) {
    switch (action) {
        case UpdateOutcome::Action::Updated:
            return "updated";
        case UpdateOutcome::Action::UpToDate:
            return "up_to_date";
        case UpdateOutcome::Action::WouldWrite:
            return "would_write";
        case UpdateOutcome::Action::Refused:
            return "refused";
        case UpdateOutcome::Action::Failed:
            return "failed";
        case UpdateOutcome::Action::Stopped:
            return "stopped";
        default:
            // Also takes NotStarted and a value outside the enum, so the caller gets a printable
            // word and not a null pointer.
            return "not_started";
    }
}

const char* OutcomeLeftWord(UpdateOutcome::Left left) {
    switch (left) {
        case UpdateOutcome::Left::Loader:
            return "loader";
        case UpdateOutcome::Left::Unconfirmed:
            return "unconfirmed";
        case UpdateOutcome::Left::NewFirmware:
            return "new firmware";
        default:
            // Application and a value outside the enum both end here.
            return "application";
    }
}
