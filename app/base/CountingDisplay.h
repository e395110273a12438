#ifndef UPDATER_COUNTINGDISPLAY_H
#define UPDATER_COUNTINGDISPLAY_H

#include <string>

#include "UpdaterDisplayInterface.h"

// Passes everything on to another display and counts the error messages,
// so that a sequence with several steps that may each report a failure can
// make sure the operator sees exactly one.
class CountingDisplay : public UpdaterDisplayInterface {
   public:
    explicit CountingDisplay(UpdaterDisplayInterface& target) : target_(target) {
        mute_messages(target.is_muted());
    }

    int errors() const { return errors_; }
    // The first error message passed on; empty while there is none.
    const std::string& first_error() const { return first_error_; }

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override {
        target_.progress(serial, phase, done, total);
    }
    void devices(const DeviceListEvent& list) override { target_.devices(list); }
    void builds(const BuildListEvent& list) override { target_.builds(list); }
    void downloaded(const DownloadEvent& download) override { target_.downloaded(download); }
    void token(const TokenEvent& token) override { target_.token(token); }
    void fingerprint(const FingerprintEvent& fingerprint) override {
        target_.fingerprint(fingerprint);
    }
    void bird(const BirdEvent& bird) override { target_.bird(bird); }
    void updated(const UpdatedEvent& updated) override { target_.updated(updated); }
    void display_progress(bool show) override { target_.display_progress(show); }
    void update_progress(double fraction, const char* label) override {
        target_.update_progress(fraction, label);
    }
    void update_spinner(bool active, const char* label) override {
        target_.update_spinner(active, label);
    }
    void info_message(const char* text) override { target_.message(INFO, "%s", text); }
    void error_message(const char* text) override {
        if (errors_++ == 0) first_error_ = text;
        target_.message(ERROR, "%s", text);
    }

   private:
    UpdaterDisplayInterface& target_;
    int errors_ = 0;
    std::string first_error_;
};

#endif
