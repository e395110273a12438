#ifndef UPDATER_TESTS_RECORDING_DISPLAY_H
#define UPDATER_TESTS_RECORDING_DISPLAY_H

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

// A display that keeps what it was given, for tests of code that reports
// through the display.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool show) override { progress.push_back(show ? "show" : "hide"); }
    void update_progress(double fraction, const char*) override {
        fractions.push_back(fraction);
    }
    void update_spinner(bool active, const char*) override { spins += active ? 1 : 0; }
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<std::string> progress;
    std::vector<double> fractions;
    int spins = 0;
};

#endif
