#ifndef UPDATER_CLI_DISPLAY_H
#define UPDATER_CLI_DISPLAY_H

#include "UpdaterDisplayInterface.h"

// Console display: information to standard output, errors to standard
// error; the progress bar and spinner only when standard output is a
// terminal, so redirected output never holds carriage returns.
class CLI_Display : public UpdaterDisplayInterface {
   public:
    CLI_Display();

    void progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) override;
    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    static constexpr int kBarWidth = 69;
    static constexpr int kBlankWidth = 88;

   private:
    static bool sOnTerminal();
    static unsigned char s_spinner_frame;  // shared by every display
};

#endif
