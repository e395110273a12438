#ifndef UPDATER_JSON_DISPLAY_H
#define UPDATER_JSON_DISPLAY_H

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// The "outcome" object of one device; the history line starts from it.
nlohmann::ordered_json OutcomeJson(const UpdateOutcome& outcome);

// Display for programs (--json): every result is one JSON object on its own
// line of `out`, opened by a "start" line and closed by one "result" line.
// Operator messages, at every level, go to `err` as text; the first error
// is the one the result line repeats.
class JsonDisplay : public UpdaterDisplayInterface {
   public:
    static constexpr int kSchema = 2;
    // Progress lines of one transfer phase are at least this far apart,
    // except the one that ends the phase.
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    JsonDisplay(FILE* out, FILE* err, std::string version);

    // Names the command in the start line; before any other line.
    void begin(const std::string& command);
    // The closing line. Returns `exit_status`, for main to exit with.
    int finish(int exit_status);
    // The error the closing line gives instead of the first one shown (a
    // run over several devices sums up its failures).
    void set_result_error(const std::string& text);
    // How one device's turn of a -U run ended: one "outcome" line each.
    // The pace of its progress lines is forgotten.
    void outcome(const UpdateOutcome& outcome);
    // The devices whose progress lines are paced now: each from its first
    // progress line to its outcome.
    size_t paced_devices();
    // A unit a station took: one "arrived" line as it appears on the bus.
    void arrived(uint32_t serial, const std::string& model);
    // A board a recovery station took: its boot ROM's node ("rom") as it
    // appears, before anything tells which device it is.
    void arrived_rom(const std::string& node);
    // One history record, as a "history" line with the record's members.
    void history(const nlohmann::ordered_json& record);

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override;
    void devices(const DeviceListEvent& list) override;
    void builds(const BuildListEvent& list) override;
    void downloaded(const DownloadEvent& download) override;
    void token(const TokenEvent& token) override;
    void fingerprint(const FingerprintEvent& fingerprint) override;
    void bird(const BirdEvent& bird) override;
    void updated(const UpdatedEvent& updated) override;

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

   private:
    void write(const nlohmann::ordered_json& object);
    void writeLocked(const nlohmann::ordered_json& object);
    void writeStartLocked();

    struct Pace {
        std::chrono::steady_clock::time_point last;
        bool finished = false;
    };

    FILE* out_;
    FILE* err_;
    std::string version_;
    std::string command_ = "none";
    bool started_ = false;
    bool finished_ = false;
    std::string first_error_;
    std::string result_error_;
    std::map<uint32_t, std::map<std::string, Pace>> pace_;  // by serial, then phase
    std::mutex mutex_;
};

#endif
