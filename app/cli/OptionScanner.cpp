/*
 * Walks the argument list once and turns it into options, values and problems by looking names up
 * in a table. `Next` takes an argument, splits off "=value", and asks `Match` for an exact name or
 * an abbreviation; `JoinedTo` explains names that fail. `index_` is the shared position: it starts
 * past the program name and moves on again when a following argument is consumed as a value.
 */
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

const OptionEntry* OptionScanner::Match(const std::string& name, bool& ambiguous) const {
    ambiguous = false;
    // Exact names go first, so an option whose text is also the start of a longer one can still be
    // given.
    for (const OptionEntry* e = table_; e->id != -1; ++e)
        if (name == e->text) return e;

    const size_t hyphens = sHyphens(name);
    const OptionEntry* found = nullptr;
    for (const OptionEntry* e = table_; e->id != -1; ++e) {
        const std::string text = e->text;
        if (sHyphens(text) != hyphens || text.compare(0, name.size(), name) != 0) continue;
        if (found) {
            // Hyphens alone abbreviate nothing.
            ambiguous = name.size() > hyphens;
            return nullptr;
        }
        found = e;
    }
    return found;
}

bool OptionScanner::NamesAnOption(const std::string& arg) const {
    bool ambiguous = false;
    // Cuts off "=value" as `Next` does, so both judge the same name.
    const std::string name = arg.substr(0, arg.find('='));
    return Match(name, ambiguous) || ambiguous || JoinedTo(name);
}

bool OptionScanner::PlainNext() const {
    return index_ < argc_ && argv_[index_] && argv_[index_][0] != '-';
}

const OptionEntry* OptionScanner::JoinedTo(const std::string& name) const {
    const size_t hyphens = sHyphens(name);
    for (const OptionEntry* e = table_; e->id != -1; ++e) {
        const std::string text = e->text;
        // The name must be longer than the option's text, as something has to be joined to it. The
        // first fitting table entry wins.
        if (e->argKind == 1 && sHyphens(text) == hyphens && name.size() > text.size() &&
            name.compare(0, text.size(), text) == 0)
            return e;
    }
    return nullptr;
}

bool OptionScanner::Next(ScannedOption& out) {
    while (index_ < argc_) {
        const char* arg = argv_[index_++];
        if (!arg) continue;

        out = ScannedOption{};
        out.given = arg;
        if (arg[0] != '-') {
            out.problem = ScannedOption::kStray;
            return true;
        }
        std::string name = arg;
        bool hasValue = false;
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            out.value = name.substr(equals + 1);
            name.resize(equals);
            // Recorded apart from the text, because "name=" does give a value, an empty one.
            hasValue = true;
        }

        bool ambiguous = false;
        out.option = Match(name, ambiguous);
        if (!out.option) {
            // With "-b1200" the joined digits stay in `given`, and `value` remains empty.
            if (!ambiguous && !PlainNext()) out.option = JoinedTo(name);
            if (out.option) {
                out.problem = ScannedOption::kJoinedValue;
            } else {
                out.problem = ambiguous ? ScannedOption::kAmbiguous : ScannedOption::kUnknown;
                if (!hasValue && PlainNext()) out.value = argv_[index_++];
            }
            return true;
        }

        if (out.option->argKind == 0) {
            out.ok = !hasValue;
            if (hasValue) out.problem = ScannedOption::kUnwantedValue;
            return true;
        }
        if (!hasValue) {
            // The argument is not consumed here, so an option that follows is scanned by the next
            // call.
            if (index_ >= argc_ || !argv_[index_] || argv_[index_][0] == '-') {
                out.problem = ScannedOption::kMissingValue;
                // "-b -5": the next argument is no option either, and part
                // of the same mistake.
                if (index_ < argc_ && argv_[index_] && !NamesAnOption(argv_[index_]))
                    out.value = argv_[index_++];
                return true;
            }
            out.value = argv_[index_++];
        }
        out.ok = true;
        return true;
    }
    return false;
}
