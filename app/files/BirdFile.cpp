#include "BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "BuildDigest.h"
#include "Log.h"
#include "aByteOrder.h"
#include "aFile.h"

namespace {

// Four signature bytes and two version bytes precede the compressed body.
const size_t kHeaderBytes = 6;
// One descriptor byte, holding type and flags, and a four-byte length.
const size_t kBlockHeaderBytes = 5;
const size_t kChecksumBytes = 4;

// Closes the file on every path out of Load.
struct FileCloser {
    aFile* file;
    ~FileCloser() {
        if (file) aFile_Close(&file);
    }
};

// True when [start, start + count) lies inside [begin, begin + size), all in
// device addresses; computed wide so nothing wraps.
bool inside(uint64_t start, uint64_t count, uint64_t begin, uint64_t size) {
    // With 32-bit sums, a start of FFFFFFFE and a count of 4 would wrap to 2 and seem to fit. A
    // range that ends exactly at the end of the block is accepted: 16 bytes at 1010 fit a block of
    // 20 hex bytes at 1000.
    return start >= begin && start + count <= begin + size;
}

}  // namespace

uint32_t BirdFile::GetInt(const uint8_t* p) {
    return aByteOrder_GetBE32(p);
}

uint16_t BirdFile::GetShort(const uint8_t* p) {
    return aByteOrder_GetBE16(p);
}

BirdFile::BirdFile(const char* file_path, bool no_link) : path(file_path ? file_path : "") {
    no_follow = no_link;
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    FileCloser file{no_follow ? aFile_OpenNoFollow(path.c_str(), aFileModeRead)
                              : aFile_Open(path.c_str(), aFileModeRead)};
    if (!file.file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file.file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), path.c_str());
        return false;
    }
    std::unique_ptr<uint8_t[]> contents(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!contents) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(aErrMemory),
                 path.c_str());
        return false;
    }
    size_t got = 0;
    err = aFile_Read(file.file, contents.get(), size, &got);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err),
                 path.c_str());
        return false;
    }
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), got, size);
        return false;
    }
    sha256 = BuildDigest::OfBytes(contents.get(), size);
    return LoadFromMemory(contents.get(), size);
}

bool BirdFile::LoadFromMemory(const uint8_t* data, size_t size) {
    blocks.clear();
    block_count = 0;
    blocks_intact = false;
    has_serial_offsets = false;
    // FindSerialNumberOffsets leaves these untouched when it finds nothing usable, so without this
    // reset a reused object would patch at the previous file's addresses.
    serial_offset = descriptor_offset = 0;
    if (!data || size <= kHeaderBytes) {
        // No body at all: reported like a body that does not inflate.
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_DATA_ERROR);
        buffer.reset();
        buffer_size = 0;
        return false;
    }
    signature = GetInt(data);
    version = GetShort(data + 4);
    if (!DecompressData(data + kHeaderBytes, size - kHeaderBytes)) return false;

    // A mismatch in the scan does not fail the load: the blocks found stay
    // usable for reading, but such a file is never written to a device.
    blocks_intact = ScanBlocks(buffer.get(), buffer_size);
    FindSerialNumberOffsets();
    // The presence of the block is enough to set the flag. If it is shorter than eight bytes the
    // offsets stay zero, and ReplaceSerialNumber then writes nothing.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        has_serial_offsets = true;
        FindSerialNumberOffsets();
    }
    return true;
}

