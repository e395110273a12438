/*
 * Computes SHA-256 digests with OpenSSL, keeps each in a small text file beside the file it
 * describes, and decides from the two whether that file may be written to a device.
 * VouchBeforeWrite acts on the state that Check returns; Check takes the actual digest from its
 * caller or from OfFile, then reads the digest file and hands its text to Parse, which takes it
 * apart line by line with sSplit. Digests from hashing and from parsing are both lower-case hex,
 * so a plain string comparison decides. Inside the hashing and hex helpers an empty string stands
 * for failure.
 */
#include "BuildDigest.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "Log.h"
#include "TemporaryFile.h"
#include "aFile.h"
#include "path.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// Lets unique_ptr release the context through OpenSSL's own function, so that every early return
// in the hashing functions frees it.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context sStart() {
    Context context(EVP_MD_CTX_new());
    // A failed start drops the context, so callers have only one thing to test: a null Context
    // covers both a failed allocation and a failed initialisation.
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
    return context;
}

std::string sFinish(EVP_MD_CTX* context) {
    // EVP_MAX_MD_SIZE has room for any digest OpenSSL makes; for SHA-256 `length` comes back as
    // 32, which gives the 64 characters of kHexLength.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0xA7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

bool sIsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Exactly kHexLength hex digits, lower-cased; empty when it is not.
std::string sHex(const std::string& text) {
    if (text.size() != BuildDigest::kHexLength) return std::string();
    std::string hex;
    for (char c : text) {
        // The cast matters: isxdigit and tolower are undefined for a negative char, which a byte
        // above 0x7F is where char is signed.
        if (!isxdigit(static_cast<unsigned char>(c))) return std::string();
        hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

// sha256sum's escaping of a name with a backslash or a line break in it.
bool sUnescape(std::string& name) {
    // Built aside, so that `name` keeps its text when a bad escape makes the function return
    // false.
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            plain += name[i];
            continue;
        }
        // Steps on to the character after the backslash; a backslash that ends the name escapes
        // nothing and makes the line invalid.
        if (++i == name.size()) return false;
        if (name[i] == '\\')
            plain += '\\';
        else if (name[i] == 'n')
            plain += '\n';
        else if (name[i] == 'r')
            plain += '\r';
        else
            return false;
    }
    name = plain;
    return true;
}

// One line as a (digest, name) pair; false for an improperly formatted one.
bool sSplit(const std::string& line, std::string& hex, std::string& name) {
    size_t i = 0;
    while (i < line.size() && sIsBlank(line[i])) ++i;
    bool escaped = false;
    if (i < line.size() && line[i] == '\\') {
        escaped = true;
        ++i;
    }
    static const std::string kTag = "SHA256";
    // `i` is at most line.size(), which compare accepts, and a shorter line simply does not match.
    // An untagged line cannot be mistaken for a tagged one, since 'S' is not a hex digit.
    if (line.compare(i, kTag.size(), kTag) == 0) {
        // The tagged form: "SHA256 (NAME) = HEX", the blanks around '='
        // optional.
        i += kTag.size();
        if (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] != '(') return false;
        // The last ')' closes the name, so a name may hold parentheses itself: "SHA256 (a(1).bin)
        // = HEX" gives "a(1).bin".
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close <= i) return false;
        name = line.substr(i + 1, close - i - 1);
        size_t at = close + 1;
        if (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size() || line[at] != '=') return false;
        if (++at < line.size() && line[at] == ' ') ++at;
        // `at` may equal line.size() here; substr then gives an empty string, which sHex rejects.
        // Anything after the digest, even a blank, makes the length wrong and is rejected too.
        hex = sHex(line.substr(at));
    } else {
        // `end` is the index just past the digest, 64 for a line that starts with it. The size
        // test comes first so that line[end] exists, and the blank demanded there rules out a
        // longer run of digits.
        const size_t end = i + BuildDigest::kHexLength;
        if (end >= line.size() || !sIsBlank(line[end])) return false;
        hex = sHex(line.substr(i, BuildDigest::kHexLength));
        // With the digest at index 0, `at` is 65: in "HEX  NAME" that is the second space and the
        // name starts at 66, in "HEX NAME" it is already the name.
        size_t at = end + 1;
        // Two spaces (text) or " *" (binary) before the name; a single
        // blank is the reversed BSD form.
        if (at < line.size() && (line[at] == ' ' || line[at] == '*')) ++at;
        name = line.substr(at);
    }
    if (hex.empty() || name.empty()) return false;
    // Backslashes in a name are taken literally unless the line began with one.
    return !escaped || sUnescape(name);
}

