#include "BirdSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "BuildDigest.h"
#include "aByteOrder.h"

namespace BirdSignature {

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kBlockHeaderBytes = 5;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Ed25519 signs the message itself: no digest is named.
bool sVerify(const uint8_t public_key[kPublicKeyBytes], const uint8_t signature[kSignatureBytes],
             const std::vector<uint8_t>& message) {
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, kPublicKeyBytes),
             EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, kSignatureBytes, message.data(),
                            message.size()) == 1;
}

bool sSign(EVP_PKEY* key, const std::vector<uint8_t>& message, uint8_t signature[kSignatureBytes]) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    size_t length = kSignatureBytes;
    return EVP_DigestSign(ctx.get(), signature, &length, message.data(), message.size()) == 1 &&
           length == kSignatureBytes;
}

size_t sOffsetOf(const BirdFile& file, const BirdBlock& block) {
    return static_cast<size_t>(block.data - file.buffer.get()) - kBlockHeaderBytes;
}

}  // namespace

bool ParseBody(const uint8_t* body, size_t length, Parsed& out, bool* key_known,
               std::string* problem) {
    if (key_known) *key_known = false;
    const auto fail = [problem](const char* why) {
        if (problem) *problem = why;
        return false;
    };
    if (!body || length == 0) return fail("its signature block is empty");
    if (body[0] != kAlgorithmEd25519) return fail("its signature block names another algorithm");
    if (length >= 1 + kPublicKeyBytes) {
        memcpy(out.public_key, body + 1, kPublicKeyBytes);
        if (key_known) *key_known = true;
    }
    if (length != kBodyBytes) return fail("its signature block has the wrong length");
    memcpy(out.signature, body + 1 + kPublicKeyBytes, kSignatureBytes);
    return true;
}

std::string KeyId(const uint8_t public_key[kPublicKeyBytes]) {
    return BuildDigest::OfBytes(public_key, kPublicKeyBytes).substr(0, 2 * kKeyIdBytes);
}

std::vector<uint8_t> Message(const uint8_t* body, size_t size, size_t block_offset,
                             uint32_t block_length) {
    const size_t end = block_offset + kBlockHeaderBytes + block_length;
    std::vector<uint8_t> message;
    if (!body || end > size) return message;
    message.reserve(size - (end - block_offset));
    message.insert(message.end(), body, body + block_offset);
    message.insert(message.end(), body + end, body + size);
    return message;
}

Verdict Check(const BirdFile& file, const TrustedKeys& keys) {
    Verdict verdict;
    const std::vector<BirdBlock> found =
        file.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(kBlockType));
    if (found.empty()) return verdict;
    verdict.state = State::Mismatch;
    Parsed parsed;
    bool key_known = false;
    std::string problem;
    const bool readable =
        ParseBody(found.front().data, found.front().length, parsed, &key_known, &problem);
    if (key_known) verdict.key_id = KeyId(parsed.public_key);
    if (found.size() > 1) {
        // Which one would a reader believe? Neither.
        verdict.problem = "it holds " + std::to_string(found.size()) + " signature blocks";
        return verdict;
    }
    if (!file.blocks_intact) {
        verdict.problem = "its blocks are damaged";
        return verdict;
    }
    if (!readable) {
        verdict.problem = problem;
        return verdict;
    }
    const std::vector<uint8_t> message = Message(
        file.buffer.get(), file.buffer_size, sOffsetOf(file, found.front()), found.front().length);
    if (!sVerify(parsed.public_key, parsed.signature, message)) {
        verdict.problem = "the file changed after it was signed";
        return verdict;
    }
    verdict.state = keys.Trusts(parsed.public_key) ? State::Trusted : State::Untrusted;
    verdict.problem.clear();
    return verdict;
}

const char* StateName(State state) {
    switch (state) {
        case State::Trusted:
            return "valid";
        case State::Untrusted:
            return "untrusted";
        case State::Unsigned:
            return "unsigned";
        default:
            return "invalid";
    }
}

std::string Describe(const Verdict& verdict) {
    switch (verdict.state) {
        case State::Trusted:
            return "valid, key " + verdict.key_id + ", trusted";
        case State::Untrusted:
            return "valid, key " + verdict.key_id + ", not trusted";
        case State::Unsigned:
            return "unsigned";
        default:
            return "does not match the file (" + verdict.problem + ")";
    }
}

bool SignFile(const std::vector<uint8_t>& file, const std::string& private_key_pem,
              std::vector<uint8_t>& signed_file, std::string& problem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
        BIO_free);
    PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
             EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        problem = "the key is not an Ed25519 private key in PEM";
        return false;
    }
    uint8_t public_key[kPublicKeyBytes];
    size_t public_length = sizeof(public_key);
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_length) != 1 ||
        public_length != kPublicKeyBytes) {
        problem = "the key's public half cannot be read";
        return false;
    }

    BirdFile bird;
    if (file.size() <= kHeaderBytes || memcmp(file.data(), BirdFile::BIRD_FILE_SIGNATURE, 4) != 0 ||
        !bird.LoadFromMemory(file.data(), file.size())) {
        problem = "it is not a BIRD file whose body inflates";
        return false;
    }
    if (!bird.blocks_intact) {
        problem = "its blocks do not account for its body";
        return false;
    }

    // Every block but the old signatures, as it was; the new signature last.
    const uint8_t* body = bird.buffer.get();
    const uint32_t removed = static_cast<uint32_t>(
        bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(kBlockType)).size());
    std::vector<uint8_t> out(4);
    aByteOrder_PutBE32(out.data(), BirdFile::GetInt(body) - removed + 1);
    for (const BirdBlock& b : bird.blocks) {
        if (b.type == kBlockType) continue;
        const uint8_t* start = b.data - kBlockHeaderBytes;
        out.insert(out.end(), start, static_cast<const uint8_t*>(b.data) + b.length);
    }
    const size_t block_offset = out.size();
    out.push_back(kBlockType);
    out.resize(out.size() + 4);
    aByteOrder_PutBE32(&out[block_offset + 1], kBodyBytes);
    out.push_back(kAlgorithmEd25519);
    out.insert(out.end(), public_key, public_key + kPublicKeyBytes);
    const size_t signature_at = out.size();
    out.resize(out.size() + kSignatureBytes);
    out.insert(out.end(), body + bird.buffer_size - 4, body + bird.buffer_size);

    if (!sSign(key.get(), Message(out.data(), out.size(), block_offset, kBodyBytes),
               &out[signature_at])) {
        problem = "signing failed";
        return false;
    }

    uLongf packed = compressBound(static_cast<uLong>(out.size()));
    signed_file.assign(kHeaderBytes + packed, 0);
    memcpy(signed_file.data(), file.data(), kHeaderBytes);
    if (compress2(signed_file.data() + kHeaderBytes, &packed, out.data(),
                  static_cast<uLong>(out.size()), Z_BEST_COMPRESSION) != Z_OK) {
        problem = "the signed body cannot be compressed";
        return false;
    }
    signed_file.resize(kHeaderBytes + packed);
    return true;
}

}  // namespace BirdSignature