bool BirdFile::DecompressData(const uint8_t* data, size_t size) {
    // The blocks point into the buffer, so they are dropped before it is released. On failure the
    // object is left with no buffer and a size of zero.
    blocks.clear();
    block_count = 0;
    buffer.reset();
    buffer_size = 0;
    over_bound = false;
    // Room for the bound is reserved but left untouched, so only the pages
    // the body fills become resident.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kMaxInflated]);
    if (!data || !out) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    // Zeroed allocator fields make zlib use its default memory functions.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.next_out = out.get();
    stream.avail_out = static_cast<uInt>(kMaxInflated);
    int rc = Z_OK;
    // avail_in is 32 bits wide: a larger input is fed in slices.
    size_t left = size;
    while (rc == Z_OK) {
        if (stream.avail_in == 0 && left > 0) {
            const uInt slice = static_cast<uInt>(left > UINT32_MAX ? UINT32_MAX : left);
            stream.avail_in = slice;
            left -= slice;
        }
        rc = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR means that inflate could make no progress. If the current slice is used up
        // and more input is left, that is no failure, and the loop goes on to supply the next
        // slice.
        if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left > 0) rc = Z_OK;
    }
    const size_t produced = kMaxInflated - stream.avail_out;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        // A full output buffer counts as over the bound only when the stream has not ended. A body
        // of exactly 64 MiB that reaches its end marker is accepted.
        over_bound = stream.avail_out == 0;
        // Input that ends before the stream does is damaged, as uncompress
        // reports it.
        if (rc == Z_BUF_ERROR && !over_bound) rc = Z_DATA_ERROR;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file%s.\n", rc,
                 over_bound ? ": past the bound on its inflated size" : "");
        return false;
    }
    buffer = std::move(out);
    buffer_size = static_cast<uint32_t>(produced);
    return true;
}

// The body is a four-byte block count, the blocks, and a four-byte checksum word. With one 64-byte
// block it is 4 + 5 + 64 + 4 = 77 bytes: 73 remain after the count, the block takes 69, and the
// last 4 are the checksum. The checksum is stored but not compared with anything here.
bool BirdFile::ScanBlocks(uint8_t* data, size_t size) {
    block_count = 0;
    blocks.clear();
    if (!data) size = 0;
    const uint32_t declared = size >= 4 ? GetInt(data) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // A body too short for the count leaves all its bytes unaccounted for.
    size_t pos = size >= 4 ? 4 : 0;
    size_t remaining = size >= 4 ? size - 4 : size;
    while (remaining > kChecksumBytes) {
        // Header and body must end before the trailing checksum word.
        if (remaining < kBlockHeaderBytes + kChecksumBytes) break;
        const uint8_t descriptor = data[pos];
        const uint32_t length = GetInt(data + pos + 1);
        // At least nine bytes remain at this point, so the subtraction cannot wrap. With 20 bytes
        // remaining, a length up to 11 is accepted.
        if (static_cast<uint64_t>(length) > remaining - kBlockHeaderBytes - kChecksumBytes) break;

        BirdBlock block;
        // The low five bits are the type and the high three the flags: descriptor 21 hex gives
        // type 1 and flags 1.
        block.type = descriptor & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((descriptor & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = length;
        block.data = data + pos + kBlockHeaderBytes;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(length));

        const bool placed = block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE;
        // A skipped block is left out of block_count but its bytes are still passed over, so the
        // scan continues at the next block. If the declared count includes it, the scan ends in a
        // count mismatch.
        if (placed && length < kAddressBytes) {
            // Without its address a loader or firmware block cannot be placed.
            Log::log(DEBUG_BirdFile, "BIRDFILE: Block of type %02X too short (%u bytes), skipped\n",
                     block.type, length);
        } else {
            // The address is copied out, but data and length still include its four bytes. Code
            // that wants the image itself has to add kAddressBytes.
            if (placed) block.address = GetInt(block.data);
            if (block.type == BLOCK_INFO && length >= kInfoBytes) {
                for (size_t field = 0; field < kInfoBytes; field += 16) {
                    char text[17];
                    memcpy(text, block.data + field, 16);
                    text[16] = '\0';
                    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", text);
                }
            }
            blocks.push_back(block);
            ++block_count;
        }
        pos += kBlockHeaderBytes + length;
        remaining -= kBlockHeaderBytes + length;
    }

    // After an early break this word is taken from the start of the block that did not fit. Bytes
    // are then still left over, so the test below returns false.
    if (remaining >= kChecksumBytes) {
        file_checksum = GetInt(data + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", file_checksum);
        remaining -= kChecksumBytes;
    } else {
        file_checksum = 0;
    }

    bool ok = true;
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        ok = false;
    }
    if (block_count != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(block_count), static_cast<int>(declared));
        ok = false;
    }
    return ok;
}

