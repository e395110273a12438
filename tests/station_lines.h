// What a station test reads from a running `updater -U --watch --json`:
// its per-unit lines, and its exit status after Ctrl+C.
#ifndef TESSAROID_TESTS_STATION_LINES_H
#define TESSAROID_TESTS_STATION_LINES_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "json_lines.h"

namespace stationtest {

inline std::string hex(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The next JSON line of `type` about `serial` within `timeoutMs`, or a
// discarded value.
inline jsontest::json nextOf(testing_support::ChildProcess& child, const std::string& type,
                             uint32_t serial, int timeoutMs) {
    const std::string prefix = "{\"type\":\"" + type + "\",\"serial\":\"" + hex(serial);
    std::string line;
    if (!child.readLine(prefix, &line, timeoutMs)) {
        ADD_FAILURE() << "no " << type << " line for " << hex(serial) << " in " << child.output();
        return jsontest::json();
    }
    return jsontest::json::parse(line, nullptr, false);
}

// Ctrl+C; the exit status of the station, -1 when it did not end by itself.
inline int stop(testing_support::ChildProcess& child, int timeoutMs) {
    child.signal(SIGINT);
    const int status = child.wait(timeoutMs);
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << child.output();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace stationtest

#endif
