/*
 * Swaps the global Log stream and package mask for as long as one object lives, and gives back as
 * a string what was logged meanwhile.
 */
#ifndef UPDATER_TESTS_LOG_CAPTURE_H
#define UPDATER_TESTS_LOG_CAPTURE_H

// Points the diagnostic trace at a memory buffer for one test and restores
// it afterwards.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Log.h"

class LogCapture {
   public:
    explicit LogCapture(uint32_t packages) : saved_fh(Log::fh), saved_mask(Log::package_bitmask) {
        stream = open_memstream(&data, &size);
        Log::SetOutput(stream);
        Log::package_bitmask = packages;
    }
    ~LogCapture() {
        Log::SetOutput(saved_fh);
        Log::package_bitmask = saved_mask;
        // Closing comes before the free, since the stream still uses the buffer until it is
        // closed.
        fclose(stream);
        free(data);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        // open_memstream brings data and size up to date only on a flush or close.
        fflush(stream);
        return std::string(data, size);
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }

   private:
    FILE* saved_fh;
    uint32_t saved_mask;
    FILE* stream = nullptr;
    char* data = nullptr;
    size_t size = 0;
};

#endif
