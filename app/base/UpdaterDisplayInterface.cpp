#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted || !format) return;
    // Sized to the text: no message is ever cut (a token runs to thousands
    // of characters).
    char small[kMessageSize];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string large;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof(small)) {
        large.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&large[0], large.size(), format, again);
        large.resize(static_cast<size_t>(n));
        text = large.c_str();
    }
    va_end(again);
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
