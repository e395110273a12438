// Ed25519 key pairs for the signing tests, made afresh with OpenSSL and
// written as the PEM files the tool and the signing program read.
#ifndef UPDATER_TESTS_SIGNING_KEYS_H
#define UPDATER_TESTS_SIGNING_KEYS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "BirdWriter.h"
#include "tests_support.h"

namespace signingtest {

struct KeyPair {
    std::string private_pem;
    std::string public_pem;
};

inline std::string sPemOf(EVP_PKEY* key, bool isPrivate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const int ok =
        isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

inline KeyPair NewKeyPair() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("Ed25519 key generation failed");
    return {sPemOf(key.get(), true), sPemOf(key.get(), false)};
}

// A directory of trusted keys holding the public halves given, one file each.
// Two key pairs, each made once per test program.
inline const KeyPair& KeyA() {
    static const KeyPair key = NewKeyPair();
    return key;
}
inline const KeyPair& KeyB() {
    static const KeyPair key = NewKeyPair();
    return key;
}

inline std::string KeyDir(const testing_support::TempDir& dir, const std::string& name,
                          const std::vector<const KeyPair*>& keys) {
    const std::string path = dir.file(name);
    mkdir(path.c_str(), 0755);
    for (size_t i = 0; i < keys.size(); ++i)
        testing_support::writeFile(path + "/key" + std::to_string(i) + ".pem", keys[i]->public_pem);
    return path;
}

inline std::string WriteBytes(const std::string& path, const birdwriter::Bytes& bytes) {
    testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// The file with one byte of its inflated body changed: the first byte of
// the body of the first block of `type`, `skip` bytes in.
inline birdwriter::Bytes WithBodyByteChanged(const birdwriter::Bytes& file, uint8_t type,
                                             size_t skip = 0) {
    birdwriter::Bytes body = birdwriter::InflateBody(file);
    for (const birdwriter::BlockSpan& span : birdwriter::BodyBlocks(body)) {
        if (span.type != type) continue;
        body.at(span.offset + 5 + skip) ^= 0x01;
        return birdwriter::Repack(file, body);
    }
    throw std::runtime_error("no block of that type");
}

// Damage to the signature block itself.
enum class SignatureDamage { Truncated, Duplicated };
inline birdwriter::Bytes WithSignatureBlock(const birdwriter::Bytes& file, SignatureDamage damage) {
    birdwriter::Bytes body = birdwriter::InflateBody(file);
    for (const birdwriter::BlockSpan& span : birdwriter::BodyBlocks(body)) {
        if (span.type != birdwriter::kSignature) continue;
        const auto start = body.begin() + static_cast<long>(span.offset);
        const auto end = start + 5 + span.length;
        if (damage == SignatureDamage::Truncated) {
            // One byte short, its length saying so: the blocks still fill the body.
            body.erase(end - 1);
            body[span.offset + 4] = static_cast<uint8_t>(span.length - 1);
        } else {
            const birdwriter::Bytes copy(start, end);
            body.insert(end, copy.begin(), copy.end());
            body[3] = static_cast<uint8_t>(body[3] + 1);  // the declared count
        }
        return birdwriter::Repack(file, body);
    }
    throw std::runtime_error("no signature block");
}

// A key's id as OpenSSL's command line derives it (empty when that fails).
inline std::string OpenSslKeyId(const testing_support::TempDir& dir, const KeyPair& key) {
    const std::string pub = WriteBytes(
        dir.file("id.pub"), birdwriter::Bytes(key.public_pem.begin(), key.public_pem.end()));
    const testing_support::RunResult r =
        testing_support::runProgram({"/bin/sh", "-c",
                                     "openssl pkey -pubin -in '" + pub +
                                         "' -outform DER | tail -c 32 | sha256sum | cut -c1-16"});
    return r.status == 0 && r.out.size() >= 16 ? r.out.substr(0, 16) : "";
}

}  // namespace signingtest

#endif
