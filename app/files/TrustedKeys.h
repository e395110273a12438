#ifndef UPDATER_TRUSTED_KEYS_H
#define UPDATER_TRUSTED_KEYS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The public keys whose signatures make a BIRD file trusted: every "*.pem"
// file (an Ed25519 public key in PEM) in the key directories.
class TrustedKeys {
   public:
    using RawKey = std::array<uint8_t, 32>;

    // The package's keys, then the site's own.
    static constexpr const char* kPackageDir = "/usr/share/tessaroid/keys";
    static constexpr const char* kSiteDir = "/etc/tessaroid/keys";

    TrustedKeys() = default;
    // Reads the directories; one that does not exist holds no key, unless
    // it was `named` by the operator. What cannot be read is kept in
    // problems().
    static TrustedKeys FromDirectories(const std::vector<std::string>& dirs, bool named);
    // Adds one PEM public key; false when it is not an Ed25519 public key.
    bool AddPem(const std::string& pem);

    // True when any key file is installed, even one that could not be read:
    // a site that installed keys wants unsigned files refused.
    bool Installed() const { return installed_; }
    bool Trusts(const uint8_t public_key[32]) const;
    size_t size() const { return keys_.size(); }
    // One message per key file or directory that could not be read.
    const std::vector<std::string>& problems() const { return problems_; }

   private:
    std::vector<RawKey> keys_;
    std::vector<std::string> problems_;
    bool installed_ = false;
};

#endif
