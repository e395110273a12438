/*
 * Runs arbitrary input through the firmware file reader, signature check, key-value store, base64
 * codec and reply reader, and aborts when a result breaks a rule. Refused input is a normal
 * outcome: the entry points still return 0, and only a contradiction between results or a memory
 * error ends the run. Input is often copied to a heap block of its own size, with one byte
 * allocated for empty input. FuzzBirdFile and FuzzSignature take the same bytes both as a whole
 * file and as a body scanned directly, so the block code is reached even when LoadFromMemory
 * refuses them.
 */
#include "fuzz_entries.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "BirdReplyReader.h"
#include "BirdSignature.h"
#include "KeyValueStore.h"
#include "base64.h"

namespace {

// Unlike assert, this stays active when NDEBUG is defined; abort is what makes the fuzzer record
// the input.
void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz invariant broken: %s\n", what);
        abort();
    }
}

// Expects a file whose blocks are already listed. Results of the calls below are mostly dropped,
// since they only have to run without a memory error; the calls may change the buffer.
void exercise(BirdFile& bird) {
    const uint8_t* begin = bird.buffer.get();
    const uint8_t* end = begin ? begin + bird.buffer_size : nullptr;
    check(bird.blocks.size() == bird.block_count, "block_count");
    for (const BirdBlock& b : bird.blocks) {
        // The length is compared with the room left instead of being added to the pointer, so a
        // huge length can't wrap around. Testing data <= end first keeps the difference from going
        // negative before the cast.
        check(b.data >= begin && b.data <= end && b.length <= static_cast<size_t>(end - b.data),
              "block inside the buffer");
        if (b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE)
            check(b.length >= 4, "placed blocks carry an address");
    }
    bird.FindSerialNumberOffsets();
    bird.ReplaceSerialNumber(0x1A2B3C4D);
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    bird.DecodeFirmwareBlocks(key);
    bird.ReplaceVectorChecksum();
    const uint8_t pattern[] = {0x00, 0x00};
    bird.ValidateData(pattern, sizeof(pattern));
    bird.ValidateModel("");
    bird.ValidateModel("USBHub3p");
    bird.GetSerialNumber();
    bird.GetBuild();
    const std::string version = bird.GetVersion();
    check(version.size() <= 15, "version text");
    for (int t = 0; t < 32; ++t) bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(t));
}

// Made on the first call and reused for the whole process, so successive inputs overwrite the same
// two files. The exit handler unlinks both first because rmdir only removes an empty directory. It
// is registered after dir is constructed, so it runs before dir is destroyed.
std::string scratchDirectory() {
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fzkv.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable storage.
        if (!mkdtemp(&pattern[0])) abort();
        dir = pattern;
        atexit([] {
            unlink((dir + "/in").c_str());
            unlink((dir + "/out").c_str());
            rmdir(dir.c_str());
        });
    }
    return dir;
}

bool isBlank(char c) {
    // isspace is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether Save writes the entry as a line that reads back as the same entry.
bool writable(const std::string& key, const std::string& value) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) return false;
    // Only the key is barred from holding '='; a value may contain it.
    if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
        return false;
    if (!key.empty() && (isBlank(key.front()) || isBlank(key.back()) || key[0] == '#'))
        return false;
    if (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))) return false;
    // Two bytes are counted beyond key and value: key "ab" with value "c" gives 5. An entry with
    // both empty gives 2 and fails the lower bound of 3.
    const size_t line = key.size() + value.size() + 2;
    return line >= 3 && line <= KeyValueStore::kLineBuffer - 1;
}

}  // namespace

int FuzzBirdFile(const uint8_t* data, size_t size) {
    {
        BirdFile whole;
        whole.path = "fuzz";
        if (whole.LoadFromMemory(data, size)) exercise(whole);
    }
    {
        // The input as an inflated body, in a buffer of exactly its size.
        BirdFile body;
        body.buffer.reset(new uint8_t[size ? size : 1]);
        if (size) memcpy(body.buffer.get(), data, size);
        body.buffer_size = static_cast<uint32_t>(size);
        // The scan's result is ignored on purpose of coverage: blocks listed before a scan gives
        // up must still lie inside the buffer.
        body.ScanBlocks(body.buffer.get(), size);
        exercise(body);
        // After the move the block pointers must still fall inside the new owner's buffer, which
        // exercise checks again.
        BirdFile moved(std::move(body));
        exercise(moved);
    }
    return 0;
}

namespace {

// The verdict over a loaded file, and again with the key it names trusted.
void checkSignature(const BirdFile& bird) {
    const TrustedKeys none;
    const BirdSignature::Verdict v = BirdSignature::Check(bird, none);
    check(v.state != BirdSignature::State::Trusted, "nothing is trusted without keys");
    const size_t blocks =
        bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(BirdSignature::kBlockType)).size();
    check((v.state == BirdSignature::State::Unsigned) == (blocks == 0), "unsigned means no block");
    check(v.state != BirdSignature::State::Mismatch || !v.problem.empty(), "a mismatch says why");
    check(!BirdSignature::Describe(v).empty(), "every state is described");
    // With no keys given, Trusted is already ruled out, so Untrusted is the state whose block must
    // be single, parseable and match the reported key id.
    if (v.state != BirdSignature::State::Untrusted) return;
    check(blocks == 1 && bird.blocks_intact, "a verified file has one block and intact blocks");
    const BirdBlock b =
        bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(BirdSignature::kBlockType)).front();
    BirdSignature::Parsed parsed;
    check(BirdSignature::ParseBody(b.data, b.length, parsed), "a verified block parses");
    check(BirdSignature::KeyId(parsed.public_key) == v.key_id, "the id is the key's");
}

}  // namespace

