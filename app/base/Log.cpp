#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
std::atomic<bool> Log::timestamped{false};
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

namespace {

// The device a thread works for, written before each of its lines.
thread_local char t_prefix[16] = "";

}  // namespace

void Log::SetThreadPrefix(const char* prefix) {
    snprintf(t_prefix, sizeof(t_prefix), "%s", prefix ? prefix : "");
}

void Log::log(uint32_t package, const char* format, ...) {
    if (!IsActive(package) || !format) return;

    FILE* out = fh;
    if (!out) return;

    // Stamp, prefix and text go out in one write, so that lines from the
    // download thread and the device threads never interleave; the stamp
    // goes with its line: standard output may carry only results.
    char line[kLineSize];
    size_t used = 0;
    if (timestamped && strlen(format) > 10) {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        used = strftime(line, sizeof(line), TIMESTAMP_FORMAT, &utc);
        used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, "%s", SEPARATOR));
    }
    if (t_prefix[0] != '\0')
        used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, "%s: ", t_prefix));
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line + used, sizeof(line) - used, format, args);
    va_end(args);
    if (n < 0) return;
    used += static_cast<size_t>(n);
    if (used >= sizeof(line)) used = sizeof(line) - 1;

    fwrite(line, 1, used, out);
    fflush(out);
}
