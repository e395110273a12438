#include "History.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "JsonDisplay.h"
#include "Usage.h"
#include "aFile.h"
#include "path.h"

using json = nlohmann::ordered_json;

namespace {

std::string sHostName() {
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
    return name;
}

// A member as text for the table: "-" when it is missing or null.
std::string sText(const json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "-";
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

std::string sIdentity(const json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_object()) return "-";
    const std::string version = found->value("version", std::string("?"));
    const auto build = found->find("build");
    return version + " (" + (build == found->end() ? std::string("?") : build->dump()) + ")";
}

std::string sSeconds(const json& record) {
    const auto found = record.find("seconds");
    if (found == record.end() || !found->is_number()) return "-";
    char text[32];
    snprintf(text, sizeof(text), "%.1f", found->get<double>());
    return text;
}

}  // namespace

std::string HistoryPath(const std::string& storage_dir) {
    return BuildPath(storage_dir, "history.jsonl");
}

std::string HistoryTime(time_t when) {
    struct tm utc;
    char text[32] = {0};
    if (gmtime_r(&when, &utc)) strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

json HistoryRecord(const UpdateOutcome& outcome, const std::string& command, time_t when) {
    const json o = OutcomeJson(outcome);
    json record = {{"time", HistoryTime(when)},
                   {"host", sHostName()},
                   {"tool", UPDATER_VERSION_TEXT},
                   {"command", command},
                   {"serial", o["serial"]},
                   {"model", outcome.model.empty() ? json(nullptr) : json(outcome.model)},
                   {"from", o["from"]},
                   {"to", o["to"]},
                   {"file", outcome.file.empty() ? json(nullptr) : json(outcome.file)},
                   {"sha256", outcome.sha256.empty() ? json(nullptr) : json(outcome.sha256)},
                   {"action", o["action"]},
                   {"error", o["error"]},
                   {"left", o["left"]},
                   {"seconds", o["seconds"]}};
    if (o.contains("signature")) {
        record["signature"] = o["signature"];
        record["key"] = o["key"];
        record["allowed_unsigned"] = o["allowed_unsigned"];
    }
    return record;
}

bool AppendHistory(const std::string& storage_dir, const json& record, std::string* problem) {
    const std::string path = HistoryPath(storage_dir);
    // Text from devices and files may hold any byte: never a broken line.
    const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (aFile_AppendWhole(path.c_str(), line.data(), line.size()) == aErrNone) return true;
    if (problem)
        *problem = "Could not record the attempt on [" + record.value("serial", std::string("?")) +
                   "] in " + path;
    return false;
}

std::vector<json> ReadHistory(const std::string& path, const std::vector<uint32_t>& serials,
                              size_t* skipped) {
    std::vector<std::string> wanted;
    for (uint32_t serial : serials) {
        char text[9];
        snprintf(text, sizeof(text), "%08X", serial);
        wanted.push_back(text);
    }
    std::vector<json> records;
    size_t bad = 0;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) {
            ++bad;
            continue;
        }
        if (!wanted.empty()) {
            const auto serial = record.find("serial");
            if (serial == record.end() || !serial->is_string() ||
                std::find(wanted.begin(), wanted.end(), serial->get<std::string>()) == wanted.end())
                continue;
        }
        records.push_back(std::move(record));
    }
    if (skipped) *skipped = bad;
    return records;
}

std::vector<std::string> HistoryLines(const std::vector<json>& records) {
    std::vector<std::string> lines;
    char text[512];
    snprintf(text, sizeof(text), "%-20s  %-8s  %-7s  %-22s  %-22s  %-11s  %-12s  %7s  %s", "Time",
             "Device", "Command", "From (build)", "To (build)", "Action", "Left", "Seconds",
             "Error");
    lines.push_back(text);
    for (const json& r : records) {
        snprintf(text, sizeof(text), "%-20s  %-8s  %-7s  %-22s  %-22s  %-11s  %-12s  %7s  %s",
                 sText(r, "time").c_str(), sText(r, "serial").c_str(), sText(r, "command").c_str(),
                 sIdentity(r, "from").c_str(), sIdentity(r, "to").c_str(),
                 sText(r, "action").c_str(), sText(r, "left").c_str(), sSeconds(r).c_str(),
                 sText(r, "error") == "-" ? "" : sText(r, "error").c_str());
        lines.push_back(text);
    }
    return lines;
}
