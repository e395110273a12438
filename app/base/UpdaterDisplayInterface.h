#ifndef UPDATER_DISPLAY_INTERFACE_H
#define UPDATER_DISPLAY_INTERFACE_H

#include <cstddef>
#include <cstdint>

// The operator's sink for messages, the progress bar and the spinner.
// Orchestration code never writes to the console itself.
class UpdaterDisplayInterface {
   public:
    enum Level { INFO = 0, ERROR = 1 };

    static constexpr size_t kMessageSize = 2048;

    UpdaterDisplayInterface() = default;

    void mute_messages(bool mute) { muted = mute; }
    bool is_muted() const { return muted; }

    // printf-style; level 1 goes to error_message, anything else to
    // info_message. Cut to 2047 characters.
    void message(int level, const char* format, ...)
#ifdef __GNUC__
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    // How far a transfer to one device has come: `phase` is "loader",
    // "firmware" or "recovery"; `done` of `total` bytes of that phase.
    // Called with done 0 when a phase starts and done == total when it
    // ends. By default drawn as the plain bar.
    virtual void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total);

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool active, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

   protected:
    // Displays are owned by value by their creator and never deleted
    // through this interface.
    ~UpdaterDisplayInterface() = default;

   private:
    bool muted = false;
};

#endif
