#ifndef UPDATER_DISPLAY_INTERFACE_H
#define UPDATER_DISPLAY_INTERFACE_H

#include <cstddef>
#include <cstdint>

#include "DisplayEvents.h"

// The operator's sink for messages, the progress bar and the spinner.
// Orchestration code never writes to the console itself.
class UpdaterDisplayInterface {
   public:
    enum Level { INFO = 0, ERROR = 1 };

    // Room for a message on the stack; a longer one is made on the heap.
    static constexpr size_t kMessageSize = 2048;

    UpdaterDisplayInterface() = default;

    void mute_messages(bool mute) { muted = mute; }
    bool is_muted() const { return muted; }

    // printf-style; level 1 goes to error_message, anything else to
    // info_message. Never cut, however long.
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

    // The results of the commands. By default shown as the operator's
    // text through message(); a display for programs writes them as data.
    virtual void devices(const DeviceListEvent& list);
    virtual void builds(const BuildListEvent& list);
    virtual void downloaded(const DownloadEvent& download);
    virtual void token(const TokenEvent& token);
    virtual void fingerprint(const FingerprintEvent& fingerprint);
    virtual void bird(const BirdEvent& bird);
    virtual void updated(const UpdatedEvent& updated);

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
