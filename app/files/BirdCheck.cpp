/*
 * Checks one BIRD file without writing to it and reports what it holds through the display. The
 * file is read whole, its header is tested, and a local BirdFile inflates and scans the body. The
 * block list is shown before the scan's verdict, so a faulty file still shows what could be read.
 * Build information and an image block are then required before the closing details are printed. A
 * refusal prints one error and returns 1.
 */
#include "BirdCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "BirdFile.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// Block types are five bits wide, so values with no name here can turn up in a file and fall to
// the default. The longest name, "serial offsets", is 14 characters, which is the column width
// sShowBlocks uses.
const char* sTypeName(uint8_t type) {
    switch (type) {
        case BirdFile::BLOCK_LOADER:
            return "loader";
        case BirdFile::BLOCK_FIRMWARE:
            return "firmware";
        case BirdFile::BLOCK_SERIAL_OFFSETS:
            return "serial offsets";
        case BirdFile::BLOCK_INFO:
            return "build info";
        case BirdFile::BLOCK_LOADER_ENTRY:
            return "loader entry";
        default:
            return "unknown";
    }
}

// Info text field without its trailing blanks.
std::string sInfoText(const BirdBlock& info, size_t offset, size_t width) {
    // There is no length check here: the caller must know that offset + width lies within the
    // block. The model call reads bytes 48 to 63, which the 64-byte test in CheckBirdFile covers.
    std::string text(reinterpret_cast<const char*>(info.data) + offset, width);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

void sShowBlocks(UpdaterDisplayInterface& display, const BirdFile& bird) {
    display.message(INFO, "%u blocks:", bird.block_count);
    for (const BirdBlock& b : bird.blocks) {
        // Offset of the block's descriptor byte in the inflated body.
        const long offset = static_cast<long>(b.data - bird.buffer.get()) - 5;
        // Loader and firmware bodies begin with a four-byte address, so the size shown leaves it
        // out. The subtraction cannot wrap, because ScanBlocks drops such blocks when they are
        // shorter than four bytes.
        const bool placed = b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE;
        if (placed)
            display.message(INFO, "  at %08lX  type %u %-14s flags %u  %u bytes to address %08X",
                            offset, b.type, sTypeName(b.type), b.flags, b.length - 4, b.address);
        else
            display.message(INFO, "  at %08lX  type %u %-14s flags %u  %u bytes", offset, b.type,
                            sTypeName(b.type), b.flags, b.length);
    }
}

int sRefuse(UpdaterDisplayInterface& display, const std::string& path, const char* reason) {
    display.message(ERR, "BIRD file %s is not sound: %s", path.c_str(), reason);
    return 1;
}

}  // namespace

int CheckBirdFile(UpdaterDisplayInterface& display, const std::string& path) {
    // A directory opens as a stream but fails its first read with an
    // exception; say what it is instead.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        display.message(ERR, "Cannot read BIRD file %s: %s", path.c_str(), strerror(EISDIR));
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        display.message(ERR, "Cannot read BIRD file %s: %s", path.c_str(), strerror(errno));
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (in.bad()) {
        display.message(ERR, "Cannot read BIRD file %s: %s", path.c_str(), strerror(errno));
        return 1;
    }
    // The size test comes first so that the later reads stay within the data. LoadFromMemory
    // stores the signature without comparing it, so a wrong one has to be caught here. Version
    // bytes 01 01 pass, while 01 00 is refused.
    if (bytes.size() < 6 || memcmp(bytes.data(), BirdFile::BIRD_FILE_SIGNATURE, 4) != 0 ||
        bytes[4] == 0 || bytes[5] == 0)
        return sRefuse(display, path, "no BIRD signature and format version at its start");

    BirdFile bird;
    bird.path = path;
    if (!bird.LoadFromMemory(bytes.data(), bytes.size()))
        return sRefuse(display, path, "its body does not inflate (damaged or truncated)");

    display.message(INFO, "BIRD file %s, format %04X, %u bytes inflated", path.c_str(),
                    bird.version, bird.buffer_size);
    const uint32_t declared = bird.buffer_size >= 4 ? BirdFile::GetInt(bird.buffer.get()) : 0;
    // LoadFromMemory keeps what a faulty scan found; scanning again tells
    // whether the blocks account for the whole body.
    const bool complete = bird.ScanBlocks(bird.buffer.get(), bird.buffer_size);
    sShowBlocks(display, bird);
    if (!complete) {
        // The count is tested first, so it is the reason given when both faults apply. If three
        // blocks are declared and the third runs past the body, the scan stops early and the
        // message says 2 read where 3 are declared.
        if (bird.block_count != declared)
            display.message(ERR, "BIRD file %s is not sound: %u blocks read where it declares %u",
                            path.c_str(), bird.block_count, declared);
        else
            display.message(ERR, "BIRD file %s is not sound: its blocks do not fill its body",
                            path.c_str());
        return 1;
    }
    bird.FindSerialNumberOffsets();
    bird.has_serial_offsets = !bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty();

    const std::vector<BirdBlock> info = bird.FindBlocks(BirdFile::BLOCK_INFO);
    // Looks at the first information block, the same one the BirdFile getters use, so the build,
    // version and serial number read below come from a block of sufficient length.
    if (info.empty() || info.front().length < BirdFile::kInfoBytes)
        return sRefuse(display, path, "it has no build information");
    if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty() &&
        bird.FindBlocks(BirdFile::BLOCK_LOADER).empty())
        return sRefuse(display, path, "it holds no loader or firmware image");

    display.message(INFO, "Build:         %u", bird.GetBuild());
    display.message(INFO, "Version:       %s", bird.GetVersion().c_str());
    display.message(INFO, "Model:         %s", sInfoText(info.front(), 48, 16).c_str());
    if (bird.has_serial_offsets) {
        // Both addresses are also zero when the offsets block is too short to be read. One
        // non-zero address is enough to pass.
        if (bird.serial_offset == 0 && bird.descriptor_offset == 0)
            return sRefuse(display, path, "a generic image that names no serial number address");
        display.message(INFO, "Serial number: generic (serial at %08X, descriptor at %08X)",
                        bird.serial_offset, bird.descriptor_offset);
    } else {
        display.message(INFO, "Serial number: %08X", bird.GetSerialNumber());
    }
    display.message(INFO, "BIRD file is sound");
    return 0;
}
