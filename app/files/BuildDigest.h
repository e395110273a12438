#ifndef UPDATER_BUILDDIGEST_H
#define UPDATER_BUILDDIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "UpdaterDisplayInterface.h"
#include "aError.h"

// The SHA-256 of a BIRD file, kept beside it as "<file>.sha256" in the
// format of sha256sum ("<64 hex>  <name>\n"), so that `sha256sum -c` in
// the file's folder checks it too. Recorded when a build is downloaded;
// checked before a file is written to a device, so that a file changed
// after its download (a wrong copy, a disk fault, a replaced file) is
// refused. It says nothing about a server that serves a wrong file.

// What a file's digest file says about it.
enum class DigestState {
    Matching,    // a digest is recorded and the file has it
    Missing,     // no digest file (stored by an older version, or never recorded)
    Changed,     // a digest is recorded and the file no longer has it
    Unusable,    // a digest file that vouches for nothing: empty, malformed, another file's
    Unreadable,  // the file itself cannot be read
};

struct DigestCheck {
    DigestState state = DigestState::Unreadable;
    std::string recorded;  // lower-case hex from the digest file (empty when none)
    std::string actual;    // lower-case hex of the file now (empty when unreadable)
    std::string problem;   // why Unusable or Unreadable, as a phrase
};

// The parse of a digest file for one file name, as `sha256sum -c` reads it.
struct DigestLine {
    enum Result { Found, Empty, Malformed, OtherFile } result = Empty;
    std::string hex;    // Found: the recorded digest, lower case
    std::string other;  // OtherFile: the first name the file does record
};

namespace BuildDigest {

constexpr size_t kHexLength = 64;
constexpr const char* kSuffix = ".sha256";
// How much of a file is read at a time.
constexpr size_t kChunkBytes = 1 << 20;

// "<path>.sha256".
std::string PathFor(const std::string& file_path);
// True for a name ending in ".sha256" (not a build of its own).
bool IsDigestFile(const std::string& name);

// SHA-256 of the bytes, lower-case hex.
std::string OfBytes(const uint8_t* bytes, size_t count);
// SHA-256 of the file, read in chunks of kChunkBytes; false when it cannot
// be read (`problem` says why).
bool OfFile(const std::string& path, std::string& hex, std::string* problem = nullptr);

// The line sha256sum writes for `name`.
std::string Line(const std::string& hex, const std::string& name);
// Reads the text the way `sha256sum -c` does: each line "HEX  NAME",
// "HEX *NAME", "HEX NAME" or "SHA256 (NAME) = HEX", hex of either case,
// blank and '#' lines skipped, a leading '\' for an escaped name, a
// trailing CR ignored. Every line for `name` must agree; a line of
// another form counts as improperly formatted and is skipped.
DigestLine Parse(const std::string& text, const std::string& name);

// Writes `hex` as the digest file of `file_path`: to a hidden ".part"
// beside it first, then renamed over, so that a reader never sees half a
// line. The hidden file has a name nobody can guess and is created
// exclusively. aErrIO when it cannot be written; `failure` then names the
// file and the system's reason.
aErr Record(const std::string& file_path, const std::string& hex, std::string* failure = nullptr);

// The file's state against its digest file. With `loaded`, the digest of
// the bytes a caller already read stands for the file's (so a file changed
// after it was read is not mistaken for the bytes that were read).
DigestCheck Check(const std::string& file_path, const std::string* loaded = nullptr);

// A short word per state, for listings and machine-readable output:
// "match", "missing", "CHANGED", "unusable", "unreadable".
const char* StateName(DigestState state);

// Before a file is written to a device: true when it may be. A changed
// file, an unusable digest file or an unreadable file is refused with one
// error naming the file (and both digests when they differ). A missing
// digest is no reason to refuse: for a `stored` build it is recorded now,
// with a notice; a file the operator named (-f) is written as it is.
// With `loaded`, the digest of the bytes that will be written is checked
// instead of the file read again. A dry run (`dry_run`) checks the same
// and records nothing.
bool VouchBeforeWrite(UpdaterDisplayInterface& display, const std::string& file_path, bool stored,
                      const std::string* loaded = nullptr, bool dry_run = false);

}  // namespace BuildDigest

#endif
