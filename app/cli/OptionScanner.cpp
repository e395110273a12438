#include "OptionScanner.h"

#include <cstring>

namespace {

size_t sHyphens(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-') ++n;
    return n;
}

}  // namespace

OptionScanner::OptionScanner(const OptionEntry* table, int argc, const char* const* argv)
    : table_(table), argc_(argc), argv_(argv) {}

const OptionEntry* OptionScanner::Match(const std::string& name) const {
    for (const OptionEntry* e = table_; e->id != -1; ++e)
        if (name == e->text) return e;

    const size_t hyphens = sHyphens(name);
    const OptionEntry* found = nullptr;
    for (const OptionEntry* e = table_; e->id != -1; ++e) {
        const std::string text = e->text;
        if (sHyphens(text) != hyphens || text.compare(0, name.size(), name) != 0) continue;
        if (found) return nullptr;  // ambiguous
        found = e;
    }
    return found;
}

const OptionEntry* OptionScanner::JoinedTo(const std::string& name) const {
    const size_t hyphens = sHyphens(name);
    for (const OptionEntry* e = table_; e->id != -1; ++e) {
        const std::string text = e->text;
        if (e->argKind == 1 && sHyphens(text) == hyphens && name.size() > text.size() &&
            name.compare(0, text.size(), text) == 0)
            return e;
    }
    return nullptr;
}

bool OptionScanner::Next(ScannedOption& out) {
    while (index_ < argc_) {
        const char* arg = argv_[index_++];
        if (!arg || arg[0] != '-') continue;

        out = ScannedOption{};
        out.given = arg;
        std::string name = arg;
        bool hasValue = false;
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            out.value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }

        out.option = Match(name);
        if (!out.option) {
            out.option = JoinedTo(name);
            out.problem = out.option ? ScannedOption::kJoinedValue : ScannedOption::kUnknown;
            return true;
        }

        if (out.option->argKind == 0) {
            out.ok = !hasValue;
            if (hasValue) out.problem = ScannedOption::kUnwantedValue;
            return true;
        }
        if (!hasValue) {
            if (index_ >= argc_ || !argv_[index_] || argv_[index_][0] == '-') {
                out.problem = ScannedOption::kMissingValue;
                return true;
            }
            out.value = argv_[index_++];
        }
        out.ok = true;
        return true;
    }
    return false;
}
