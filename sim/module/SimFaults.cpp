#include "SimFaults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tsim {

namespace {

bool sParseNumber(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

struct KindName {
    const char* name;
    FaultKind kind;
    bool needsStep;
};

const KindName kKinds[] = {
    {"drop", FaultKind::Drop, true},
    {"delay", FaultKind::Delay, true},
    {"close", FaultKind::Close, true},
    {"count", FaultKind::Count, false},
    {"sum", FaultKind::Sum, false},
    {"status", FaultKind::Status, true},
    {"corrupt", FaultKind::Corrupt, false},
    {"no-heartbeat", FaultKind::NoHeartbeat, false},
    {"short", FaultKind::Short, true},
    {"flip", FaultKind::Flip, false},
    {"stale-build", FaultKind::StaleBuild, false},
};

}  // namespace

bool parseFault(const std::string& textIn, Fault* fault, std::string* error) {
    Fault f;
    f.text = textIn;
    std::string text = textIn;

    // The two named behaviours are shorthands for common switches.
    if (text == "silent-load") text = "drop=load@*";
    if (text == "ignore-sync") text = "drop=sync@*";

    std::string arg, which, step;
    bool hasWhich = false;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        arg = text.substr(colon + 1);
        text.erase(colon);
    }
    size_t at = text.find_first_of("@%");
    if (at != std::string::npos) {
        which = text.substr(at);
        text.erase(at);
        hasWhich = true;
    }
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        step = text.substr(eq + 1);
        text.erase(eq);
    }

    const KindName* kind = nullptr;
    for (const KindName& k : kKinds)
        if (text == k.name) kind = &k;
    if (!kind) {
        *error = "unknown fault kind '" + text + "'";
        return false;
    }
    f.kind = kind->kind;

    if (f.kind == FaultKind::Count) f.step = Step::Data;
    if (f.kind == FaultKind::Sum) f.step = Step::Sum;
    if (f.kind == FaultKind::Flip) f.step = Step::Data;
    if (f.kind == FaultKind::StaleBuild) f.step = Step::Reboot;
    if (!step.empty()) {
        if (step == "any") {
            f.anyStep = true;
        } else if (!stepFromName(step, &f.step)) {
            *error = "unknown request kind '" + step + "'";
            return false;
        }
    } else if (kind->needsStep) {
        *error = "fault '" + text + "' needs =STEP";
        return false;
    }
    if (f.kind == FaultKind::Status && !f.anyStep && f.step != Step::Prepare &&
        f.step != Step::Sum && f.step != Step::Write) {
        *error = "status applies to prepare, sum or write";
        return false;
    }

    if (hasWhich) {
        long a = 0, b = 0;
        if (which == "@*") {
            f.from = 1;
            f.to = UINT32_MAX;
        } else if (which[0] == '%') {
            if (!sParseNumber(which.substr(1), 0, 100, &a)) {
                *error = "bad percentage in '" + which + "'";
                return false;
            }
            f.percent = static_cast<int>(a);
        } else {
            std::string w = which.substr(1);
            size_t dash = w.find('-');
            if (!w.empty() && w.back() == '+') {
                if (!sParseNumber(w.substr(0, w.size() - 1), 1, INT32_MAX, &a)) {
                    *error = "bad occurrence '" + which + "'";
                    return false;
                }
                f.from = static_cast<uint32_t>(a);
                f.to = UINT32_MAX;
            } else if (dash != std::string::npos) {
                if (!sParseNumber(w.substr(0, dash), 1, INT32_MAX, &a) ||
                    !sParseNumber(w.substr(dash + 1), a, INT32_MAX, &b)) {
                    *error = "bad occurrence range '" + which + "'";
                    return false;
                }
                f.from = static_cast<uint32_t>(a);
                f.to = static_cast<uint32_t>(b);
            } else {
                if (!sParseNumber(w, 1, INT32_MAX, &a)) {
                    *error = "bad occurrence '" + which + "'";
                    return false;
                }
                f.from = f.to = static_cast<uint32_t>(a);
            }
        }
    } else if (f.kind == FaultKind::NoHeartbeat) {
        f.to = UINT32_MAX;
    }

    long value = 0;
    switch (f.kind) {
        case FaultKind::Delay:
            if (!sParseNumber(arg, 0, 600000, &value)) {
                *error = "delay needs :MILLISECONDS";
                return false;
            }
            f.arg = static_cast<int>(value);
            break;
        case FaultKind::Status:
            f.arg = 1;
            if (!arg.empty()) {
                if (!sParseNumber(arg, 1, 255, &value)) {
                    *error = "status code must be 1 to 255";
                    return false;
                }
                f.arg = static_cast<int>(value);
            }
            break;
        case FaultKind::Count:
            f.arg = -1;
            if (!arg.empty()) {
                if (!sParseNumber(arg, -26, 26, &value) || value == 0) {
                    *error = "count offset must be -26 to 26 and not 0";
                    return false;
                }
                f.arg = static_cast<int>(value);
            }
            break;
        default:
            if (!arg.empty()) {
                *error = "fault '" + text + "' takes no :ARG";
                return false;
            }
    }
    *fault = f;
    return true;
}

bool FaultPlan::selects(const Fault& fault, uint32_t occurrence) {
    if (fault.percent >= 0) return std::uniform_int_distribution<int>(0, 99)(rng_) < fault.percent;
    return occurrence >= fault.from && occurrence <= fault.to;
}

FaultDecision FaultPlan::onRequest(Step step) {
    FaultDecision d;
    uint32_t occurrence = ++counts_[static_cast<size_t>(step)];
    for (const Fault& f : faults_) {
        if (f.kind == FaultKind::Corrupt || f.kind == FaultKind::NoHeartbeat) continue;
        if (!f.anyStep && f.step != step) continue;
        if (!selects(f, occurrence)) continue;
        switch (f.kind) {
            case FaultKind::Drop:
                d.drop = true;
                break;
            case FaultKind::Delay:
                d.delayMs += static_cast<uint32_t>(f.arg);
                break;
            case FaultKind::Close:
                d.close = true;
                break;
            case FaultKind::Count:
                d.countDelta += f.arg;
                break;
            case FaultKind::Sum:
                d.badSum = true;
                break;
            case FaultKind::Flip:
                d.flipByte = true;
                break;
            case FaultKind::StaleBuild:
                d.staleBuild = true;
                break;
            case FaultKind::Status:
                d.status = static_cast<uint8_t>(f.arg);
                break;
            case FaultKind::Short:
                d.truncate = true;
                break;
            default:
                break;
        }
        d.applied.push_back(f.text);
    }
    return d;
}

bool FaultPlan::corruptFrame() {
    ++frames_;
    bool hit = false;
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::Corrupt && selects(f, frames_)) hit = true;
    return hit;
}

bool FaultPlan::suppressHeartbeat() {
    ++heartbeats_;
    bool hit = false;
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::NoHeartbeat && selects(f, heartbeats_)) hit = true;
    return hit;
}

uint32_t FaultPlan::draw(uint32_t below) {
    if (below == 0) return 0;
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(rng_);
}

}  // namespace tsim
