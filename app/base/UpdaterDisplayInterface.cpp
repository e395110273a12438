/*
 * Formats messages and turns byte counts into fractions for the virtual sinks of a concrete
 * display; muting silences messages but not progress.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted || !format) return;
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    if (level == ERROR)
        error_message(text);
    else
        info_message(text);
}

void UpdaterDisplayInterface::progress(uint32_t, const char* phase, uint64_t done, uint64_t total) {
    // A phase of zero bytes counts as complete, which also avoids a division by zero.
    update_progress(total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total),
                    phase);
}
