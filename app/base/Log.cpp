#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
bool Log::timestamped = false;
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

void Log::SetOutput(FILE* stream) {
    fh = stream;
}

void Log::ActivatePackage(uint32_t bits) {
    package_bitmask |= bits;
}

void Log::DeactivatePackage(uint32_t bits) {
    package_bitmask &= ~bits;
}

bool Log::IsActive(uint32_t package) {
    return package == 0 || (package & package_bitmask) != 0;
}

void Log::log(uint32_t package, const char* format, ...) {
    if (!IsActive(package) || !format) return;

    if (timestamped && strlen(format) > 10) {
        char stamp[128];
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        const size_t n = strftime(stamp, sizeof(stamp), TIMESTAMP_FORMAT, &utc);
        fwrite(stamp, 1, n, stdout);
        fwrite(SEPARATOR, 1, strlen(SEPARATOR), stdout);
    }

    // Each call formats into its own buffer and writes it in one call, so
    // lines from the download thread and the main thread never interleave.
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof(line)) n = sizeof(line) - 1;

    FILE* out = fh;
    if (out) {
        fwrite(line, 1, static_cast<size_t>(n), out);
        fflush(out);
    }
}
