#include "BuildVersions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "Log.h"

std::vector<std::string> SplitTessaroidVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        parts.push_back(
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

namespace {

// A version part is its leading decimal digits (after optional blanks and
// sign), read as an 8-bit value the way the devices store it.
std::optional<std::array<unsigned, 3>> sParse(const std::string& version) {
    const std::vector<std::string> parts = SplitTessaroidVersion(version);
    if (parts.empty()) return std::nullopt;
    std::array<unsigned, 3> numbers{};
    for (size_t i = 0; i < 3; ++i) {
        const char* text = parts[i].c_str();
        char* end = nullptr;
        const long value = strtol(text, &end, 10);
        if (end == text) {
            Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                     "stoi");
            return std::nullopt;
        }
        numbers[i] = static_cast<unsigned>(value) & 0xFFu;
    }
    return numbers;
}

}  // namespace

BuildList SortBuildsByVersion(const BuildMap& builds) {
    struct Entry {
        std::optional<std::array<unsigned, 3>> version;
        std::pair<std::string, std::string> pair;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    for (const auto& pair : builds) entries.push_back({sParse(pair.second), pair});

    // A strict weak ordering: readable versions newest first, then the rest;
    // the map already gives build-text order, which stable_sort keeps.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
        if (!a.version) return false;
        return *a.version > *b.version;
    });

    BuildList sorted;
    sorted.reserve(entries.size());
    for (auto& e : entries) sorted.push_back(std::move(e.pair));
    return sorted;
}
