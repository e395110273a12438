#ifndef UPDATER_OPTION_SCANNER_H
#define UPDATER_OPTION_SCANNER_H

#include <string>
#include <vector>

// One entry of an option table: identifier (-1 ends the table), the option
// text, and whether it takes a value (0 no, 1 yes).
struct OptionEntry {
    int id;
    const char* text;
    int argKind;
};

// One scanned option.
struct ScannedOption {
    enum Problem {
        kNone,
        kUnknown,        // no option by that name
        kAmbiguous,      // the name abbreviates several options
        kMissingValue,   // an option that takes a value got none
        kJoinedValue,    // a value written straight after the option ("-b1200")
        kUnwantedValue,  // "=value" given to an option that takes none
        kStray,          // an argument that is neither an option nor a value
    };
    bool ok = false;  // false: scanner error, see `problem`
    Problem problem = kNone;
    const OptionEntry* option = nullptr;  // the table entry, when one was matched
    std::string given;                    // the argument as written
    std::string value;                    // the value, for options that take one
};

// Table-driven option scanner. Rules:
// - an argument that does not begin with "-" and is no option's value is
//   reported as stray;
// - names compare case-sensitively; a non-exact name matches the one option of
//   which it is a prefix with the same number of leading hyphens, and is an
//   error when no option or several options have that prefix;
// - "name=value" gives the value in the same argument; otherwise an option
//   that takes a value takes the next argument, and a next argument that
//   begins with "-" (or none) is an error, that argument being scanned next
//   unless it names no option ("-b -5": one mistake);
// - a value given to an option that takes none is an error;
// - an unknown name that begins with the name of an option taking a value
//   ("-b1200") is reported as a value joined to that option, unless a plain
//   argument follows it ("-bb 1200": a mistyped option);
// - a plain argument right after an unknown or ambiguous option is taken as
//   its value, so that one mistake is reported once.
class OptionScanner {
   public:
    OptionScanner(const OptionEntry* table, int argc, const char* const* argv);

    // The next option, or false when the arguments are exhausted.
    bool Next(ScannedOption& out);

   private:
    const OptionEntry* Match(const std::string& name, bool& ambiguous) const;
    // Whether an argument names an option (or abbreviates some, or joins a
    // value to one).
    bool NamesAnOption(const std::string& arg) const;
    // Whether the next argument is a plain one (no leading "-").
    bool PlainNext() const;
    const OptionEntry* JoinedTo(const std::string& name) const;

    const OptionEntry* table_;
    int argc_;
    const char* const* argv_;
    int index_ = 1;
};

#endif