// Returns copies in file order. Their data pointers still lead into the buffer and hold until the
// next load or inflate.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type) found.push_back(b);
    return found;
}

// The result points into the block list, so it must not be kept across a scan or load. A first
// block that is too short gives null even if a longer one of the same type follows.
const BirdBlock* BirdFile::firstBlock(BLOCK_TYPE type, uint32_t minimum) const {
    for (const BirdBlock& b : blocks) {
        if (b.type != type) continue;
        return b.length >= minimum && b.data ? &b : nullptr;
    }
    return nullptr;
}

bool BirdFile::FindSerialNumberOffsets() {
    if (block_count == 0) return false;
    const BirdBlock* b = firstBlock(BLOCK_SERIAL_OFFSETS, kSerialOffsetsBytes);
    if (!b) return false;
    serial_offset = GetInt(b->data);
    descriptor_offset = GetInt(b->data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serial_offset), static_cast<int>(descriptor_offset));
    return true;
}

// Writes the serial number at up to two device addresses: as a binary word and as text. An address
// of zero means there is none. A field must lie wholly within one firmware block; one that
// straddles two is not written. The result is true if at least one field was written.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char digits[9];
    snprintf(digits, sizeof(digits), "%08X", serial);
    bool written = false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length < kAddressBytes) continue;
        uint8_t* payload = b.data + kAddressBytes;
        const uint64_t payloadSize = b.length - kAddressBytes;
        if (serial_offset != 0 && inside(serial_offset, 4, b.address, payloadSize)) {
            // Turns the device address into an index: for a block at 1000 hex, address 1010 is
            // byte 16 of the payload.
            uint8_t* p = payload + (serial_offset - b.address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     aByteOrder_GetLE32(p), serial);
            // Stored low byte first: 12345678 hex becomes 78 56 34 12.
            aByteOrder_PutLE32(p, serial);
            written = true;
        }
        if (descriptor_offset != 0 && inside(descriptor_offset, 16, b.address, payloadSize)) {
            uint8_t* p = payload + (descriptor_offset - b.address);
            // The digits go to the even bytes 0 to 14 and the odd bytes keep their values, which
            // fits text of two bytes per character. This is why 16 bytes are required for eight
            // digits.
            for (size_t i = 0; i < 8; ++i) p[2 * i] = static_cast<uint8_t>(digits[i]);
            written = true;
        }
    }
    return written;
}

// Decodes in place, so a second call with the same key would garble the image. Run it before the
// patches: as the decoded byte feeds into the next one, changing a scrambled byte alters the rest
// of its block. A null key leaves the blocks unchanged and counts as success.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    if (!key) return true;
    uint8_t keyBytes[16];
    // Key words are laid out high byte first: 01020304 hex gives the bytes 01 02 03 04.
    for (size_t i = 0; i < 4; ++i) aByteOrder_PutBE32(&keyBytes[4 * i], key[i]);
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length < kAddressBytes) continue;
        uint8_t* p = b.data + kAddressBytes;
        // The chain and the key position start afresh for each block, so blocks decode
        // independently.
        uint8_t chain = 0;
        size_t k = 0;
        for (uint32_t j = 0; j < b.length - kAddressBytes; ++j) {
            // With key bytes 10 and 20 hex, input 31 43 decodes to 21 42: 31 ^ 10 ^ 00 = 21, then
            // 43 ^ 20 ^ 21 = 42.
            p[j] = static_cast<uint8_t>(p[j] ^ keyBytes[k] ^ chain);
            chain = p[j];
            k = (k + 1) % 16;
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& b : blocks) {
        // Applies to firmware placed at address zero with room for eight words after its own
        // address, 36 bytes in total. The result is true even when no block qualifies.
        if (b.type != BLOCK_FIRMWARE || b.address != 0 || b.length < kAddressBytes + 32) continue;
        uint8_t* p = b.data + kAddressBytes;
        uint32_t w[8];
        for (size_t i = 0; i < 8; ++i) w[i] = aByteOrder_GetLE32(p + 4 * i);
        const uint32_t sum = w[0] + w[1] + w[2] + w[3] + w[4] + w[6];
        const uint32_t check = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", w[7],
                 check);
        aByteOrder_PutLE32(p + 28, check);
    }
    return true;
}

