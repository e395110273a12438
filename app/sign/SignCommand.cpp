#include "SignCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BirdSignature.h"
#include "path.h"

namespace {

const char kUsage[] =
    "usage: tessaroid-sign -k KEY.pem [-o OUT] FILE\n"
    "\n"
    "Signs the BIRD file FILE with the Ed25519 private key KEY.pem: adds a\n"
    "signature block, or replaces the one it has; every other block stays as\n"
    "it was. The signed file replaces FILE, or goes to OUT.\n"
    "\n"
    "  -k, --key KEY.pem   Ed25519 private key (PEM)\n"
    "  -o, --output OUT    write the signed file to OUT instead of over FILE\n"
    "  -h, --help          this text\n";

int sUsageError(const char* what, const char* arg) {
    fprintf(stderr, "tessaroid-sign: %s%s\n%s", what, arg ? arg : "", kUsage);
    return 2;
}

bool sRead(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes beside the target under an exclusive, unpredictable name, then
// renames over it: a reader never sees half a file.
bool sWriteReplacing(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode,
                     std::string& problem) {
    const std::string parent = PathParent(path);
    std::string part = BuildPath(parent.empty() ? "." : parent, "." + PathLeaf(path) + ".XXXXXX");
    const int fd = mkstemp(&part[0]);
    if (fd < 0) {
        problem = strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == bytes.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (!ok) problem = strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        problem = strerror(errno);
    }
    if (ok && rename(part.c_str(), path.c_str()) != 0) {
        ok = false;
        problem = strerror(errno);
    }
    if (!ok) unlink(part.c_str());
    return ok;
}

}  // namespace

int SignMain(int argc, const char* const* argv) {
    std::string key_path;
    std::string output;
    std::string input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "-k" || arg == "--key" || arg == "-o" || arg == "--output") {
            if (i + 1 >= argc) return sUsageError("missing value for ", arg.c_str());
            std::string& target = (arg == "-k" || arg == "--key") ? key_path : output;
            if (!target.empty()) return sUsageError("given more than once: ", arg.c_str());
            target = argv[++i];
            continue;
        }
        if (!arg.empty() && arg[0] == '-') return sUsageError("unknown option ", arg.c_str());
        if (!input.empty()) return sUsageError("more than one file: ", arg.c_str());
        input = arg;
    }
    if (key_path.empty()) return sUsageError("no key: give -k KEY.pem", nullptr);
    if (input.empty()) return sUsageError("no BIRD file to sign", nullptr);
    if (output.empty()) output = input;

    std::vector<uint8_t> file;
    if (!sRead(input, file)) {
        fprintf(stderr, "tessaroid-sign: cannot read %s: %s\n", input.c_str(), strerror(errno));
        return 1;
    }
    std::vector<uint8_t> key_bytes;
    if (!sRead(key_path, key_bytes)) {
        fprintf(stderr, "tessaroid-sign: cannot read key %s: %s\n", key_path.c_str(),
                strerror(errno));
        return 1;
    }
    const std::string pem(key_bytes.begin(), key_bytes.end());
    std::vector<uint8_t> signed_file;
    std::string problem;
    if (!BirdSignature::SignFile(file, pem, signed_file, problem)) {
        fprintf(stderr, "tessaroid-sign: %s not signed: %s\n", input.c_str(), problem.c_str());
        return 1;
    }
    // The new file must verify before it replaces anything.
    TrustedKeys none;
    BirdFile check;
    check.LoadFromMemory(signed_file.data(), signed_file.size());
    const BirdSignature::Verdict verdict = BirdSignature::Check(check, none);
    if (verdict.state != BirdSignature::State::Untrusted) {
        fprintf(stderr, "tessaroid-sign: %s not signed: the signed file does not verify\n",
                input.c_str());
        return 1;
    }
    struct stat st;
    const mode_t mode = stat(input.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (!sWriteReplacing(output, signed_file, mode, problem)) {
        fprintf(stderr, "tessaroid-sign: cannot write %s: %s\n", output.c_str(), problem.c_str());
        return 1;
    }
    // The key id, so a release log says which key signed it.
    printf("%s: signed, key %s\n", output.c_str(), verdict.key_id.c_str());
    return 0;
}
