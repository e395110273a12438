/*
 * Builds BIRD files in memory, takes them apart again, and makes the firmware images that go into
 * them. The Add calls queue blocks in file order; Body lays them out with count and checksum and
 * fills in the signature, File puts the header in front and compresses, and WriteTo stores the
 * result. FileFaults passes through these steps, and each step applies the faults that belong to
 * its layer. InflateBody and BodyBlocks go the other way. The image helpers use fixed offsets
 * inside the firmware, so the marker and serial places must not overlap.
 */
#include "BirdWriter.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "aByteOrder.h"

namespace birdwriter {

// Eight characters without a terminator, so it is compared and copied by sizeof and never as a C
// string.
const char kMarkerTag[8] = {'T', 'S', 'I', 'M', 'G', 'M', 'R', 'K'};

namespace {

void putBE32(Bytes& out, uint32_t v) {
    uint8_t bytes[4];
    aByteOrder_PutBE32(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// Blank-padded fixed-width text field.
void putField(uint8_t* out, const std::string& text, size_t width) {
    memset(out, ' ', width);
    memcpy(out, text.data(), text.size() < width ? text.size() : width);
}

// Undoes putField by dropping trailing blanks; a field of blanks only gives an empty string.
// Blanks that ended the original text are lost as well.
std::string getField(const uint8_t* in, size_t width) {
    std::string s(reinterpret_cast<const char*>(in), width);
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Lays the words out most significant byte first, so a first word of 0x01020304 gives key bytes 01
// 02 03 04.
std::array<uint8_t, 16> keyBytes(const Key& key) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 4; ++i) aByteOrder_PutBE32(&bytes[4 * i], key[i]);
    return bytes;
}

// The address counts towards the block's length: a 512-byte payload makes a 516-byte body.
Bytes addressed(uint32_t address, const Bytes& payload) {
    Bytes body;
    body.reserve(payload.size() + 4);
    putBE32(body, address);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

}  // namespace

BirdWriter& BirdWriter::AddLoader(uint32_t address, const Bytes& payload, uint8_t flags) {
    return AddBlock({kLoader, flags, addressed(address, payload), std::nullopt});
}

BirdWriter& BirdWriter::AddFirmware(uint32_t address, const Bytes& payload, uint8_t flags) {
    return AddBlock({kFirmware, flags, addressed(address, payload), std::nullopt});
}

// Only the payload is scrambled. The address is put in front afterwards and stays readable.
BirdWriter& BirdWriter::AddScrambledFirmware(uint32_t address, const Bytes& plain, const Key& key,
                                             uint8_t flags) {
    return AddFirmware(address, Scramble(plain, key), flags);
}

BirdWriter& BirdWriter::AddSerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress) {
    Bytes body;
    putBE32(body, serialAddress);
    putBE32(body, descriptorAddress);
    return AddBlock({kSerialOffsets, 0, body, std::nullopt});
}

BirdWriter& BirdWriter::AddInfo(const BuildInfo& info) {
    return AddBlock({kInfo, 0, InfoBody(info), std::nullopt});
}

BirdWriter& BirdWriter::AddLoaderEntry(uint32_t address) {
    Bytes body;
    putBE32(body, address);
    return AddBlock({kLoaderEntry, 0, body, std::nullopt});
}

// Nothing is checked here, so odd types and lengths get through to Body. The other Add methods all
// end here, and returning the writer lets calls be chained.
BirdWriter& BirdWriter::AddBlock(const Block& block) {
    blocks_.push_back(block);
    return *this;
}

BirdWriter& BirdWriter::SignWith(const std::string& privateKeyPem) {
    // The empty message is signed only to make a bad key throw here; the key is stored after that,
    // so a refused key leaves the writer as it was.
    SignMessage(privateKeyPem, Bytes(), nullptr);  // refuses a wrong key now
    signingKey_ = privateKeyPem;
    return *this;
}

// The key is parsed anew on each call. publicKey may be null when the caller needs only the
// signature; otherwise it is resized to 32 bytes.
Bytes SignMessage(const std::string& privateKeyPem, const Bytes& message, Bytes* publicKey) {
    // The BIO reads straight from privateKeyPem without copying it, so the string has to outlive
    // the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
        EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("not an Ed25519 private key");
    if (publicKey) {
        size_t length = 32;
        publicKey->assign(32, 0);
        EVP_PKEY_get_raw_public_key(key.get(), publicKey->data(), &length);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(64);
    size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes through the
    // one-shot call in one piece.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

// Works on a copy of the block list, so it can be called repeatedly with different faults. The
// signature goes in last because it covers the count, the other blocks, the checksum and the
// leftover bytes as they stand after truncation.
Bytes BirdWriter::Body(const FileFaults& faults) const {
    std::vector<Block> blocks = blocks_;
    // A zero-filled body holds the place, so that the lengths, the count and the offsets are final
    // before anything is signed.
    if (!signingKey_.empty()) blocks.push_back({kSignature, 0, Bytes(kSignatureBodySize, 0), {}});
    Bytes blockBytes;
    for (const Block& b : blocks) {
        // Type takes the low five bits and flags the top three: type 1 with flags 2 gives 0x41.
        // Larger values are masked, not refused.
        blockBytes.push_back(static_cast<uint8_t>((b.type & 0x1F) | (b.flags & 0x07) << 5));
        putBE32(blockBytes,
                b.declaredLength ? *b.declaredLength : static_cast<uint32_t>(b.body.size()));
        blockBytes.insert(blockBytes.end(), b.body.begin(), b.body.end());
    }
    Bytes body;
    body.reserve(blockBytes.size() + 8 + faults.leftover.size());
    putBE32(body,
            faults.declaredBlocks ? *faults.declaredBlocks : static_cast<uint32_t>(blocks.size()));
    // The signature block is the last one: it starts this far into the body.
    const size_t signatureAt =
        signingKey_.empty() ? 0 : body.size() + blockBytes.size() - kSignatureBodySize - 5;
    body.insert(body.end(), blockBytes.begin(), blockBytes.end());
    // The CRC covers descriptors, lengths and bodies but not the count. It is taken while the
    // signature body is still zeros: the signature covers the checksum, so the checksum cannot
    // depend on the signature.
    if (!faults.omitChecksum) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0L, blockBytes.data(), static_cast<uInt>(blockBytes.size())));
        putBE32(body, faults.checksum ? *faults.checksum : crc);
    }
    body.insert(body.end(), faults.leftover.begin(), faults.leftover.end());
    // A cut as long as the body or longer leaves it empty instead of wrapping below zero.
    body.resize(faults.truncateBody < body.size() ? body.size() - faults.truncateBody : 0);
    // When truncation has cut into the signature block there is no room for a signature, so what
    // is left of it keeps its zeros.
    if (!signingKey_.empty() && signatureAt + 5 + kSignatureBodySize <= body.size()) {
        const size_t end = signatureAt + 5 + kSignatureBodySize;
        // The message is the body with the whole signature block taken out, its 5 header bytes
        // included: everything before signatureAt joined to everything after the block.
        Bytes message(body.begin(), body.begin() + static_cast<long>(signatureAt));
        message.insert(message.end(), body.begin() + static_cast<long>(end), body.end());
        Bytes publicKey;
        const Bytes signature = SignMessage(signingKey_, message, &publicKey);
        body[signatureAt + 5] = 1;
        std::copy(publicKey.begin(), publicKey.end(),
                  body.begin() + static_cast<long>(signatureAt) + 6);
        std::copy(signature.begin(), signature.end(),
                  body.begin() + static_cast<long>(signatureAt) + 6 + 32);
    }
    return body;
}

// Walks by the lengths in the headers and ignores the declared count. A step needs 5 header bytes
// plus 4 for the checksum: with one 10-byte block the body is 23 bytes, the span starts at 4, and
// at 19 the walk stops. A length that runs past the end also stops it, keeping the spans found so
// far.
std::vector<BlockSpan> BodyBlocks(const Bytes& body) {
    std::vector<BlockSpan> spans;
    size_t pos = 4;
    while (pos + 5 + 4 <= body.size()) {
        BlockSpan span;
        span.offset = pos;
        span.type = body[pos] & 0x1F;
        span.length = aByteOrder_GetBE32(&body[pos + 1]);
        if (pos + 5 + span.length + 4 > body.size()) break;
        spans.push_back(span);
        pos += 5 + span.length;
    }
    return spans;
}

Bytes InflateBody(const Bytes& file) {
    if (file.size() <= 6) throw std::runtime_error("no body");
    // The file does not store the inflated size, so the buffer is a fixed 64 MiB; a body that
    // inflates to more fails and throws.
    Bytes out(64u << 20);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, file.data() + 6, static_cast<uLong>(file.size() - 6)) != Z_OK)
        throw std::runtime_error("body does not inflate");
    out.resize(size);
    return out;
}

