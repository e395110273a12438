/*
 * Decides whether a BIRD file is sound and shows what it holds. CheckBirdFile works from the
 * outside in: header, inflated body, blocks, build information, images, signature, serial number
 * addressing. The first failed check shows one error and returns 1; a file that passes them all is
 * reported as a BirdEvent and gives 0. BirdFileProblem runs the same checks on a silent display to
 * get that error as text.
 */
#include "BirdCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "BirdSignature.h"
#include "BuildDigest.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// The names serve both the listing and the events. The listing pads them to 14, the length of the
// longest, "serial offsets".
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
        case BirdSignature::kBlockType:
            return "signature";
        default:
            return "unknown";
    }
}

// Loader and firmware blocks are written to an address; their length
// counts the four bytes that name it.
bool sPlaced(uint8_t type) {
    return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE;
}

// Info text field without its trailing blanks.
std::string sInfoText(const BirdBlock& info, size_t offset, size_t width) {
    // Reads offset + width bytes without a check, so the caller must know that the block is long
    // enough. Blanks and zero bytes go from the end only: "TS-Switch2" padded to 16 comes back
    // with its 10 characters.
    std::string text(reinterpret_cast<const char*>(info.data) + offset, width);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

void sShowBlocks(UpdaterDisplayInterface& display, const BirdFile& bird) {
    display.message(INFO, "%u blocks:", bird.block_count);
    for (const BirdBlock& b : bird.blocks) {
        // Offset of the block's descriptor byte in the inflated body.
        const long offset = static_cast<long>(b.data - bird.buffer.get()) - 5;
        // The four address bytes are taken off the count: a firmware block of length 1028 is
        // listed as 1024 bytes.
        if (sPlaced(b.type))
            display.message(INFO, "  at %08lX  type %u %-14s flags %u  %u bytes to address %08X",
                            offset, b.type, sTypeName(b.type), b.flags, b.length - 4, b.address);
        else
            display.message(INFO, "  at %08lX  type %u %-14s flags %u  %u bytes", offset, b.type,
                            sTypeName(b.type), b.flags, b.length);
    }
}

std::vector<BirdBlockEvent> sBlockEvents(const BirdFile& bird) {
    std::vector<BirdBlockEvent> events;
    for (const BirdBlock& b : bird.blocks) {
        BirdBlockEvent e;
        e.type = sTypeName(b.type);
        e.placed = sPlaced(b.type);
        e.address = e.placed ? b.address : 0;
        e.bytes = e.placed ? b.length - 4 : b.length;
        events.push_back(e);
    }
    return events;
}
// Keeps the first error and drops everything else.
class FirstError : public UpdaterDisplayInterface {
   public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override {
        if (first.empty()) first = text;
    }
    std::string first;
};

int sRefuse(UpdaterDisplayInterface& display, const std::string& path, const char* reason) {
    display.message(ERR, "BIRD file %s is not sound: %s", path.c_str(), reason);
    return 1;
}

}  // namespace