// The search covers the address bytes too, so logged positions count from them. It goes on after a
// match to log further ones. A pattern split across two blocks is not found, and an empty one
// gives false.
bool BirdFile::ValidateData(const uint8_t* pattern, size_t length) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && length > 0) {
        for (const BirdBlock& b : blocks) {
            if (b.type != BLOCK_FIRMWARE || b.length < length) continue;
            for (size_t i = 0; i + length <= b.length; ++i) {
                if (memcmp(b.data + i, pattern, length) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

std::string BirdFile::infoField(size_t offset, size_t width) const {
    const BirdBlock* b = firstBlock(BLOCK_INFO, kInfoBytes);
    if (!b) return std::string();
    char text[17];
    // The width must not exceed 16, or the terminator would land outside text; offset + width must
    // stay within the 64 bytes that firstBlock has confirmed.
    memcpy(text, b->data + offset, width);
    text[width] = '\0';
    return std::string(text);  // stops at an embedded NUL, like the C text would
}

std::string BirdFile::GetModel() const {
    std::string stored = infoField(48, 16);
    const size_t end = stored.find_last_not_of(' ');
    // Text made up of blanks gives npos and is erased completely. For "AB  " the last non-blank is
    // at 1, so erasing starts at 2.
    stored.erase(end == std::string::npos ? 0 : end + 1);
    return stored;
}

// Compares the given text as a prefix, with case: "AB" matches a stored "AB12", but "AB12" does
// not match a stored "AB". An empty model matches whenever there is build information.
bool BirdFile::ValidateModel(const char* model) const {
    if (!model || !firstBlock(BLOCK_INFO, kInfoBytes)) return false;
    const std::string stored = GetModel();
    const size_t n = strlen(model);
    if (n > stored.size() || stored.compare(0, n, model) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(), model);
    return true;
}

uint32_t BirdFile::GetSerialNumber() const {
    if (!firstBlock(BLOCK_INFO, kInfoBytes)) return 0;
    // Eight hexadecimal digits at most, so the value fits 32 bits. Zero comes back for text that
    // does not start with a number, as well as for missing information.
    const std::string text = infoField(32, 8);
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
    if (!firstBlock(BLOCK_INFO, kInfoBytes)) return 0;
    const std::string text = infoField(0, 15);
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    std::string text = infoField(16, 15);
    // Keeps the text up to the first blank, so "2.1 beta" gives "2.1".
    const size_t blank = text.find(' ');
    if (blank != std::string::npos) text.erase(blank);
    return text;
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return serial == GetSerialNumber();
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string column;
    for (const BirdBlock& b : blocks) {
        if (b.type != type) continue;
        for (uint32_t i = 0; i < b.length; ++i) {
            // Before a new row of 50 bytes starts, the text column of the previous row is printed;
            // for the first row it is still empty. The last row gets its text after the loop.
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", column.c_str(), static_cast<int>(i));
                column.clear();
            }
            const uint8_t byte = b.data[i];
            printf("%02X ", byte);
            column.push_back(isprint(byte) ? static_cast<char>(byte) : ' ');
        }
        printf(" %s\n", column.c_str());
        column.clear();
    }
    printf("\n");
    return true;
}

bool BirdFile::VerifyFile(const char* file_path, bool no_follow) {
    aFile* file = !file_path  ? nullptr
                  : no_follow ? aFile_OpenNoFollow(file_path, aFileModeRead)
                              : aFile_Open(file_path, aFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 file_path ? file_path : "");
        return false;
    }
    uint8_t header[kHeaderBytes];
    size_t got = 0;
    const aErr err = aFile_Read(file, header, sizeof(header), &got);
    aFile_Close(&file);
    return err == aErrNone && got == kHeaderBytes && memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 &&
           header[4] != 0 && header[5] != 0;
}
