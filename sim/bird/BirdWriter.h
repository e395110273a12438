// BIRD file writer for tests and simulators (not part of the updater).
//
// A BirdWriter collects typed blocks and produces the bytes of a BIRD file:
//   "bird", two version bytes, then one zlib stream holding
//   [declared block count BE32] [blocks...] [checksum BE32]
// where each block is [descriptor: type | flags << 5] [length BE32] [body].
// Loader and firmware bodies start with their target address (BE32).
//
// Every field that a reader checks can be set to a wrong value on purpose
// (FileFaults), so tests can make broken files as easily as good ones.
//
// Helpers for simulators:
//  - ImageMarker / EncodeMarker / FindMarker: a small record placed inside a
//    firmware image, so a simulated device that has been flashed with the
//    image can report the build, version and model it now runs.
//  - Scramble / Descramble: the per-block byte chain used for LPC firmware
//    blocks (key = the chip's four fingerprint words).
//  - PutSerialWord / PutSerialDescriptor / ReadSerialWord /
//    ReadSerialDescriptor: the two places where a generic image carries the
//    device serial number.
#ifndef SIM_BIRD_BIRDWRITER_H
#define SIM_BIRD_BIRDWRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace birdwriter {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint32_t, 4>;

enum BlockType : uint8_t {
    kLoader = 0,
    kFirmware = 1,
    kSerialOffsets = 2,
    kInfo = 4,
    kLoaderEntry = 5,
    kSignature = 6,
};

// Signature block: [algorithm 1 = Ed25519] [raw public key, 32] [signature,
// 64], over the inflated body without that block (its header included).
constexpr size_t kSignatureBodySize = 1 + 32 + 64;

// One block as it goes into the body. `body` is written as is (for loader
// and firmware blocks it must already start with the address; the Add*
// helpers take care of that). `declaredLength`, when set, is written as the
// block's length instead of body.size() (a lying length).
struct Block {
    uint8_t type = 0;   // 0-31
    uint8_t flags = 0;  // 0-7
    Bytes body;
    std::optional<uint32_t> declaredLength;
};

// Build information written into a BLOCK_INFO body: four 16-character
// fields, blank padded, no terminator. Longer texts are cut to 16.
struct BuildInfo {
    uint32_t build = 0;
    std::string version;  // e.g. "2.12.2"
    uint32_t serial = 0;  // written as 8 upper-case hex digits
    std::string model;
};

// Deliberate damage to the file as a whole.
struct FileFaults {
    std::string signature = "bird";          // exactly what goes into bytes 0-3 (cut/padded to 4)
    uint8_t versionHigh = 0x01;              // byte 4
    uint8_t versionLow = 0x01;               // byte 5
    std::optional<uint32_t> declaredBlocks;  // default: number of blocks added
    std::optional<uint32_t> checksum;        // default: CRC-32 of the blocks
    Bytes leftover;                          // extra bytes after the checksum
    size_t truncateBody = 0;                 // drop this many bytes off the end of the body
    bool omitChecksum = false;               // no trailing checksum word at all
    bool rawBody = false;                    // store the body without zlib framing
    size_t truncateFile = 0;                 // drop this many bytes off the end of the file
    int compressionLevel = 9;                // zlib level 0-9
};

class BirdWriter {
   public:
    // Loader / firmware block: body = address (BE32) + payload.
    BirdWriter& AddLoader(uint32_t address, const Bytes& payload, uint8_t flags = 0);
    BirdWriter& AddFirmware(uint32_t address, const Bytes& payload, uint8_t flags = 0);
    // Firmware block whose payload is stored scrambled for `key` (what a
    // reader's descrambler turns back into `plain`).
    BirdWriter& AddScrambledFirmware(uint32_t address, const Bytes& plain, const Key& key,
                                     uint8_t flags = 0);
    // Marks a generic image: device addresses of the serial word and of the
    // 16-byte serial text of the USB string descriptor (0 = none).
    BirdWriter& AddSerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress);
    BirdWriter& AddInfo(const BuildInfo& info);
    BirdWriter& AddLoaderEntry(uint32_t address);
    // Any block, any body (short bodies, unknown types, lying lengths).
    BirdWriter& AddBlock(const Block& block);

    // Signs the file with an Ed25519 private key (PEM text): Body() ends its
    // blocks with a signature block over the rest of the body, faults
    // included. Throws std::runtime_error when the key is no such key.
    BirdWriter& SignWith(const std::string& privateKeyPem);

    const std::vector<Block>& blocks() const { return blocks_; }

    // The decompressed body: count, blocks, checksum (faults applied).
    Bytes Body(const FileFaults& faults = {}) const;
    // The whole file.
    Bytes File(const FileFaults& faults = {}) const;
    // Writes File() to `path`; false when the file cannot be written.
    bool WriteTo(const std::string& path, const FileFaults& faults = {}) const;

   private:
    std::vector<Block> blocks_;
    std::string signingKey_;
};

