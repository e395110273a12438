// Draws with CLI_Display what an update or a download draws, so tests can
// look at the bytes on a terminal and in a redirected file.
#include <cstring>
#include <string>

#include "CLI_Display.h"

// The first argument picks one fixed script of calls on a single CLI_Display, so the output
// depends on the mode alone. The scripts that start a progress display end it before their closing
// message. A missing or unknown mode draws nothing and still exits with 0, so a misspelt mode
// shows up only as absent output.
int main(int argc, char** argv) {
    CLI_Display display;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "progress") {
        display.display_progress(true);
        display.update_progress(0.0, nullptr);
        display.update_progress(0.5, nullptr);
        display.update_progress(1.0, nullptr);
        // The fraction falls from 1.0 to 0.25 as a label first appears, as when a second stage
        // follows a finished one.
        display.update_progress(0.25, "Loader");
        display.display_progress(false);
        display.message(UpdaterDisplayInterface::INFO, "done");
    } else if (mode == "bytes") {
        display.display_progress(true);
        display.progress(0x1234, "firmware", 0, 1048576);
        display.progress(0x1234, "firmware", 524288, 1048576);
        display.progress(0x1234, "firmware", 1048576, 1048576);
        display.display_progress(false);
        display.message(UpdaterDisplayInterface::INFO, "done");
    } else if (mode == "spinner") {
        // Calls 0 to 7 pass no label; only the ninth, with i at 8, brings one.
        for (int i = 0; i < 9; ++i) display.update_spinner(true, i == 8 ? "Download" : nullptr);
        display.update_spinner(false, nullptr);
        display.message(UpdaterDisplayInterface::ERROR, "spun");
    } else if (mode == "long") {
        const std::string text(3000, 'x');
        display.message(UpdaterDisplayInterface::INFO, "%s", text.c_str());
        display.mute_messages(true);
        display.message(UpdaterDisplayInterface::INFO, "muted info");
        display.message(UpdaterDisplayInterface::ERROR, "muted error");
        display.mute_messages(false);
        // A bare number as the level, sent after unmuting so that muting plays no part.
        display.message(7, "level seven");
    }
    return 0;
}
