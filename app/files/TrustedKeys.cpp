/*
 * Loads Ed25519 public keys from directories of PEM files and keeps them as raw 32-byte values to
 * compare a signer's key with. FromDirectories collects paths through sCollect, sorts them, reads
 * each with sReadSmallFile and hands the text to AddPem, which parses it with OpenSSL. A bad file
 * or directory does not end the load: it leaves a message in problems_ and sets installed_, so a
 * caller can tell "no keys wanted" from "keys wanted but none usable".
 */
#include "TrustedKeys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "Log.h"
#include "aDirectory.h"

namespace {

constexpr const char* kKeySuffix = ".pem";
// A PEM public key is a few hundred bytes; anything far larger is no key.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

struct KeyFiles {
    std::vector<std::string> paths;
};

bool sCollect(const aDirectoryListData* entry, void* context) {
    const std::string path = entry->path ? entry->path : "";
    const size_t n = strlen(kKeySuffix);
    // The length test comes first, since path.size() - n would wrap around for a path shorter than
    // the suffix.
    if (!entry->isDirectory && path.size() > n && path.compare(path.size() - n, n, kKeySuffix) == 0)
        static_cast<KeyFiles*>(context)->paths.push_back(path);
    return true;
}

bool sReadSmallFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file of exactly 65536 bytes passes, one of 65537 does not; the bound also keeps the int
    // cast in AddPem in range.
    return !in.bad() && text.size() <= kMaxKeyFileBytes;
}

}  // namespace

TrustedKeys TrustedKeys::FromDirectories(const std::vector<std::string>& dirs, bool named) {
    TrustedKeys keys;
    for (const std::string& dir : dirs) {
        if (!aDirectory_Exists(dir.c_str())) {
            if (named) {
                // The operator meant keys to be used: refuse rather than
                // write unsigned files as if none were wanted.
                keys.installed_ = true;
                keys.problems_.push_back("Trusted key directory " + dir + " does not exist");
            }
            continue;
        }
        KeyFiles found;
        if (aDirectory_List(dir.c_str(), sCollect, &found) != aErrNone) {
            keys.installed_ = true;
            keys.problems_.push_back("Trusted key directory " + dir + " cannot be read");
            continue;
        }
        // Sorted so that the keys and messages come in the same order whatever order the listing
        // gives.
        std::sort(found.paths.begin(), found.paths.end());
        for (const std::string& path : found.paths) {
            // Set before the file is read, so a directory holding nothing but broken keys still
            // counts as installed.
            keys.installed_ = true;
            std::string pem;
            if (!sReadSmallFile(path, pem) || !keys.AddPem(pem))
                keys.problems_.push_back("Trusted key " + path +
                                         " is not an Ed25519 public key in PEM; it is ignored");
            else
                Log::log(DEBUG_BirdFile, "Trusted key %s\n", path.c_str());
        }
    }
    return keys;
}

bool TrustedKeys::AddPem(const std::string& pem) {
    // The BIO reads pem in place without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
    RawKey raw{};
    size_t length = raw.size();
    // length goes in as the buffer size and comes back as the bytes written, which must be all 32.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size())
        return false;
    installed_ = true;
    // A key found twice, say in both directories, is stored once and still reported as added.
    if (!Trusts(raw.data())) keys_.push_back(raw);
    return true;
}

bool TrustedKeys::Trusts(const uint8_t public_key[32]) const {
    for (const RawKey& key : keys_)
        if (memcmp(key.data(), public_key, key.size()) == 0) return true;
    return false;
}