// Where a block sits in an inflated body.
struct BlockSpan {
    size_t offset = 0;  // of its descriptor byte
    uint8_t type = 0;
    uint32_t length = 0;  // of its body, which starts at offset + 5
};
// The blocks of a sound inflated body, in order.
std::vector<BlockSpan> BodyBlocks(const Bytes& body);
// The inflated body of a whole file; throws std::runtime_error.
Bytes InflateBody(const Bytes& file);
// The file's 6 header bytes with `body` compressed behind them.
Bytes Repack(const Bytes& file, const Bytes& body);
// Ed25519 signature of `message` with the PEM private key; `publicKey`
// gets the raw public key. Throws std::runtime_error.
Bytes SignMessage(const std::string& privateKeyPem, const Bytes& message, Bytes* publicKey);

// Bytes of the BLOCK_INFO body for `info` (64 bytes).
Bytes InfoBody(const BuildInfo& info);

// zlib `compress` at the given level; throws std::runtime_error on failure.
Bytes Compress(const Bytes& data, int level = 9);

// Deterministic filler images.
Bytes PatternImage(size_t size, uint32_t seed);  // pseudo-random, hardly compressible
Bytes FilledImage(size_t size, uint8_t value);   // constant, inflates far past 8x

// Scrambles / descrambles a payload for `key`: each stored byte is
// plain[j] ^ keybyte[j % 16] ^ plain[j - 1] (plain[-1] = 0); key bytes are
// the words' bytes from the most significant down.
Bytes Scramble(const Bytes& plain, const Key& key);
Bytes Descramble(const Bytes& stored, const Key& key);

// Serial number places of a generic image (offsets into the image).
// The word is little-endian; the text is 8 hex digits in the even bytes of
// 16 bytes (UTF-16LE low halves), odd bytes left as they are.
void PutSerialWord(Bytes& image, size_t offset, uint32_t serial);
void PutSerialDescriptor(Bytes& image, size_t offset, uint32_t serial);
uint32_t ReadSerialWord(const uint8_t* image, size_t size, size_t offset);  // 0 when out of range
std::string ReadSerialDescriptor(const uint8_t* image, size_t size,
                                 size_t offset);  // "" when out of range

// A record a simulated device can find in its flash after an update.
// Layout (64 bytes): "TSIMGMRK" | build LE32 | major | minor | patch | 0 |
// version text[16] | model[16] | serial LE32 | reserved[8] | CRC-32 LE32 of
// the preceding 60 bytes.
struct ImageMarker {
    uint32_t build = 0;
    uint8_t major = 0, minor = 0, patch = 0;
    std::string version;  // up to 16 characters
    std::string model;    // up to 16 characters
    uint32_t serial = 0;  // what the image was made for (0 = generic)
};
constexpr size_t kMarkerSize = 64;
extern const char kMarkerTag[8];  // "TSIMGMRK", the first bytes of a marker
Bytes EncodeMarker(const ImageMarker& marker);
// Places the marker at `offset` (the image grows when needed).
void PutMarker(Bytes& image, size_t offset, const ImageMarker& marker);
// Finds the first marker with a good CRC in `image`.
std::optional<ImageMarker> FindMarker(const uint8_t* image, size_t size);
// "2.12.2" -> 2, 12, 2; false when the text is not three dotted numbers 0-255.
bool ParseVersion(const std::string& text, uint8_t& major, uint8_t& minor, uint8_t& patch);

// A ready-made firmware file for simulators and servers: one loader block,
// one firmware block (a pattern image carrying the marker at
// kFirmwareMarkerOffset), and the build information.
struct FirmwareRecipe {
    uint32_t build = 1;
    std::string version = "1.0.0";
    std::string model;
    uint32_t serial = 0;  // BLOCK_INFO serial; also the image serial
    uint32_t loaderAddress = 0x10000000;
    size_t loaderSize = 512;
    uint32_t firmwareAddress = 0;
    size_t firmwareSize = 4096;
    bool generic = false;            // add serial offsets (serial word + descriptor)
    std::optional<Key> scrambleKey;  // store the firmware scrambled (LPC recovery)
    std::optional<uint32_t> loaderEntry;
};
constexpr size_t kFirmwareMarkerOffset = 0x100;     // marker offset inside the firmware image
constexpr size_t kGenericSerialOffset = 0x180;      // serial word offset inside the image
constexpr size_t kGenericDescriptorOffset = 0x190;  // descriptor text offset inside the image
BirdWriter MakeFirmware(const FirmwareRecipe& recipe);
// The plain firmware image MakeFirmware puts into its firmware block.
Bytes FirmwareImage(const FirmwareRecipe& recipe);

}  // namespace birdwriter

#endif