int FuzzSignature(const uint8_t* data, size_t size) {
    {
        // The input as a signature block's body, in a buffer of exactly its size.
        std::unique_ptr<uint8_t[]> body(new uint8_t[size ? size : 1]);
        if (size) memcpy(body.get(), data, size);
        BirdSignature::Parsed parsed;
        bool key_known = false;
        std::string problem;
        const bool ok = BirdSignature::ParseBody(body.get(), size, parsed, &key_known, &problem);
        check(!ok || (size == BirdSignature::kBodyBytes && key_known), "only a whole body parses");
        check(ok == problem.empty(), "a refusal says why");
        // key_known may be set even when parsing fails, so it has its own size rule, apart from
        // ok.
        check(!key_known || size > BirdSignature::kPublicKeyBytes, "a key needs its bytes");
        if (key_known)
            check(BirdSignature::KeyId(parsed.public_key).size() == 2 * BirdSignature::kKeyIdBytes,
                  "key id length");
    }
    {
        BirdFile whole;
        if (whole.LoadFromMemory(data, size)) checkSignature(whole);
    }
    {
        BirdFile body;
        body.buffer.reset(new uint8_t[size ? size : 1]);
        if (size) memcpy(body.buffer.get(), data, size);
        body.buffer_size = static_cast<uint32_t>(size);
        // The scan result is kept here because checkSignature requires blocks_intact for a
        // verified file.
        body.blocks_intact = body.ScanBlocks(body.buffer.get(), size);
        checkSignature(body);
    }
    return 0;
}

int FuzzKeyValue(const uint8_t* data, size_t size) {
    const std::string dir = scratchDirectory();
    const std::string in = dir + "/in", out = dir + "/out";
    FILE* f = fopen(in.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    KeyValueStore store(in.c_str());
    check(!store.Changed(), "a load leaves the store unchanged");
    store.GetString("k", nullptr);
    store.GetInt("LATEST_DOWNLOAD", 0);
    store.GetHex("h", 0);
    store.GetDouble("d", 0);
    store.GetBOOL("b", false);

    // Removes the previous input's output, so a Save that writes nothing can't pass on old
    // entries.
    unlink(out.c_str());
    store.Save(out.c_str());
    KeyValueStore again(out.c_str());
    for (const auto& entry : store.Entries()) {
        if (!writable(entry.first, entry.second)) continue;
        const char* back = again[entry.first.c_str()];
        check(back && entry.second == back, "entry survives a save and a load");
    }
    return 0;
}

int FuzzBase64(const uint8_t* data, size_t size) {
    // Exactly `size` bytes, so a read past the end is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) memcpy(text.get(), data, size);

    size_t decoded_length = 0;
    auto decoded = base64_decode(text.get(), size, &decoded_length);
    if (decoded) {
        size_t padding = 0;
        if (size >= 1 && text[size - 1] == '=') ++padding;
        if (size >= 2 && text[size - 2] == '=') ++padding;
        // Four characters give three bytes, less the padding: 8 characters ending in "==" must
        // give 8 / 4 * 3 - 2 = 4 bytes, followed by a zero byte.
        if (decoded_length != size / 4 * 3 - padding || decoded[decoded_length] != 0) abort();
    }

    size_t encoded_length = 0;
    auto encoded = base64_encode(data, size, &encoded_length);
    size_t round_length = 0;
    auto round = base64_decode(encoded.get(), encoded_length, &round_length);
    // Any bytes must survive encoding, so a null result is a failure here, even for empty input.
    if (!round || round_length != size || (size && memcmp(round.get(), data, size) != 0)) abort();
    return 0;
}

namespace {

struct ReplyRead {
    BirdReplyReader::State state;
    std::string first;
    std::string out;
};

ReplyRead sReadReply(const char* body, size_t size, size_t piece) {
    ReplyRead r{BirdReplyReader::State::Empty, {}, {}};
    BirdReplyReader reader([&r](const uint8_t* bytes, size_t count) {
        r.out.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    });
    // A false from Take ends the feeding early, but Finish is still called to obtain the state.
    bool going = true;
    for (size_t at = 0; at < size && going; at += piece) {
        // Each piece in a buffer of exactly its size.
        const size_t n = piece < size - at ? piece : size - at;
        std::unique_ptr<char[]> chunk(new char[n]);
        memcpy(chunk.get(), body + at, n);
        going = reader.Take(chunk.get(), n);
    }
    r.state = reader.Finish();
    r.first = reader.FirstLine();
    return r;
}

}  // namespace

int FuzzBirdReply(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks pieces of 1 to 7 bytes: 9 gives 1 + 9 % 7 = 3, so a 10-byte body
    // arrives as 3, 3, 3 and 1.
    const size_t piece = 1 + data[0] % 7;
    const char* body = reinterpret_cast<const char*>(data + 1);
    // A piece of size exceeds the body by one byte, so the body arrives in one go.
    const ReplyRead whole = sReadReply(body, size - 1, size);
    const ReplyRead cut = sReadReply(body, size - 1, piece);
    check(whole.state == cut.state, "the same state in pieces");
    check(whole.first == cut.first, "the same first line in pieces");
    check(whole.out == cut.out, "the same bytes in pieces");
    check(whole.first.size() <= BirdReplyReader::kFirstLineBytes, "a bounded first line");
    return 0;
}
