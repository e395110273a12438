// The --json contract, checked on a finished run of the real binary: every
// line of standard output is one JSON object with a "type", the first is
// "start", exactly one "result" closes the run and matches its exit status.
#ifndef UPDATER_TESTS_JSON_LINES_H
#define UPDATER_TESTS_JSON_LINES_H

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace jsontest {

using nlohmann::json;

// The objects of a run's standard output, with the start and result lines
// checked and left out; a failed check is reported and its line skipped.
struct JsonRun {
    std::vector<json> objects;  // between "start" and "result"
    json start;
    json result;

    std::vector<json> of(const std::string& type) const {
        std::vector<json> found;
        for (const json& o : objects)
            if (o["type"] == type) found.push_back(o);
        return found;
    }
};

inline JsonRun parseRun(const std::string& out, int status, const std::string& command) {
    JsonRun run;
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        json o = json::parse(line, nullptr, false);
        EXPECT_FALSE(o.is_discarded()) << "not JSON: " << line;
        if (o.is_discarded()) continue;
        EXPECT_TRUE(o.is_object() && o.contains("type") && o["type"].is_string()) << line;
        if (o.is_object() && o.contains("type")) lines.push_back(o);
    }
    EXPECT_FALSE(out.empty() || out.back() != '\n') << "the last line is not whole: " << out;
    if (lines.size() < 2) {
        ADD_FAILURE() << "no start and result lines: " << out;
        return run;
    }
    run.start = lines.front();
    run.result = lines.back();
    EXPECT_EQ(run.start, (json{{"type", "start"},
                               {"schema", 2},
                               {"version", run.start.value("version", "")},
                               {"command", command}}))
        << out;
    EXPECT_FALSE(run.start.value("version", "").empty()) << out;
    EXPECT_EQ(run.result["type"], "result") << out;
    EXPECT_EQ(run.result["exit"], status) << out;
    EXPECT_EQ(run.result["ok"], status == 0) << out;
    // The error is there exactly when the run failed, and says something.
    EXPECT_EQ(run.result.contains("error"), status != 0) << out;
    if (status != 0) {
        EXPECT_FALSE(run.result.value("error", "").empty()) << out;
    }
    run.objects.assign(lines.begin() + 1, lines.end() - 1);
    for (const json& o : run.objects) {
        EXPECT_NE(o["type"], "start") << out;
        // A run over several devices gives each failed one a result of its
        // own, with its serial number; the run's own result comes last.
        if (!o.contains("serial")) {
            EXPECT_NE(o["type"], "result") << "a result line before the end: " << out;
        }
    }
    return run;
}

// The records of history.jsonl in the storage directory (`-i DIR`: the
// file is DIR/updater/history.jsonl), each line checked to parse on its own.
inline std::vector<json> historyRecords(const std::string& storageRoot) {
    std::vector<json> records;
    std::ifstream in(storageRoot + "/updater/history.jsonl");
    for (std::string line; std::getline(in, line);) {
        json o = json::parse(line, nullptr, false);
        EXPECT_TRUE(o.is_object()) << "not a whole record: " << line;
        if (o.is_object()) records.push_back(o);
    }
    return records;
}

}  // namespace jsontest

#endif
