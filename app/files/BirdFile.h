#ifndef UPDATER_BIRDFILE_H
#define UPDATER_BIRDFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One block of an inflated BIRD file. `data` points into the owning
// BirdFile's buffer and stays valid while that BirdFile (or the one it was
// moved into) lives. Loader and firmware blocks always have length >= 4:
// their first four body bytes are the target address.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0;
    uint8_t* data = nullptr;
};

// A BIRD firmware file, read and inflated into memory once. Patches
// (serial number, descrambling, vector checksum) change only that copy.
class BirdFile {
   public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_INFO = 4,
        BLOCK_LOADER_ENTRY = 5,
    };

    static constexpr const char* BIRD_FILE_SIGNATURE = "bird";
    static constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
    // Least body length a block of each consulted type needs.
    static constexpr uint32_t kAddressBytes = 4;
    static constexpr uint32_t kSerialOffsetsBytes = 8;
    static constexpr uint32_t kInfoBytes = 64;
    // No firmware comes near this: a body that inflates to more is refused.
    static constexpr size_t kMaxInflated = 64u << 20;

    BirdFile() = default;
    // Loads the file; throws std::runtime_error("Failed to load bird data").
    // With `no_follow` a link in place of the file is refused (files of the
    // store, where a link could lead anywhere).
    explicit BirdFile(const char* path, bool no_follow = false);
    BirdFile(BirdFile&&) noexcept = default;
    BirdFile& operator=(BirdFile&&) noexcept = default;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    bool Load();
    // Steps of Load after the file has been read: header fields, inflate,
    // scan. `data` is the whole file; it is not kept.
    bool LoadFromMemory(const uint8_t* data, size_t size);
    bool DecompressData(const uint8_t* data, size_t size);
    // Splits an inflated body. The blocks point into `data`, so it must be
    // this object's buffer (or outlive the object).
    bool ScanBlocks(uint8_t* data, size_t size);

    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();
    bool ReplaceSerialNumber(uint32_t serial);
    bool DecodeFirmwareBlocks(const uint32_t key[4]);
    bool ReplaceVectorChecksum();
    bool ValidateData(const uint8_t* pattern, size_t length) const;
    bool ValidateModel(const char* model) const;
    // The model the build information names (empty without it).
    std::string GetModel() const;
    uint32_t GetSerialNumber() const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    bool ValidateSerialNumber(uint32_t serial) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    // Header check without inflating: "bird" and two non-zero version bytes.
    static bool VerifyFile(const char* path, bool no_follow = false);

    static uint32_t GetInt(const uint8_t* p);
    static uint16_t GetShort(const uint8_t* p);

    std::string path;
    bool no_follow = false;
    // SHA-256 (lower-case hex) of the bytes the last Load read: what a
    // digest file is checked against, not the path read again.
    std::string sha256;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t file_checksum = 0;
    uint32_t block_count = 0;
    std::vector<BirdBlock> blocks;
    // The last load's block scan accounted for every byte of the body and
    // found the declared number of blocks.
    bool blocks_intact = false;
    bool has_serial_offsets = false;
    // The last inflate stopped at kMaxInflated.
    bool over_bound = false;
    uint32_t serial_offset = 0;
    uint32_t descriptor_offset = 0;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t buffer_size = 0;

   private:
    // First block of `type` whose body holds at least `minimum` bytes, when
    // the first block of that type is that long; else null.
    const BirdBlock* firstBlock(BLOCK_TYPE type, uint32_t minimum) const;
    // Build-information text field [offset, offset + width) as text.
    std::string infoField(size_t offset, size_t width) const;
};

#endif
