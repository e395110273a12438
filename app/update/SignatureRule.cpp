/*
 * Decides whether a BIRD file may be written, from its signature, the installed keys and the
 * policy. The checks run from strictest to most lenient: a mismatch is refused before the policy
 * is looked at, a trusted signature passes, and the rest depends on whether keys are installed and
 * unsigned files allowed. Refusals are shown even with quiet set.
 */
#include "SignatureRule.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// "is unsigned" or "is signed by key K, which is not trusted".
std::string sWhyUntrusted(const BirdSignature::Verdict& verdict) {
    // Only fits verdicts that are neither Mismatch nor Trusted: whatever is not Unsigned is worded
    // as signed by an untrusted key.
    if (verdict.state == BirdSignature::State::Unsigned) return "is unsigned";
    return "is signed by key " + verdict.key_id + ", which is not trusted";
}

}  // namespace

bool VouchForSignature(UpdaterDisplayInterface& display, const BirdFile& file,
                       const std::string& name, const SigningPolicy& policy,
                       SignatureRecord* record, bool quiet) {
    using BirdSignature::State;
    const BirdSignature::Verdict verdict = BirdSignature::Check(file, policy.keys);
    SignatureRecord found;
    found.checked = true;
    found.state = verdict.state;
    found.key_id = verdict.key_id;
    // Every return goes through here, so the record is filled for refusals as well. It captures
    // found by reference and thus includes allowed_unsigned when that is set further down.
    const auto done = [&](bool ok) {
        if (record) *record = found;
        return ok;
    };

    if (verdict.state == State::Mismatch) {
        display.message(ERR,
                        "BIRD file %s is refused: its signature (key %s) does not match the file: "
                        "%s",
                        name.c_str(), verdict.key_id.empty() ? "unknown" : verdict.key_id.c_str(),
                        verdict.problem.c_str());
        return done(false);
    }
    if (verdict.state == State::Trusted) {
        if (!quiet)
            display.message(INFO, "Signature of %s: %s", name.c_str(),
                            BirdSignature::Describe(verdict).c_str());
        return done(true);
    }
    const std::string why = sWhyUntrusted(verdict);
    // allow_unsigned is not consulted in this case, so the record keeps allowed_unsigned false
    // even if the option was given.
    if (!policy.keys.Installed()) {
        if (!quiet)
            display.message(INFO,
                            "BIRD file %s %s; no trusted keys are installed, so it is written",
                            name.c_str(), why.c_str());
        return done(true);
    }
    if (!policy.allow_unsigned) {
        display.message(ERR,
                        "BIRD file %s is refused: it %s%s; add --allow-unsigned to write it "
                        "anyway",
                        name.c_str(), why.c_str(),
                        verdict.state == State::Unsigned ? " and trusted keys are installed" : "");
        return done(false);
    }
    // Set only where the option made the difference: keys are installed and none of them vouches
    // for the file.
    found.allowed_unsigned = true;
    if (!quiet)
        display.message(INFO, "BIRD file %s %s; written because --allow-unsigned was given",
                        name.c_str(), why.c_str());
    return done(true);
}
