#ifndef UPDATER_SIGNATURE_RULE_H
#define UPDATER_SIGNATURE_RULE_H

#include <string>

#include "BirdFile.h"
#include "BirdSignature.h"
#include "TrustedKeys.h"
#include "UpdaterDisplayInterface.h"

// What the signing rules go by for one run.
struct SigningPolicy {
    TrustedKeys keys;
    bool allow_unsigned = false;  // --allow-unsigned
};

// What the rules found for the file an update or recovery was about to write.
struct SignatureRecord {
    bool checked = false;
    BirdSignature::State state = BirdSignature::State::Unsigned;
    std::string key_id;             // empty when the file names no key
    bool allowed_unsigned = false;  // written only because of --allow-unsigned
};

// Before anything of `file` is sent to a device, over the file as loaded:
// a signature that does not verify is always refused, -OVERRIDE or not;
// with trusted keys installed, a file that none of them signed is refused
// unless the policy allows unsigned files; with none installed it is
// written after one notice. False after one error naming `name` when it
// must not be written. `record`, when given, gets what was found. With
// `quiet`, a file that may be written is passed without a line (a caller
// that checks the same file again later, and speaks then).
bool VouchForSignature(UpdaterDisplayInterface& display, const BirdFile& file,
                       const std::string& name, const SigningPolicy& policy,
                       SignatureRecord* record = nullptr, bool quiet = false);

#endif
