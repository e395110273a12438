#ifndef UPDATER_COUNTINGDISPLAY_H
#define UPDATER_COUNTINGDISPLAY_H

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

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override {
        target_.progress(serial, phase, done, total);
    }
    void display_progress(bool show) override { target_.display_progress(show); }
    void update_progress(double fraction, const char* label) override {
        target_.update_progress(fraction, label);
    }
    void update_spinner(bool active, const char* label) override {
        target_.update_spinner(active, label);
    }
    void info_message(const char* text) override { target_.message(INFO, "%s", text); }
    void error_message(const char* text) override {
        ++errors_;
        target_.message(ERROR, "%s", text);
    }

   private:
    UpdaterDisplayInterface& target_;
    int errors_ = 0;
};

#endif
