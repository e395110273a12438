#ifndef UPDATER_FLEET_CONSOLE_H
#define UPDATER_FLEET_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

// The operator's display while several devices are updated at once.
// Live (standard output is a terminal): one line per device, redrawn in
// place, with messages printed above the lines. Otherwise: one plain line
// when a device starts a phase, so a log file gets a few lines per device
// and no carriage returns. Not locked: the fleet runner serialises calls.
class FleetConsole : public UpdaterDisplayInterface {
   public:
    FleetConsole(FILE* out, FILE* err, std::vector<uint32_t> serials, bool live);

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override;
    // The summary table tells what each device was updated to.
    void updated(const UpdatedEvent&) override {}
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // A line for a device that starts now, until drop() (a station's units
    // come and go); before its first progress it reads "starting".
    void add(uint32_t serial);
    void drop(uint32_t serial);

    // The lines in their last state, left on the terminal; then messages
    // go on below them.
    void finish();

    // Redraws of the lines are at least this far apart, except when a
    // phase starts or ends.
    static constexpr std::chrono::milliseconds kRedrawInterval{100};

   private:
    struct Row {
        uint32_t serial = 0;
        std::string phase;             // empty: not started
        const char* idle = "waiting";  // shown until its first phase
        uint64_t done = 0;
        uint64_t total = 0;
    };
    std::string rowText(const Row& row) const;
    void erase();
    void draw();
    bool drawing() const { return live_ && !rows_.empty(); }

    FILE* out_;
    FILE* err_;
    std::vector<Row> rows_;
    bool live_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

#endif