int CheckBirdFile(UpdaterDisplayInterface& display, const std::string& path,
                  const TrustedKeys& keys) {
    // A directory opens as a stream but fails its first read with an
    // exception; say what it is instead.
    struct stat st;
    // A failed stat is not reported here: for a missing file the open below fails too, and its
    // errno gives the reason.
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
    // Shown for any file, sound or not: it is what `sha256sum` and the
    // store's digest files say about the same bytes.
    display.message(INFO, "SHA-256:       %s",
                    BuildDigest::OfBytes(bytes.data(), bytes.size()).c_str());
    // The size is tested first, so that the bytes compared after it exist; an empty or 5-byte file
    // is refused here.
    if (bytes.size() < 6 || memcmp(bytes.data(), BirdFile::BIRD_FILE_SIGNATURE, 4) != 0 ||
        bytes[4] == 0 || bytes[5] == 0)
        return sRefuse(display, path, "no BIRD signature and format version at its start");

    BirdFile bird;
    bird.path = path;
    if (!bird.LoadFromMemory(bytes.data(), bytes.size())) {
        if (bird.over_bound) return sRefuse(display, path, "its body inflates to more than 64 MiB");
        return sRefuse(display, path, "its body does not inflate (damaged or truncated)");
    }

    display.message(INFO, "BIRD file %s, format %04X, %u bytes inflated", path.c_str(),
                    bird.version, bird.buffer_size);
    // The body opens with its block count. A body shorter than four bytes counts as declaring 0,
    // which avoids reading past its end.
    const uint32_t declared = bird.buffer_size >= 4 ? BirdFile::GetInt(bird.buffer.get()) : 0;
    // LoadFromMemory keeps what a faulty scan found; scanning again tells
    // whether the blocks account for the whole body.
    const bool complete = bird.ScanBlocks(bird.buffer.get(), bird.buffer_size);
    sShowBlocks(display, bird);
    if (!complete) {
        // Three blocks read where four are declared gives the first message; the second is for a
        // scan that failed although the counts agree.
        if (bird.block_count != declared)
            display.message(ERR, "BIRD file %s is not sound: %u blocks read where it declares %u",
                            path.c_str(), bird.block_count, declared);
        else
            display.message(ERR, "BIRD file %s is not sound: its blocks do not fill its body",
                            path.c_str());
        return 1;
    }
    bird.FindSerialNumberOffsets();
    // Set by the presence of the block, whatever addresses it holds; the test for two zero
    // addresses below depends on that.
    bird.has_serial_offsets = !bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty();

    const std::vector<BirdBlock> info = bird.FindBlocks(BirdFile::BLOCK_INFO);
    if (info.empty() || info.front().length < BirdFile::kInfoBytes)
        return sRefuse(display, path, "it has no build information");
    if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty() &&
        bird.FindBlocks(BirdFile::BLOCK_LOADER).empty())
        return sRefuse(display, path, "it holds no loader or firmware image");

    // Checked over the file as read, before anything could patch it.
    const BirdSignature::Verdict signature = BirdSignature::Check(bird, keys);
    // A mismatch is the one signature state that refuses the file. Any other goes into the event
    // as it is, so a return of 0 does not say that a trusted key signed the file.
    if (signature.state == BirdSignature::State::Mismatch)
        return sRefuse(display, path,
                       ("its signature " + BirdSignature::Describe(signature) +
                        (signature.key_id.empty() ? "" : ", key " + signature.key_id))
                           .c_str());

    BirdEvent result;
    result.file = path;
    result.signature = BirdSignature::Describe(signature);
    result.signature_state = BirdSignature::StateName(signature.state);
    result.key_id = signature.key_id;
    result.build = bird.GetBuild();
    result.version = bird.GetVersion();
    result.model = sInfoText(info.front(), 48, 16);
    result.blocks = sBlockEvents(bird);
    if (bird.has_serial_offsets) {
        // One address other than 0 is enough; the file is refused only when both are 0.
        if (bird.serial_offset == 0 && bird.descriptor_offset == 0)
            return sRefuse(display, path, "a generic image that names no serial number address");
        result.generic = true;
        result.serial_offset = bird.serial_offset;
        result.descriptor_offset = bird.descriptor_offset;
    } else {
        result.serial = bird.GetSerialNumber();
    }
    display.bird(result);
    display.message(INFO, "BIRD file is sound");
    return 0;
}

std::string BirdFileProblem(const std::string& path) {
    FirstError display;
    try {
        // The return value can be ignored: CheckBirdFile shows an error on each path that returns
        // 1, and `first` then holds it.
        CheckBirdFile(display, path);
    } catch (const std::exception& e) {
        // An error shown before the exception is kept. Otherwise the exception's text fills in, so
        // a throw cannot pass for a sound file by leaving the result empty.
        if (display.first.empty())
            display.first = "Cannot read BIRD file " + path + ": " + e.what();
    }
    return display.first;
}
