#ifndef UPDATER_BIRD_SIGNATURE_H
#define UPDATER_BIRD_SIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "TrustedKeys.h"

// Who made a BIRD file: an Ed25519 signature carried inside the file, in a
// block of its own that readers keep and never send to a device.
//
// Signature block, type kBlockType, body of exactly kBodyBytes bytes:
//   byte 0       algorithm, kAlgorithmEd25519 (1)
//   bytes 1-32   the signer's raw Ed25519 public key
//   bytes 33-96  the Ed25519 signature
// Signed message: the whole inflated body (block count, every block, the
// trailing checksum word) with the signature block, its 5 header bytes
// included, left out. The build information is part of it, so a signed
// file's model, build, version and serial number cannot be swapped.
// A key is named by its id: the first 8 bytes of the SHA-256 of its raw
// 32-byte public key, in lower-case hex (16 characters).

namespace BirdSignature {

constexpr uint8_t kBlockType = 6;
constexpr uint8_t kAlgorithmEd25519 = 1;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kBodyBytes = 1 + kPublicKeyBytes + kSignatureBytes;
constexpr size_t kKeyIdBytes = 8;

// A signature block's body, read.
struct Parsed {
    uint8_t public_key[kPublicKeyBytes] = {};
    uint8_t signature[kSignatureBytes] = {};
};

// Reads a signature block's body; false (with `problem` set) when it is
// not one: another length or algorithm. `key_known` is set when the body
// at least names its public key (for the message that refuses it).
bool ParseBody(const uint8_t* body, size_t length, Parsed& out, bool* key_known = nullptr,
               std::string* problem = nullptr);

// The id of a raw public key.
std::string KeyId(const uint8_t public_key[kPublicKeyBytes]);

// The message a signature block signs: `body` without the block whose
// descriptor byte is at `block_offset` (5 + `block_length` bytes).
std::vector<uint8_t> Message(const uint8_t* body, size_t size, size_t block_offset,
                             uint32_t block_length);

// What a file's signature says about it.
enum class State {
    Trusted,    // verifies, and its key is trusted
    Untrusted,  // verifies, but its key is not trusted
    Unsigned,   // no signature block
    Mismatch,   // a signature that does not verify, or a damaged or doubled block
};

struct Verdict {
    State state = State::Unsigned;
    std::string key_id;   // empty when no key is named
    std::string problem;  // Mismatch: why, as a phrase
};

// The file's signature against the trusted keys; checked over the file as
// loaded, before any patch.
Verdict Check(const BirdFile& file, const TrustedKeys& keys);

// "valid", "untrusted", "unsigned", "invalid": for programs.
const char* StateName(State state);
// For the operator: "valid, key K, trusted", "valid, key K, not trusted",
// "unsigned", "does not match the file (why)".
std::string Describe(const Verdict& verdict);

// Adds a signature block to a whole BIRD file (header and zlib body), or
// replaces the ones it has, signed with the PEM Ed25519 private key; every
// other block stays as it was. False with `problem` set when the file is no
// sound BIRD file or the key is no Ed25519 private key.
bool SignFile(const std::vector<uint8_t>& file, const std::string& private_key_pem,
              std::vector<uint8_t>& signed_file, std::string& problem);

}  // namespace BirdSignature

#endif
