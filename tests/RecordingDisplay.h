#ifndef UPDATER_TESTS_RECORDING_DISPLAY_H
#define UPDATER_TESTS_RECORDING_DISPLAY_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

// The one display for tests of code that reports through the display: it
// keeps everything it was given. Safe to feed from a worker thread (the
// download's spinner); read the lists under `mutex` while one may still run.
class RecordingDisplay : public UpdaterDisplayInterface {
   public:
    struct Spin {
        bool active;
        std::string label;
    };

    struct Progress {
        uint32_t serial;
        std::string phase;
        uint64_t done;
        uint64_t total;
    };

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back({serial, phase ? phase : "", done, total});
    }
    void display_progress(bool show) override {
        std::lock_guard<std::mutex> lock(mutex);
        bars.push_back(show ? "show" : "hide");
    }
    void update_progress(double fraction, const char*) override {
        std::lock_guard<std::mutex> lock(mutex);
        fractions.push_back(fraction);
    }
    // `on_spinner` runs after each call is recorded (outside the lock).
    void update_spinner(bool active, const char* label) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            spins.push_back({active, label ? label : ""});
            hook = on_spinner;
        }
        if (hook) hook();
    }
    void info_message(const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        info.push_back(text);
    }
    void error_message(const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(text);
    }

    bool HasInfo(const std::string& text) const { return Has(info, text); }
    bool HasError(const std::string& text) const { return Has(errors, text); }

    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::vector<std::string> bars;  // display_progress calls: "show" or "hide"
    std::vector<double> fractions;
    std::vector<Progress> steps;
    std::vector<Spin> spins;
    std::function<void()> on_spinner;
    mutable std::mutex mutex;

   private:
    bool Has(const std::vector<std::string>& list, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : list)
            if (line == text) return true;
        return false;
    }
};

#endif