// A file shorter than 6 bytes contributes the bytes it has. The old body is never read, so it may
// be damaged.
Bytes Repack(const Bytes& file, const Bytes& body) {
    Bytes out(file.begin(), file.begin() + (file.size() < 6 ? static_cast<long>(file.size()) : 6));
    const Bytes packed = Compress(body);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

Bytes BirdWriter::File(const FileFaults& faults) const {
    Bytes file;
    std::string sig = faults.signature;
    sig.resize(4, ' ');
    file.insert(file.end(), sig.begin(), sig.end());
    file.push_back(faults.versionHigh);
    file.push_back(faults.versionLow);
    const Bytes body = Body(faults);
    const Bytes packed = faults.rawBody ? body : Compress(body, faults.compressionLevel);
    file.insert(file.end(), packed.begin(), packed.end());
    // Runs after compression, so this cut damages the zlib stream, whereas truncateBody shortens
    // what is inside it.
    file.resize(faults.truncateFile < file.size() ? file.size() - faults.truncateFile : 0);
    return file;
}

bool BirdWriter::WriteTo(const std::string& path, const FileFaults& faults) const {
    const Bytes bytes = File(faults);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered data may only fail to reach the disk at that point.
    return fclose(f) == 0 && ok;
}

Bytes InfoBody(const BuildInfo& info) {
    Bytes body(64, ' ');
    putField(&body[0], std::to_string(info.build), 16);
    putField(&body[16], info.version, 16);
    char serial[9];
    snprintf(serial, sizeof(serial), "%08X", info.serial);
    putField(&body[32], serial, 16);
    putField(&body[48], info.model, 16);
    return body;
}

Bytes Compress(const Bytes& data, int level) {
    // compressBound gives the worst case, so the buffer is large enough even for data that grows;
    // the resize below trims it to the real size.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::runtime_error("birdwriter: compress failed");
    out.resize(size);
    return out;
}

Bytes PatternImage(size_t size, uint32_t seed) {
    Bytes image(size);
    // Xorshift never leaves zero, so a zero seed is swapped for a fixed nonzero one.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;  // xorshift32
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

Bytes FilledImage(size_t size, uint8_t value) {
    return Bytes(size, value);
}

// Each byte is mixed with the plain byte before it. With key bytes 01 02 and plain 10 20 (hex),
// the output is 10^01 = 11, then 20^02^10 = 32.
Bytes Scramble(const Bytes& plain, const Key& key) {
    const auto kb = keyBytes(key);
    Bytes out(plain.size());
    uint8_t chain = 0;
    for (size_t j = 0; j < plain.size(); ++j) {
        out[j] = static_cast<uint8_t>(plain[j] ^ kb[j % 16] ^ chain);
        chain = plain[j];
    }
    return out;
}

Bytes Descramble(const Bytes& stored, const Key& key) {
    const auto kb = keyBytes(key);
    Bytes out(stored.size());
    uint8_t chain = 0;
    for (size_t j = 0; j < stored.size(); ++j) {
        out[j] = static_cast<uint8_t>(stored[j] ^ kb[j % 16] ^ chain);
        // The chain takes the byte just recovered, not the stored one, because Scramble chained on
        // plain bytes. 11 gives back 10, and 32^02^10 gives 20.
        chain = out[j];
    }
    return out;
}

void PutSerialWord(Bytes& image, size_t offset, uint32_t serial) {
    if (image.size() < offset + 4) image.resize(offset + 4, 0);
    aByteOrder_PutLE32(&image[offset], serial);
}

// Writes the digits as UTF-16LE: serial 0x1A2B becomes "00001A2B", stored as 30 00 30 00 and so
// on. The high bytes are set to zero, and there is no terminator.
void PutSerialDescriptor(Bytes& image, size_t offset, uint32_t serial) {
    if (image.size() < offset + 16) image.resize(offset + 16, 0);
    char digits[9];
    snprintf(digits, sizeof(digits), "%08X", serial);
    for (size_t i = 0; i < 8; ++i) {
        image[offset + 2 * i] = static_cast<uint8_t>(digits[i]);
        image[offset + 2 * i + 1] = 0;
    }
}

uint32_t ReadSerialWord(const uint8_t* image, size_t size, size_t offset) {
    // offset is compared with size first, so the subtraction cannot wrap around.
    if (!image || offset > size || size - offset < 4) return 0;
    return aByteOrder_GetLE32(image + offset);
}

// Returns the even bytes as they are, without checking that they are hex digits.
std::string ReadSerialDescriptor(const uint8_t* image, size_t size, size_t offset) {
    if (!image || offset > size || size - offset < 16) return std::string();
    std::string text;
    for (size_t i = 0; i < 8; ++i) text.push_back(static_cast<char>(image[offset + 2 * i]));
    return text;
}

Bytes EncodeMarker(const ImageMarker& marker) {
    Bytes out(kMarkerSize, 0);
    memcpy(&out[0], kMarkerTag, sizeof(kMarkerTag));
    aByteOrder_PutLE32(&out[8], marker.build);
    out[12] = marker.major;
    out[13] = marker.minor;
    out[14] = marker.patch;
    putField(&out[16], marker.version, 16);
    putField(&out[32], marker.model, 16);
    aByteOrder_PutLE32(&out[48], marker.serial);
    // Must be the last write, since it covers bytes 0 to 59. Byte 15 and bytes 52 to 59 are still
    // zero from the constructor and are part of the sum.
    aByteOrder_PutLE32(&out[60], static_cast<uint32_t>(crc32(0L, out.data(), 60)));
    return out;
}

void PutMarker(Bytes& image, size_t offset, const ImageMarker& marker) {
    const Bytes m = EncodeMarker(marker);
    if (image.size() < offset + m.size()) image.resize(offset + m.size(), 0);
    memcpy(&image[offset], m.data(), m.size());
}

std::optional<ImageMarker> FindMarker(const uint8_t* image, size_t size) {
    if (!image || size < kMarkerSize) return std::nullopt;
    // Tries every byte offset, so the marker needs no alignment. A tag with a bad CRC is passed
    // over and the search goes on behind it.
    for (size_t i = 0; i + kMarkerSize <= size; ++i) {
        if (memcmp(image + i, kMarkerTag, sizeof(kMarkerTag)) != 0) continue;
        const uint8_t* m = image + i;
        if (aByteOrder_GetLE32(m + 60) != static_cast<uint32_t>(crc32(0L, m, 60))) continue;
        ImageMarker found;
        found.build = aByteOrder_GetLE32(m + 8);
        found.major = m[12];
        found.minor = m[13];
        found.patch = m[14];
        found.version = getField(m + 16, 16);
        found.model = getField(m + 32, 16);
        found.serial = aByteOrder_GetLE32(m + 48);
        return found;
    }
    return std::nullopt;
}

bool ParseVersion(const std::string& text, uint8_t& major, uint8_t& minor, uint8_t& patch) {
    unsigned a, b, c;
    char tail;
    // The extra %c catches trailing text: "2.12.2" converts three items and passes, "2.12.2x"
    // converts four and fails. The outputs are written only on success.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3) return false;
    if (a > 255 || b > 255 || c > 255) return false;
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    patch = static_cast<uint8_t>(c);
    return true;
}

Bytes FirmwareImage(const FirmwareRecipe& recipe) {
    // The descriptor text ends last, at 0x190 + 16 = 416 bytes, so smaller requested sizes are
    // raised to that.
    const size_t minimum = kGenericDescriptorOffset + 16;
    Bytes image = PatternImage(recipe.firmwareSize < minimum ? minimum : recipe.firmwareSize,
                               recipe.build * 2654435761u + 1);
    ImageMarker marker;
    marker.build = recipe.build;
    // The result is not needed: if the text is no dotted version the three numbers stay 0, and the
    // marker still carries the text.
    ParseVersion(recipe.version, marker.major, marker.minor, marker.patch);
    marker.version = recipe.version;
    marker.model = recipe.model;
    marker.serial = recipe.generic ? 0 : recipe.serial;
    PutMarker(image, kFirmwareMarkerOffset, marker);
    // A generic image carries a placeholder that the update replaces.
    const uint32_t imageSerial = recipe.generic ? 0xFFFFFFFFu : recipe.serial;
    PutSerialWord(image, kGenericSerialOffset, imageSerial);
    PutSerialDescriptor(image, kGenericDescriptorOffset, imageSerial);
    return image;
}

BirdWriter MakeFirmware(const FirmwareRecipe& recipe) {
    BirdWriter w;
    w.AddLoader(recipe.loaderAddress, PatternImage(recipe.loaderSize, recipe.build + 7));
    const Bytes image = FirmwareImage(recipe);
    if (recipe.scrambleKey)
        w.AddScrambledFirmware(recipe.firmwareAddress, image, *recipe.scrambleKey);
    else
        w.AddFirmware(recipe.firmwareAddress, image);
    // These are device addresses, not image offsets: firmware at 0x10000 puts the serial word at
    // 0x10180 and the text at 0x10190.
    if (recipe.generic)
        w.AddSerialOffsets(
            recipe.firmwareAddress + static_cast<uint32_t>(kGenericSerialOffset),
            recipe.firmwareAddress + static_cast<uint32_t>(kGenericDescriptorOffset));
    BuildInfo info;
    info.build = recipe.build;
    info.version = recipe.version;
    // The information block gets the recipe's serial even for a generic image, whose own marker
    // says 0.
    info.serial = recipe.serial;
    info.model = recipe.model;
    w.AddInfo(info);
    if (recipe.loaderEntry) w.AddLoaderEntry(*recipe.loaderEntry);
    return w;
}

}  // namespace birdwriter
