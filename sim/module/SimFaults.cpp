#include "SimFaults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace tsim {

namespace {

bool sParseNumber(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "3x", and also text without digits, where strtol
    // stops at the start. *out is written only after all checks pass.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// Reads the :ARG of a switch into *out (which holds the kind's default);
// false with *error set when it does not fit.
using ArgReader = bool (*)(const std::string& arg, int* out, std::string* error);

// An empty argument is not let through here, unlike in the readers below, so a delay has to be
// given.
bool sDelayArg(const std::string& arg, int* out, std::string* error) {
    long value = 0;
    if (!sParseNumber(arg, 0, 600000, &value)) {
        *error = "delay needs :MILLISECONDS";
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Without an argument *out keeps the default. Zero is refused because a FaultDecision starts with
// status 0, so it would look like no fault at all.
bool sStatusArg(const std::string& arg, int* out, std::string* error) {
    long value = 0;
    if (arg.empty()) return true;
    if (!sParseNumber(arg, 1, 255, &value)) {
        *error = "status code must be 1 to 255";
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool sCountArg(const std::string& arg, int* out, std::string* error) {
    long value = 0;
    if (arg.empty()) return true;
    // A DATA reply carries at most 26 bytes.
    if (!sParseNumber(arg, -26, 26, &value) || value == 0) {
        *error = "count offset must be -26 to 26 and not 0";
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool sFloodArg(const std::string& arg, int* out, std::string* error) {
    long value = 0;
    if (arg.empty()) return true;
    if (!sParseNumber(arg, 1, 100000, &value)) {
        *error = "flood needs :PACKETS, 1 to 100000";
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

constexpr uint32_t sStepBit(Step step) {
    return 1u << static_cast<unsigned>(step);
}

// sStepBit shifts a 32-bit one, and shifting by 32 or more is undefined, so more request kinds
// than this need a wider mask.
static_assert(static_cast<unsigned>(Step::Count_) <= 32, "request kinds fit a mask");

// A failing status makes sense only where the reply carries one.
constexpr uint32_t kStatusSteps =
    sStepBit(Step::Prepare) | sStepBit(Step::Sum) | sStepBit(Step::Write);

// What a fault does to the decision for a request it selects.
using Apply = void (*)(const Fault& fault, FaultDecision* decision);

// One row per fault kind: its name, what it needs, and what it does.
struct KindRule {
    const char* name;
    FaultKind kind;
    bool needsStep;       // =STEP is required
    Step impliedStep;     // without =STEP; Step::Other when none
    uint32_t onlySteps;   // 0: any request kind; else a mask of sStepBit
    bool everyByDefault;  // without WHICH every occurrence, not the first
    int defaultArg;
    ArgReader readArg;  // nullptr: the kind takes no :ARG
    Apply apply;        // nullptr: not a request fault (frames, heartbeats)
};

const KindRule kKindRules[] = {
    // name, kind, needs =STEP, implied step, only steps, every by default,
    // default :ARG, reads :ARG, applies
    {"drop", FaultKind::Drop, true, Step::Other, 0, false, 0, nullptr,
     [](const Fault&, FaultDecision* d) { d->drop = true; }},
    {"delay", FaultKind::Delay, true, Step::Other, 0, false, 0, sDelayArg,
     [](const Fault& f, FaultDecision* d) { d->delayMs += static_cast<uint32_t>(f.arg); }},
    {"close", FaultKind::Close, true, Step::Other, 0, false, 0, nullptr,
     [](const Fault&, FaultDecision* d) { d->close = true; }},
    {"count", FaultKind::Count, false, Step::Data, 0, false, -1, sCountArg,
     [](const Fault& f, FaultDecision* d) { d->countDelta += f.arg; }},
    {"sum", FaultKind::Sum, false, Step::Sum, 0, false, 0, nullptr,
     [](const Fault&, FaultDecision* d) { d->badSum = true; }},
    {"status", FaultKind::Status, true, Step::Other, kStatusSteps, false, 1, sStatusArg,
     [](const Fault& f, FaultDecision* d) { d->status = static_cast<uint8_t>(f.arg); }},
    {"corrupt", FaultKind::Corrupt, false, Step::Other, 0, false, 0, nullptr, nullptr},
    {"no-heartbeat", FaultKind::NoHeartbeat, false, Step::Other, 0, true, 0, nullptr, nullptr},
    {"short", FaultKind::Short, true, Step::Other, 0, false, 0, nullptr,
     [](const Fault&, FaultDecision* d) { d->truncate = true; }},
    {"flip", FaultKind::Flip, false, Step::Data, sStepBit(Step::Data) | sStepBit(Step::UeiData),
     false, 0, nullptr, [](const Fault&, FaultDecision* d) { d->flipByte = true; }},
    {"stale-build", FaultKind::StaleBuild, false, Step::Reboot, sStepBit(Step::Reboot), false, 0,
     nullptr, [](const Fault&, FaultDecision* d) { d->staleBuild = true; }},
    {"flood", FaultKind::Flood, true, Step::Other, 0, false, 100, sFloodArg,
     [](const Fault& f, FaultDecision* d) { d->floodPackets += static_cast<uint32_t>(f.arg); }},
};

// Named behaviours that are shorthands for common switches.
const std::pair<const char*, const char*> kShorthands[] = {
    {"silent-load", "drop=load@*"},
    {"ignore-sync", "drop=sync@*"},
};

const KindRule* sRuleFor(FaultKind kind) {
    for (const KindRule& rule : kKindRules)
        if (rule.kind == kind) return &rule;
    return nullptr;
}

// "prepare, sum or write"
std::string sStepList(uint32_t mask) {
    std::vector<std::string> names;
    for (size_t i = 0; i < static_cast<size_t>(Step::Count_); ++i)
        if (mask & sStepBit(static_cast<Step>(i))) names.push_back(stepName(static_cast<Step>(i)));
    std::string out;
    // The first name is tested first, so a list of one gets no separator; after that the last name
    // gets " or " and those between get a comma.
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return out;
}

// The parts of KIND[=STEP][@WHICH][:ARG]; which keeps its '@' or '%'.
struct SwitchParts {
    std::string kind, step, which, arg;
};

// Cuts the parts off from the right: "delay=write@2-4:500" gives arg "500", then which "@2-4",
// then step "write", and leaves kind "delay". A missing part stays empty. As which keeps its sign,
// a bare "@" is not empty and fails later in sParseWhich instead of passing as absent.
SwitchParts sSplit(std::string text) {
    SwitchParts p;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        p.arg = text.substr(colon + 1);
        text.erase(colon);
    }
    size_t at = text.find_first_of("@%");
    if (at != std::string::npos) {
        p.which = text.substr(at);
        text.erase(at);
    }
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        p.step = text.substr(eq + 1);
        text.erase(eq);
    }
    p.kind = text;
    return p;
}

// WHICH: @N, @N-M, @N+, @* or %P.
bool sParseWhich(const std::string& which, Fault* f, std::string* error) {
    long a = 0, b = 0;
    if (which == "@*") {
        f->from = 1;
        f->to = UINT32_MAX;
        return true;
    }
    // The caller passes a non-empty string, so the first character can be read. from and to keep
    // their defaults here, since selects ignores them once percent is 0 or more.
    if (which[0] == '%') {
        if (!sParseNumber(which.substr(1), 0, 100, &a)) {
            *error = "bad percentage in '" + which + "'";
            return false;
        }
        f->percent = static_cast<int>(a);
        return true;
    }
    const std::string w = which.substr(1);
    const size_t dash = w.find('-');
    if (!w.empty() && w.back() == '+') {
        // INT32_MAX as the limit fits a long even where long has only 32 bits, which UINT32_MAX
        // would not.
        if (!sParseNumber(w.substr(0, w.size() - 1), 1, INT32_MAX, &a)) {
            *error = "bad occurrence '" + which + "'";
            return false;
        }
        f->from = static_cast<uint32_t>(a);
        f->to = UINT32_MAX;
        return true;
    }
    if (dash != std::string::npos) {
        // The first number is the lower limit for the second, so "@2-4" gives 2 to 4, "@3-3" is
        // accepted and "@4-2" is refused.
        if (!sParseNumber(w.substr(0, dash), 1, INT32_MAX, &a) ||
            !sParseNumber(w.substr(dash + 1), a, INT32_MAX, &b)) {
            *error = "bad occurrence range '" + which + "'";
            return false;
        }
        f->from = static_cast<uint32_t>(a);
        f->to = static_cast<uint32_t>(b);
        return true;
    }
    if (!sParseNumber(w, 1, INT32_MAX, &a)) {
        *error = "bad occurrence '" + which + "'";
        return false;
    }
    f->from = f->to = static_cast<uint32_t>(a);
    return true;
}

}  // namespace

bool parseFault(const std::string& textIn, Fault* fault, std::string* error) {
    // Everything is collected in a local Fault and copied out at the end, so the caller's *fault
    // is unchanged when parsing fails.
    Fault f;
    f.text = textIn;
    std::string text = textIn;
    // Only the exact word is replaced: "silent-load" becomes "drop=load@*", but "silent-load@2"
    // stays as it is and fails as an unknown kind. f.text already holds the switch as given, which
    // is what onRequest reports.
    for (const auto& shorthand : kShorthands)
        if (text == shorthand.first) text = shorthand.second;
    const SwitchParts parts = sSplit(text);

    const KindRule* rule = nullptr;
    for (const KindRule& r : kKindRules)
        if (parts.kind == r.name) rule = &r;
    if (!rule) {
        *error = "unknown fault kind '" + parts.kind + "'";
        return false;
    }
    f.kind = rule->kind;

    f.step = rule->impliedStep;
    if (parts.step == "any") {
        f.anyStep = true;
    } else if (!parts.step.empty()) {
        if (!stepFromName(parts.step, &f.step)) {
            *error = "unknown request kind '" + parts.step + "'";
            return false;
        }
    } else if (rule->needsStep) {
        *error = "fault '" + parts.kind + "' needs =STEP";
        return false;
    }
    // A switch with =any skips this test, so it is accepted even for a kind that is limited to
    // some steps.
    if (!f.anyStep && rule->onlySteps && !(rule->onlySteps & sStepBit(f.step))) {
        *error = std::string(rule->name) + " applies to " + sStepList(rule->onlySteps);
        return false;
    }

    if (!parts.which.empty()) {
        if (!sParseWhich(parts.which, &f, error)) return false;
    } else if (rule->everyByDefault) {
        // from is still 1, so raising the upper end alone covers every occurrence.
        f.to = UINT32_MAX;
    }

    // The default has to be in place before the reader runs, because a reader may accept an empty
    // argument and leave the value alone.
    f.arg = rule->defaultArg;
    if (rule->readArg) {
        if (!rule->readArg(parts.arg, &f.arg, error)) return false;
    } else if (!parts.arg.empty()) {
        *error = "fault '" + parts.kind + "' takes no :ARG";
        return false;
    }
    *fault = f;
    return true;
}

bool FaultPlan::selects(const Fault& fault, uint32_t occurrence) {
    // The draw is one of 100 equally likely values, so with 25 the numbers 0 to 24 fire, 0 never
    // fires and 100 always does.
    if (fault.percent >= 0) return std::uniform_int_distribution<int>(0, 99)(rng_) < fault.percent;
    return occurrence >= fault.from && occurrence <= fault.to;
}

FaultDecision FaultPlan::onRequest(Step step) {
    FaultDecision d;
    // Counted before any fault is looked at, so the first request is number 1 and requests that no
    // switch matches count too.
    uint32_t occurrence = ++counts_[static_cast<size_t>(step)];
    for (const Fault& f : faults_) {
        const KindRule* rule = sRuleFor(f.kind);
        if (!rule || !rule->apply) continue;
        // The occurrence belongs to the kind of this request even for =any, so "drop=any@2" hits
        // the second request of each kind, not the second overall. Testing the step before selects
        // also means that a percentage switch draws only for requests it could hit.
        if (!f.anyStep && f.step != step) continue;
        if (!selects(f, occurrence)) continue;
        rule->apply(f, &d);
        d.applied.push_back(f.text);
    }
    return d;
}

bool FaultPlan::corruptFrame() {
    ++frames_;
    bool hit = false;
    // The loop goes on after a hit so that each percentage switch draws once per frame; stopping
    // early would shift the random sequence for everything after it.
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::Corrupt && selects(f, frames_)) hit = true;
    return hit;
}

bool FaultPlan::suppressHeartbeat() {
    // Withheld heartbeats count as well, so "no-heartbeat@2-3" withholds the second and third and
    // lets the fourth go out.
    ++heartbeats_;
    bool hit = false;
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::NoHeartbeat && selects(f, heartbeats_)) hit = true;
    return hit;
}

uint32_t FaultPlan::draw(uint32_t below) {
    // With 0, below - 1 would wrap to UINT32_MAX and the draw could return any value.
    if (below == 0) return 0;
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(rng_);
}

}  // namespace tsim