struct FileCloser {
    void operator()(aFile* file) const { aFile_Close(&file); }
};

// The whole digest file (a few lines), without following a link.
bool sReadDigestFile(const std::string& path, std::string& text) {
    std::unique_ptr<aFile, FileCloser> in(aFile_OpenNoFollow(path.c_str(), aFileModeRead));
    if (!in) return false;
    char chunk[4096];
    for (;;) {
        size_t got = 0;
        const aErr err = aFile_Read(in.get(), chunk, sizeof(chunk), &got);
        if (err == aErrEOF) return true;
        if (err != aErrNone) return false;
        text.append(chunk, got);
        // A short chunk is taken as the end of the file. A text of exactly 4096 bytes needs one
        // more round, which ends on aErrEOF or on zero bytes.
        if (got < sizeof(chunk)) return true;
    }
}

}  // namespace

namespace BuildDigest {

std::string PathFor(const std::string& file_path) {
    return file_path + kSuffix;
}

bool IsDigestFile(const std::string& name) {
    const std::string suffix(kSuffix);
    // The size test keeps the subtraction below from wrapping, and being strict it also excludes a
    // name that is nothing but the suffix.
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string OfBytes(const uint8_t* bytes, size_t count) {
    Context context = sStart();
    // With a count of zero the update is skipped, so `bytes` may then be null; the result is the
    // digest of an empty message, not an empty string.
    if (!context || (count != 0 && EVP_DigestUpdate(context.get(), bytes, count) != 1))
        return std::string();
    return sFinish(context.get());
}

bool OfFile(const std::string& path, std::string& hex, std::string* problem) {
    // Cleared first, so that no failing return leaves an earlier digest in the caller's string.
    hex.clear();
    // The files hashed are the store's: a link there is not followed.
    std::unique_ptr<aFile, FileCloser> in(aFile_OpenNoFollow(path.c_str(), aFileModeRead));
    // errno is examined straight after the open, before another call can overwrite it. The phrases
    // set here are fragments that VouchBeforeWrite puts after "it" in its message.
    if (!in) {
        if (problem)
            *problem =
                errno == ELOOP ? "is a symbolic link, which is not followed" : "cannot be opened";
        return false;
    }
    Context context = sStart();
    if (!context) {
        if (problem) *problem = "cannot be hashed (no SHA-256 from OpenSSL)";
        return false;
    }
    // On the heap, because a buffer of 1,048,576 bytes is a large share of many thread stacks.
    std::vector<char> chunk(kChunkBytes);
    for (;;) {
        size_t got = 0;
        const aErr err = aFile_Read(in.get(), chunk.data(), chunk.size(), &got);
        if (err == aErrEOF) break;
        if (err != aErrNone || EVP_DigestUpdate(context.get(), chunk.data(), got) != 1) {
            if (problem) *problem = "cannot be read";
            return false;
        }
        // A partly filled chunk is the last one; its bytes are already in the digest at this
        // point.
        if (got < chunk.size()) break;
    }
    hex = sFinish(context.get());
    return !hex.empty();
}

std::string Line(const std::string& hex, const std::string& name) {
    return hex + "  " + name + "\n";
}

// `content` and `formatted` remember how far the best line got, so that a text without a line for
// `name` can still be told apart as empty, malformed or about another file.
DigestLine Parse(const std::string& text, const std::string& name) {
    DigestLine parsed;
    bool formatted = false;
    bool content = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // For a last line without a newline this is one past text.size(), which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a '#' in the first column marks a comment, and a line of spaces is not empty: it
        // counts as content.
        if (line.empty() || line[0] == '#') continue;
        content = true;
        std::string hex, named;
        // A line that cannot be split does not spoil the others; a good line for `name` elsewhere
        // still wins.
        if (!sSplit(line, hex, named)) continue;
        formatted = true;
        if (named != name) {
            if (parsed.other.empty()) parsed.other = named;
            continue;
        }
        // Two lines for the file that disagree: it cannot have both.
        if (parsed.result == DigestLine::Found && parsed.hex != hex) {
            // The digest is cleared so that neither of the two can be used, and the search stops
            // because no later line could settle the conflict.
            parsed.hex.clear();
            parsed.result = DigestLine::Malformed;
            return parsed;
        }
        parsed.result = DigestLine::Found;
        parsed.hex = hex;
    }
    if (parsed.result == DigestLine::Found) return parsed;
    // `formatted` is tested first because it implies `content`. For example, "# note" alone gives
    // Empty, "hello" gives Malformed, and a good line for another name gives OtherFile.
    parsed.result =
        formatted ? DigestLine::OtherFile : (content ? DigestLine::Malformed : DigestLine::Empty);
    return parsed;
}

aErr Record(const std::string& file_path, const std::string& hex, std::string* failure) {
    // Only the last path component is recorded, the same name Check later passes to Parse.
    const std::string line = Line(hex, PathLeaf(file_path));
    TemporaryFile out(PathFor(file_path), ".part");
    // Commit runs only after a full write. If the temporary file could not even be created, Write
    // returns false and failure() holds the reason from the constructor.
    if (out.Write(line.data(), line.size()) && out.Commit()) return aErrNone;
    if (failure) *failure = out.failure();
    return aErrIO;
}

DigestCheck Check(const std::string& file_path, const std::string* loaded) {
    DigestCheck check;
    // An empty `loaded`, which is what OfBytes returns when hashing fails, counts as not given,
    // and the file is hashed instead.
    if (loaded && !loaded->empty()) {
        check.actual = *loaded;
    } else if (!OfFile(file_path, check.actual, &check.problem)) {
        check.state = DigestState::Unreadable;
        return check;
    }
    const std::string digest_path = PathFor(file_path);
    // Tested apart from reading because the outcomes differ: VouchBeforeWrite lets a missing
    // digest file pass but refuses an unreadable one. `actual` is already filled in, so a Missing
    // result carries the digest to record.
    if (!aFile_Exists(digest_path.c_str())) {
        check.state = DigestState::Missing;
        return check;
    }
    std::string text;
    if (!sReadDigestFile(digest_path, text)) {
        check.state = DigestState::Unusable;
        check.problem = "cannot be read";
        return check;
    }
    const DigestLine line = Parse(text, PathLeaf(file_path));
    switch (line.result) {
        case DigestLine::Found:
            check.recorded = line.hex;
            check.state = line.hex == check.actual ? DigestState::Matching : DigestState::Changed;
            break;
        case DigestLine::Empty:
            check.state = DigestState::Unusable;
            check.problem = "is empty";
            break;
        case DigestLine::Malformed:
            check.state = DigestState::Unusable;
            check.problem = "has no properly formatted SHA-256 line for it";
            break;
        case DigestLine::OtherFile:
            check.state = DigestState::Unusable;
            check.problem = "names another file (" + line.other + ")";
            break;
    }
    return check;
}

const char* StateName(DigestState state) {
    switch (state) {
        case DigestState::Matching:
            return "match";
        case DigestState::Missing:
            return "missing";
        case DigestState::Changed:
            return "CHANGED";
        case DigestState::Unusable:
            return "unusable";
        case DigestState::Unreadable:
            // Leaves the switch for the shared return, which also gives a value outside the enum a
            // word.
            break;
    }
    return "unreadable";
}

bool VouchBeforeWrite(UpdaterDisplayInterface& display, const std::string& file_path, bool stored,
                      const std::string* loaded, bool dry_run) {
    const DigestCheck check = Check(file_path, loaded);
    switch (check.state) {
        case DigestState::Matching:
            Log::log(DEBUG_Updater, "SHA-256 of %s matches its digest file: %s\n",
                     file_path.c_str(), check.actual.c_str());
            return true;
        case DigestState::Missing:
            // A file that is not from the store passes without a notice and without a digest file
            // being created beside it.
            if (!stored) return true;
            if (dry_run) {
                display.message(INFO, "No digest recorded for %s: it would be recorded (%s)",
                                file_path.c_str(), check.actual.c_str());
                return true;
            }
            display.message(INFO,
                            "No digest recorded for %s (stored by an older version): "
                            "recording SHA-256 %s",
                            file_path.c_str(), check.actual.c_str());
            // Failing to record is only reported: the missing digest was no reason to refuse, so
            // the write still goes ahead.
            if (std::string failure; Record(file_path, check.actual, &failure) != aErrNone)
                display.message(INFO, "%s", failure.c_str());
            return true;
        case DigestState::Changed:
            display.message(ERR,
                            "Refusing to write %s: its SHA-256 is %s but its digest file "
                            "records %s",
                            file_path.c_str(), check.actual.c_str(), check.recorded.c_str());
            return false;
        case DigestState::Unusable:
            display.message(ERR, "Refusing to write %s: its digest file %s %s", file_path.c_str(),
                            PathFor(file_path).c_str(), check.problem.c_str());
            return false;
        case DigestState::Unreadable:
            break;
    }
    // `problem` completes the sentence, as in "it cannot be opened to check its SHA-256".
    display.message(ERR, "Refusing to write %s: it %s to check its SHA-256", file_path.c_str(),
                    check.problem.c_str());
    return false;
}

}  // namespace BuildDigest
