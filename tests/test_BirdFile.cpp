/*
 * Builds bird files with BirdWriter, some damaged on purpose through FileFaults, and checks what
 * BirdFile makes of them. A test either saves the bytes to a temporary directory and loads them by
 * path, or hands them straight to LoadFromMemory. It then looks at the parsed blocks, the answers
 * to queries, the bytes patched in place and the trace text. Where the trace matters, a LogCapture
 * has to exist before the call that logs. Block records point into the buffer the BirdFile holds,
 * so the file must outlive the records read from it, unless its buffer is moved on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "log_capture.h"
#include "tests_support.h"

using namespace birdwriter;
using testing_support::TempDir;

namespace {

// Returns the full path, so a caller can load the file and also look for the same path in the
// trace. Loops reuse one name, each round replacing the file of the round before.
std::string save(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// The result of LoadFromMemory is dropped on purpose: callers judge a load by buffer_size, blocks,
// over_bound and blocks_intact. The path is only a label, which DumpBlocks prints in its heading.
BirdFile loadBytes(const Bytes& file) {
    BirdFile bird;
    bird.path = "memory";
    bird.LoadFromMemory(file.data(), file.size());
    return bird;
}

// Loader and firmware bodies start with a four-byte address, which is skipped here. The block must
// therefore hold at least four bytes; a body of 304 bytes gives a payload of 300.
Bytes payloadOf(const BirdBlock& b) {
    return Bytes(b.data + 4, b.data + b.length);
}

// The sound file that many tests start from: five blocks of types 0, 1, 1, 4 and 5 in that order.
// Tests rely on the order, the flags 3 and 5, the version text and the serial number, so a change
// here changes their expected values too.
BirdWriter standard() {
    BirdWriter w;
    w.AddLoader(0x10000000, PatternImage(40, 1), 3);
    w.AddFirmware(0x0, PatternImage(300, 2), 5);
    w.AddFirmware(0x4000, PatternImage(100, 3));
    w.AddInfo({1234, "2.12.2", 0x12AB, "USBHub3p"});
    w.AddLoaderEntry(0x20000800);
    return w;
}

}  // namespace

TEST(BirdFile, LoadsEveryBlockOfAWrittenFile) {
    TempDir dir;
    const BirdWriter w = standard();
    const std::string path = save(dir, "1234.bird", w.File());
    LogCapture log(DEBUG_BirdFile);

    BirdFile bird(path.c_str());

    EXPECT_EQ(bird.path, path);
    EXPECT_EQ(bird.signature, 0x62697264u);  // "bird"
    EXPECT_EQ(bird.version, 0x0101u);
    ASSERT_EQ(bird.block_count, 5u);
    ASSERT_EQ(bird.blocks.size(), 5u);
    // The loader entry block (type 5) reports address 0 although it was written with 0x20000800:
    // in this table only types 0 and 1 have an address of their own.
    const uint8_t types[] = {0, 1, 1, 4, 5};
    const uint8_t flags[] = {3, 5, 0, 0, 0};
    const uint32_t addresses[] = {0x10000000, 0, 0x4000, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bird.blocks[i].type, types[i]);
        EXPECT_EQ(bird.blocks[i].flags, flags[i]);
        EXPECT_EQ(bird.blocks[i].address, addresses[i]);
        // The length counts the whole body, including the address in front of the image.
        EXPECT_EQ(bird.blocks[i].length, w.blocks()[i].body.size());
        EXPECT_EQ(0, memcmp(bird.blocks[i].data, w.blocks()[i].body.data(), bird.blocks[i].length));
        // Records point into the one inflated buffer: no copies.
        EXPECT_GE(bird.blocks[i].data, bird.buffer.get());
        EXPECT_LE(bird.blocks[i].data + bird.blocks[i].length,
                  bird.buffer.get() + bird.buffer_size);
    }
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 2u);
    EXPECT_EQ(payloadOf(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[1]), PatternImage(100, 3));
    EXPECT_TRUE(bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty());
    EXPECT_FALSE(bird.has_serial_offsets);
    // The file checksum is the last word of the inflated body, so it is read from the final four
    // bytes the writer produced.
    EXPECT_EQ(bird.file_checksum, BirdFile::GetInt(&w.Body()[w.Body().size() - 4]));
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "2.12.2");
    EXPECT_EQ(bird.GetSerialNumber(), 0x12ABu);
    // 4779 is 0x12AB in decimal, the serial number standard() writes.
    EXPECT_TRUE(bird.ValidateSerialNumber(4779));
    EXPECT_FALSE(bird.ValidateSerialNumber(4778));

    const std::string trace = log.text();
    EXPECT_NE(trace.find("BIRDFILE: Loading File [" + path + "]\n"), std::string::npos);
    EXPECT_NE(trace.find("BIRDFILE:\t\t File reports 5 blocks\n"), std::string::npos);
    // The row shows type 01, flags 05 and length 304, which is the 300-byte image plus its four
    // address bytes.
    EXPECT_NE(trace.find("BIRDFILE:\t\t 01   05   304\n"), std::string::npos);
    // The version is traced as its raw 16-character field, padded with blanks, while GetVersion
    // returns it trimmed.
    EXPECT_NE(trace.find("BIRDFILE:\t\t \t[2.12.2          ]\n"), std::string::npos);
    // Both scan complaints contain this word, so its absence shows that the scan ended without
    // one.
    EXPECT_EQ(trace.find("mismatch"), std::string::npos);
}

TEST(BirdFile, HeaderCheckAndLoadDisagreeOnlyWhereTheyShould) {
    // Load never looks at signature or version; VerifyFile needs "bird" and
    // two non-zero version bytes.
    struct Case {
        const char* name;
        std::string signature;
        uint8_t hi, lo;
        bool verifies;
    } cases[] = {
        {"current", "bird", 1, 1, true},     {"minor zero", "bird", 1, 0, false},
        {"major zero", "bird", 0, 1, false}, {"other version", "bird", 2, 7, true},
        {"upper case", "BIRD", 1, 1, false}, {"foreign", "PK\x03\x04", 1, 1, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileFaults f;
        f.signature = c.signature;
        f.versionHigh = c.hi;
        f.versionLow = c.lo;
        const std::string path = save(dir, "f.bird", standard().File(f));
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies);
        // Setting the path on an empty object and calling Load gives a result to check, where the
        // constructor would throw on failure.
        BirdFile bird;
        bird.path = path;
        EXPECT_TRUE(bird.Load());
        // The high byte comes first: version bytes 2 and 7 must read as 0x0207.
        EXPECT_EQ(bird.version, static_cast<uint32_t>(c.hi << 8 | c.lo));
        EXPECT_EQ(bird.GetVersion(), "2.12.2");
    }
}

// VerifyFile and loading part ways here: the first six bytes, four of signature and two of
// version, are enough for VerifyFile, while loading also needs a complete zlib stream. Empty input
// and a five-byte file fail both.
TEST(BirdFile, FilesWithoutALoadableBodyFail) {
    TempDir dir;
    const Bytes good = standard().File();
    struct Case {
        const char* name;
        Bytes bytes;
        bool verifies;
        const char* logged;
    } cases[] = {
        {"empty", {}, false, "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), false,
         "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"header only", Bytes(good.begin(), good.begin() + 6), true,
         "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"cut zlib stream", Bytes(good.begin(), good.end() - 10), true,
         "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"not zlib", standard().File([] {
             FileFaults f;
             f.rawBody = true;
             return f;
         }()),
         true, "BIRDFILE: Error (-3) decompressing bird file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = save(dir, "bad.bird", c.bytes);
        // Called before the capture starts, so whatever it logs cannot be mistaken for output of
        // the load.
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies);
        LogCapture log(DEBUG_BirdFile);
        try {
            BirdFile bird(path.c_str());
            // Reached only if the constructor returns; without it a load that wrongly succeeded
            // would pass unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }

    // A missing file is reported by two different messages, one from the constructor and one from
    // VerifyFile, so both calls run under the same capture.
    LogCapture log(DEBUG_BirdFile);
    const std::string missing = dir.file("missing.bird");
    EXPECT_THROW(BirdFile{missing.c_str()}, std::runtime_error);
    EXPECT_TRUE(log.contains("BIRDFILE: BIRD file not found [" + missing + "]\n"));
    EXPECT_FALSE(BirdFile::VerifyFile(missing.c_str()));
    EXPECT_TRUE(log.contains("BIRDFILE: Error - cannot open bird file: '" + missing + "'\n"));
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

TEST(BirdFile, SoundBodiesInflateUpToTheBoundOnTheirInflatedSize) {
    // Long runs of 0xFF compress far better than 8:1 and are sound.
    BirdWriter dense;
    dense.AddFirmware(0, FilledImage(256 * 1024, 0xFF));
    // Proves that the input really is denser than 8:1, or the test would show nothing. The 6 taken
    // off is the uncompressed file header.
    ASSERT_GT(dense.Body().size(), 8 * (dense.File().size() - 6));
    BirdFile ok = loadBytes(dense.File());
    ASSERT_EQ(ok.blocks.size(), 1u);
    EXPECT_EQ(payloadOf(ok.blocks[0]), FilledImage(256 * 1024, 0xFF));
    EXPECT_FALSE(ok.over_bound);

    // One byte past the bound is refused, and said to be.
    BirdWriter huge;
    // The image alone is as large as the bound, so the address and block framing around it push
    // the body over.
    huge.AddFirmware(0, FilledImage(BirdFile::kMaxInflated, 0xFF));
    ASSERT_GT(huge.Body().size(), BirdFile::kMaxInflated);
    LogCapture log(DEBUG_BirdFile);
    BirdFile refused = loadBytes(huge.File());
    // A refused body leaves no buffer and no blocks behind; over_bound is what tells this refusal
    // from a load that simply went well or never ran.
    EXPECT_EQ(refused.buffer_size, 0u);
    EXPECT_TRUE(refused.blocks.empty());
    EXPECT_TRUE(refused.over_bound);
    EXPECT_TRUE(log.contains(
        "BIRDFILE: Error (-5) decompressing bird file: past the bound on its inflated size.\n"));
}

// Damage found after inflating does not fail the load. The scan keeps the blocks it could read
// whole, lowers block_count to that number, logs what did not add up and leaves blocks_intact
// false. Each case names the blocks kept and the lines that must appear; further lines are
// allowed.
TEST(BirdFile, ScanMismatchesAreLoggedAndTheBlocksBeforeThemStayUsable) {
    struct Case {
        const char* name;
        BirdWriter writer;
        FileFaults faults;
        size_t blocks;          // blocks kept
        uint32_t firstAddress;  // of the first kept block
        std::vector<std::string> logged;
    };
    // Makes a FileFaults with a single change inside an expression, so that each table row can
    // state its own damage.
    auto withFaults = [](auto edit) {
        FileFaults f;
        edit(f);
        return f;
    };
    BirdWriter lying = standard();
    // Eight bytes that claim to be 0xFFFFFFFF long. Adding such a length to a 32-bit position
    // would wrap round to a small number, so the scan has to compare it with the bytes left.
    lying.AddBlock({1, 0, PatternImage(8, 1), 0xFFFFFFFFu});
    BirdWriter shortFirmware;
    shortFirmware.AddFirmware(0x100, PatternImage(16, 1));
    // Two bytes cannot hold the four-byte address, so this block is skipped. The loader after it
    // must still be found, which gives 2 blocks kept out of 3 declared.
    shortFirmware.AddBlock({1, 0, {0xAA, 0xBB}, std::nullopt});
    shortFirmware.AddLoader(0x200, PatternImage(16, 2));
    std::vector<Case> cases = {
        {"declared 3, holds 2",
         BirdWriter().AddFirmware(0x100, PatternImage(16, 1)).AddInfo({1, "1.0.0", 1, "M"}),
         withFaults([](FileFaults& f) { f.declaredBlocks = 3; }),
         2,
         0x100,
         {"BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"}},
        {"leftover bytes",
         standard(),
         withFaults([](FileFaults& f) { f.leftover = Bytes(3, 0); }),
         5,
         0x10000000,
         {"BIRDFILE: Block parsing mismatch in data size. (3 bytes remaining)\n"}},
        {"body cut inside the last block",
         standard(),
         withFaults([](FileFaults& f) { f.truncateBody = 6; }),
         4,
         0x10000000,
         {"BIRDFILE: Block parsing mismatch in data size.",
          "BIRDFILE: Block parsing mismatch in number of blocks. (4 != 5)\n"}},
        {"no checksum word",
         standard(),
         withFaults([](FileFaults& f) { f.omitChecksum = true; }),
         4,
         0x10000000,
         {"BIRDFILE: Block parsing mismatch in number of blocks. (4 != 5)\n"}},
        {"length past the end",
         lying,
         FileFaults{},
         5,
         0x10000000,
         {"BIRDFILE: Block parsing mismatch in data size.",
          "BIRDFILE: Block parsing mismatch in number of blocks. (5 != 6)\n"}},
        {"firmware block without address",
         shortFirmware,
         FileFaults{},
         2,
         0x100,
         {"BIRDFILE: Block of type 01 too short (2 bytes), skipped\n",
          "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"}},
        {"body of two bytes",
         BirdWriter(),
         withFaults([](FileFaults& f) { f.truncateBody = 6; }),
         0,
         0,
         {"BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DEBUG_BirdFile);
        BirdFile bird = loadBytes(c.writer.File(c.faults));
        // Separates these cases from a failed inflate, which leaves buffer_size at 0.
        ASSERT_GT(bird.buffer_size, 0u) << "the load itself must succeed";
        EXPECT_FALSE(bird.blocks_intact) << "a damaged file is never written to a device";
        EXPECT_EQ(bird.block_count, c.blocks);
        ASSERT_EQ(bird.blocks.size(), c.blocks);
        // The last case keeps no block, so there is no first element to look at.
        if (c.blocks) {
            EXPECT_EQ(bird.blocks[0].address, c.firstAddress);
        }
        for (const BirdBlock& b : bird.blocks) {
            // Kept blocks must lie wholly inside the buffer, since users read length bytes from
            // data without further checks, as payloadOf does.
            EXPECT_LE(b.data + b.length, bird.buffer.get() + bird.buffer_size);
            if (b.type <= 1) {
                // Types 0 and 1 must have room for their address; code that takes length minus 4
                // would otherwise wrap below zero.
                EXPECT_GE(b.length, 4u);
            }
        }
        for (const std::string& line : c.logged) EXPECT_TRUE(log.contains(line)) << log.text();
    }
}

// The mark has to follow the latest load, not the best one: a single spare byte in a second body
// clears it on the same object. An object that has loaded nothing does not have it either.
TEST(BirdFile, OnlyAWholeScanMarksTheBlocksIntact) {
    EXPECT_TRUE(loadBytes(standard().File()).blocks_intact);
    // A later load of a damaged body takes the mark back.
    BirdFile bird = loadBytes(standard().File());
    FileFaults leftover;
    leftover.leftover = Bytes(1, 0);
    const Bytes damaged = standard().File(leftover);
    bird.LoadFromMemory(damaged.data(), damaged.size());
    EXPECT_FALSE(bird.blocks_intact);
    EXPECT_FALSE(BirdFile().blocks_intact);
}

// The constructor throws when there is no usable body, but not when the scan finds a mismatch. A
// caller that needs a whole file must therefore look at blocks_intact as well.
TEST(BirdFile, DeclaredCountMismatchStillLoadsThroughTheConstructor) {
    TempDir dir;
    FileFaults f;
    f.declaredBlocks = 3;
    BirdWriter w;
    w.AddFirmware(0, PatternImage(16, 1)).AddInfo({7, "1.2.3", 0, "X"});
    const std::string path = save(dir, "m.bird", w.File(f));
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.GetVersion(), "1.2.3");
    EXPECT_TRUE(log.contains("(2 != 3)"));
}

namespace {

// One placement of the serial number. Positions are signed 64-bit so that they can be negative,
// such as -1 for one byte below the block, and still leave INT64_MIN free to mean none.
struct SerialCase {
    const char* name;
    int64_t serialAt;      // relative to the block address; INT64_MIN = no serial offset
    int64_t descriptorAt;  // relative to the block address; INT64_MIN = none
    bool result;
    int64_t wordAt;  // payload offset where the word must land, -1 none
    int64_t textAt;  // payload offset of the descriptor text, -1 none
};

}  // namespace

// Checks both edges of the payload. With 64 bytes, a four-byte word fits at offset 60 but not at
// 61, and the 16-byte descriptor text fits at 48 but not at 49. A patch that does not fit must
// leave the payload unchanged, not write part of it.
TEST(BirdFile, SerialNumberIsPatchedOnlyWhollyInsideAFirmwarePayload) {
    const uint32_t base = 0x8000;
    const size_t size = 64;
    const int64_t none = INT64_MIN;
    const SerialCase cases[] = {
        {"word at the block address", 0, none, true, 0, -1},
        {"word ending at the payload end", size - 4, none, true, size - 4, -1},
        {"word just below the block", -1, none, false, -1, -1},
        {"word straddling the end", size - 3, none, false, -1, -1},
        {"word past the end", size, none, false, -1, -1},
        {"text at the start", none, 0, true, -1, 0},
        {"text ending at the payload end", none, size - 16, true, -1, size - 16},
        {"text straddling the end", none, size - 15, false, -1, -1},
        {"both", 8, 20, true, 8, 20},
    };
    const Bytes image = PatternImage(size, 77);
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        BirdWriter w;
        w.AddFirmware(base, image);
        w.AddLoader(base, image);  // same addresses, never patched
        // Zero in the offsets block stands for no offset, which works here because the block
        // starts at 0x8000. A word at offset 60 is written as address 0x803C.
        w.AddSerialOffsets(
            c.serialAt == none ? 0 : static_cast<uint32_t>(base + c.serialAt),
            c.descriptorAt == none ? 0 : static_cast<uint32_t>(base + c.descriptorAt));
        LogCapture log(DEBUG_BirdFile);
        BirdFile bird = loadBytes(w.File());
        ASSERT_TRUE(bird.has_serial_offsets);
        EXPECT_EQ(bird.ReplaceSerialNumber(0x1A2B3C4D), c.result);

        // Starts from the unpatched image and applies only the expected change, so the comparison
        // also catches a stray write elsewhere in the payload.
        Bytes expected = image;
        if (c.wordAt >= 0) {
            // The word is stored with its low byte first.
            const uint8_t le[] = {0x4D, 0x3C, 0x2B, 0x1A};
            memcpy(&expected[c.wordAt], le, 4);
            char old[64];
            snprintf(old, sizeof(old), "from %08X ==> 1A2B3C4D",
                     image[c.wordAt] | image[c.wordAt + 1] << 8 | image[c.wordAt + 2] << 16 |
                         static_cast<uint32_t>(image[c.wordAt + 3]) << 24);
            EXPECT_TRUE(log.contains(old)) << log.text();
        }
        // The eight hex digits go into every second byte and the bytes between keep their old
        // values. For text at 20 the digits land at 20, 22 and so on up to 34.
        if (c.textAt >= 0)
            for (size_t i = 0; i < 8; ++i) expected[c.textAt + 2 * i] = "1A2B3C4D"[i];
        EXPECT_EQ(payloadOf(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), expected);
        EXPECT_EQ(payloadOf(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0]), image);
    }
}

TEST(BirdFile, SerialPatchFindsTheRightBlockAndNeverWrapsAddresses) {
    // Two firmware blocks: the word lands in the second one only. A block
    // at the top of the address space must not match a small offset.
    BirdWriter w;
    // This block starts 8 bytes below the top of the 32-bit range and holds 16, so an end computed
    // in 32 bits would come out as 8.
    w.AddFirmware(0xFFFFFFF8u, PatternImage(16, 1));
    w.AddFirmware(0x1000, PatternImage(16, 2));
    w.AddSerialOffsets(0x1004, 0);
    BirdFile bird = loadBytes(w.File());
    ASSERT_TRUE(bird.ReplaceSerialNumber(0xCAFEF00D));
    EXPECT_EQ(payloadOf(bird.blocks[0]), PatternImage(16, 1));
    Bytes second = PatternImage(16, 2);
    // Address 0x1004 less the block address 0x1000 gives payload offset 4.
    PutSerialWord(second, 4, 0xCAFEF00D);
    EXPECT_EQ(payloadOf(bird.blocks[1]), second);

    BirdWriter high;
    high.AddFirmware(0xFFFFFFF8u, PatternImage(16, 1));
    // Subtracting the block address from 2 in 32 bits gives 10, which would look like a place
    // inside the 16 bytes. The descriptor at 0xFFFFFFFC starts at offset 4 and needs 16 bytes, so
    // it does not fit either.
    high.AddSerialOffsets(0x00000002, 0xFFFFFFFCu);  // 2 is "above" only when wrapped
    BirdFile top = loadBytes(high.File());
    EXPECT_FALSE(top.ReplaceSerialNumber(1));
    EXPECT_EQ(payloadOf(top.blocks[0]), PatternImage(16, 1));

    // An offsets block too short to hold both words is not consulted.
    BirdWriter shortOffsets;
    shortOffsets.AddFirmware(0, PatternImage(16, 1));
    // Type 2 is the serial offsets block; this one has four bytes where two words need eight.
    shortOffsets.AddBlock({2, 0, {0, 0, 0, 4}, std::nullopt});
    BirdFile s = loadBytes(shortOffsets.File());
    // The flag tells only that such a block is present. The offsets stay 0, so the patch finds
    // nothing to do and returns false.
    EXPECT_TRUE(s.has_serial_offsets);
    EXPECT_EQ(s.serial_offset, 0u);
    EXPECT_FALSE(s.ReplaceSerialNumber(1));
}

TEST(BirdFile, DescramblingRestartsAtEveryFirmwareBlock) {
    // Worked by hand: key byte 0 = 0x01, key byte 1 = 0x02.
    // stored[0] = 0x10 ^ 0x01 ^ 0 = 0x11, stored[1] = 0x20 ^ 0x02 ^ 0x10 = 0x32.
    const uint32_t key[4] = {0x01020304, 0, 0, 0};
    BirdWriter byHand;
    byHand.AddFirmware(0, {0x11, 0x32});
    // The same stored bytes as in the first block must decode to the same text. If key position
    // and previous byte carried over, the first byte would be 0x11 ^ 0x03 ^ 0x20 = 0x32 instead of
    // 0x10.
    byHand.AddFirmware(0x40, {0x11, 0x32});
    byHand.AddLoader(0x80, {0x11, 0x32});
    BirdFile a = loadBytes(byHand.File());
    EXPECT_TRUE(a.DecodeFirmwareBlocks(key));
    EXPECT_EQ(payloadOf(a.blocks[0]), (Bytes{0x10, 0x20}));
    EXPECT_EQ(payloadOf(a.blocks[1]), (Bytes{0x10, 0x20}));
    EXPECT_EQ(payloadOf(a.blocks[2]), (Bytes{0x11, 0x32}));  // loader blocks stay as stored
    EXPECT_EQ(a.blocks[1].address, 0x40u);

    const Key k = {0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0x0F1E2D3C};
    // Both images are longer than the 16-byte key, and 37 is not a multiple of it.
    const Bytes first = PatternImage(1000, 5), second = PatternImage(37, 6);
    BirdWriter w;
    w.AddScrambledFirmware(0x0, first, k).AddScrambledFirmware(0x2000, second, k);
    BirdFile b = loadBytes(w.File());
    // Makes sure the writer did scramble the image; otherwise a decoder that did nothing would
    // pass.
    ASSERT_NE(payloadOf(b.blocks[0]), first);
    b.DecodeFirmwareBlocks(k.data());
    EXPECT_EQ(payloadOf(b.blocks[0]), first);
    EXPECT_EQ(payloadOf(b.blocks[1]), second);
    // The address in front of the payload is not scrambled and must come through decoding
    // unchanged.
    EXPECT_EQ(BirdFile::GetInt(b.blocks[1].data), 0x2000u);
}

// A block is patched only if it is firmware at address 0 with at least 32 bytes, room for eight
// words. The call returns true when one block qualifies, even though the other two are passed
// over.
TEST(BirdFile, VectorChecksumMakesTheTableSumToZero) {
    BirdWriter w;
    w.AddFirmware(0, PatternImage(64, 1));      // patched
    w.AddFirmware(0x100, PatternImage(64, 2));  // not at address 0
    w.AddFirmware(0, PatternImage(31, 3));      // too short for eight words
    BirdFile bird = loadBytes(w.File());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    const uint8_t* p = bird.blocks[0].data + 4;
    uint32_t sum = 0;
    // Adds words modulo 2 to the power 32, leaving word 5 out of the sum.
    for (int i = 0; i < 8; ++i)
        if (i != 5) sum += ReadSerialWord(p, 32, 4 * i);
    EXPECT_EQ(sum, 0u);
    Bytes rest = PatternImage(64, 1);
    // Nothing past the eight words may change.
    EXPECT_TRUE(std::equal(rest.begin() + 32, rest.end(), p + 32));
    EXPECT_EQ(payloadOf(bird.blocks[1]), PatternImage(64, 2));
    EXPECT_EQ(payloadOf(bird.blocks[2]), PatternImage(31, 3));
    EXPECT_TRUE(log.contains("BIRDFILE: updating vector checksum from "));
}

TEST(BirdFile, ValidateDataSearchesFirmwareBodiesOnly) {
    BirdWriter w;
    w.AddFirmware(0x01020304, {0xAA, 0xBB, 0xCC});
    w.AddLoader(0, {0x55, 0x66, 0x77, 0x88});
    BirdFile bird = loadBytes(w.File());
    // The search covers the whole body, address included. The body is 01 02 03 04 AA BB CC, so 03
    // 04 AA is found at index 2, across the border between address and payload.
    const uint8_t address[] = {0x03, 0x04, 0xAA};
    const uint8_t tail[] = {0xBB, 0xCC};
    // CC is the last byte of the body, so a match would have to read beyond the block.
    const uint8_t pastEnd[] = {0xCC, 0x00};
    const uint8_t inLoader[] = {0x66, 0x77};
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(bird.ValidateData(address, sizeof(address)));
    EXPECT_TRUE(log.contains("Found data at 2\n"));
    EXPECT_TRUE(bird.ValidateData(tail, sizeof(tail)));
    EXPECT_FALSE(bird.ValidateData(pastEnd, sizeof(pastEnd)));
    EXPECT_FALSE(bird.ValidateData(inLoader, sizeof(inLoader)));
    // An empty or null pattern counts as not found, although an empty one could be said to match
    // anywhere.
    EXPECT_FALSE(bird.ValidateData(tail, 0));
    EXPECT_FALSE(bird.ValidateData(nullptr, 2));
}

TEST(BirdFile, BuildInformationQueries) {
    struct Case {
        const char* name;
        Bytes info;  // BLOCK_INFO body
        uint32_t build;
        std::string version;
        uint32_t serial;
    };
    // Lays out the 64-byte body by hand: build, version, serial number and model, each 16
    // characters and padded with blanks. The texts are copied without a terminator and must not be
    // longer than 16, or they run into the next field or past the end.
    auto body = [](const char* b, const char* v, const char* s, const char* m) {
        Bytes out(64, ' ');
        memcpy(&out[0], b, strlen(b));
        memcpy(&out[16], v, strlen(v));
        memcpy(&out[32], s, strlen(s));
        memcpy(&out[48], m, strlen(m));
        return out;
    };
    // With no blank to end a field, only its first 15 characters count for build and version:
    // 0000000000012345 reads as 1234, and the version loses its final P.
    Bytes full =
        body("0000000000012345", "ABCDEFGHIJKLMNOP", "FFFFFFFFFFFFFFFF", "ZZZZZZZZZZZZZZZZ");
    Bytes nul = body("12", "2.1", "00AB", "M");
    // Index 17 is the second character of the version field, so 2.1 becomes just 2.
    nul[17] = 0;  // embedded NUL ends the version text
    const Case cases[] = {
        {"plain", body("1234", "2.12.2", "000012AB", "USBHub3p"), 1234, "2.12.2", 0x12AB},
        {"text after a blank", body("99", "2.12.2 beta", "1A2B", "M"), 99, "2.12.2", 0x1A2B},
        {"fields without blanks", full, 1234, "ABCDEFGHIJKLMNO", 0xFFFFFFFFu},
        {"digits then junk", body("42x", "1.0", "12G4", "M"), 42, "1.0", 0x12},
        {"embedded NUL", nul, 12, "2", 0xAB},
        {"blank fields", Bytes(64, ' '), 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdWriter w;
        w.AddBlock({4, 0, c.info, std::nullopt});
        // Its values differ from those of the first block in each case, so a query that read the
        // later block would fail.
        w.AddInfo({1, "9.9.9", 9, "later"});  // only the first is consulted
        BirdFile bird = loadBytes(w.File());
        EXPECT_EQ(bird.GetBuild(), c.build);
        EXPECT_EQ(bird.GetVersion(), c.version);
        EXPECT_EQ(bird.GetSerialNumber(), c.serial);
    }
}

TEST(BirdFile, QueriesWithoutUsableBuildInformation) {
    BirdWriter none;
    none.AddFirmware(0, PatternImage(8, 1));
    BirdWriter tooShort;
    // One byte short of the 64 a build information block needs. The good block after it must not
    // be used in its place.
    tooShort.AddBlock({4, 0, Bytes(63, '1'), std::nullopt});
    tooShort.AddInfo({5, "5.0.0", 5, "Later"});
    for (const BirdWriter* w : {&none, &tooShort}) {
        BirdFile bird = loadBytes(w->File());
        EXPECT_EQ(bird.GetBuild(), 0u);
        EXPECT_EQ(bird.GetVersion(), "");
        EXPECT_EQ(bird.GetSerialNumber(), 0u);
        // Without information the serial number reads as 0, and 0 therefore validates. The model
        // check differs: it fails even for an empty name, which would match if the block were
        // there.
        EXPECT_TRUE(bird.ValidateSerialNumber(0));
        EXPECT_FALSE(bird.ValidateModel(""));
    }
    BirdFile empty;
    EXPECT_EQ(empty.GetVersion(), "");
    EXPECT_FALSE(empty.ValidateModel(""));
    EXPECT_FALSE(empty.FindSerialNumberOffsets());
    EXPECT_FALSE(empty.ReplaceSerialNumber(1));
}

// The stored name loses its padding before the comparison, so a given name with a trailing blank
// is longer than it and does not match. Unlike the version, a model that fills all 16 characters
// is used whole.
TEST(BirdFile, ValidateModelIsAPrefixTestOnTheTrimmedName) {
    struct Case {
        const char* stored;
        const char* given;
        bool match;
    } cases[] = {
        {"USBHub3p", "", true},
        {"USBHub3p", "USBHub", true},
        {"USBHub3p", "USBHub3p", true},
        {"USBHub3p", "USBHub3p ", false},
        {"USBHub3p", "USBHub3p+", false},
        {"USBHub3p", "usbhub3p", false},
        {"USBHub3p", "Hub3p", false},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
        {"", "", true},
        {"", "A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.given);
        BirdWriter w;
        w.AddInfo({1, "1.0.0", 1, c.stored});
        BirdFile bird = loadBytes(w.File());
        LogCapture log(DEBUG_BirdFile);
        EXPECT_EQ(bird.ValidateModel(c.given), c.match);
        // The message must appear exactly when the names match, so this also checks that a
        // mismatch does not log it.
        EXPECT_EQ(log.contains(std::string("Model matches model number ([") + c.stored + "] == [" +
                               c.given + "])\n"),
                  c.match);
    }
    BirdWriter w;
    w.AddInfo({1, "1.0.0", 1, "X"});
    EXPECT_FALSE(loadBytes(w.File()).ValidateModel(nullptr));
}

TEST(BirdFile, BlocksStayValidAfterTheFileIsMoved) {
    TempDir dir;
    BirdWriter w = MakeFirmware([] {
        FirmwareRecipe s;
        s.generic = true;
        s.build = 77;
        s.version = "3.1.4";
        return s;
    }());
    const std::string path = save(dir, "g.bird", w.File());
    BirdFile target;
    // These records hold plain pointers and own nothing. They stay valid after loaded is gone only
    // because the move hands over the buffer itself; copying the bytes to a new one would leave
    // them dangling.
    std::vector<BirdBlock> copies;
    {
        BirdFile loaded(path.c_str());
        copies = loaded.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        target = std::move(loaded);
    }
    ASSERT_EQ(target.path, path);
    ASSERT_TRUE(target.has_serial_offsets);
    EXPECT_EQ(target.serial_offset, kGenericSerialOffset);
    EXPECT_EQ(target.descriptor_offset, kGenericDescriptorOffset);
    ASSERT_TRUE(target.ReplaceSerialNumber(0x00001A2B));
    // The copies taken before the move see the patch: same buffer.
    const uint8_t* image = copies[0].data + 4;
    const size_t size = copies[0].length - 4;
    EXPECT_EQ(ReadSerialWord(image, size, kGenericSerialOffset), 0x1A2Bu);
    EXPECT_EQ(ReadSerialDescriptor(image, size, kGenericDescriptorOffset), "00001A2B");
    // The descriptor text fills the even bytes only, so the zero after the first digit must still
    // be there.
    EXPECT_EQ(image[kGenericDescriptorOffset + 1], 0);  // odd bytes untouched
    auto marker = FindMarker(image, size);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->build, 77u);

    BirdFile moved(std::move(target));
    // Move construction must keep the buffer too. The first firmware block is blocks[1] in this
    // recipe, so it is compared with the first copy.
    EXPECT_EQ(moved.blocks[1].data, copies[0].data);
}

TEST(BirdFile, DumpBlocksPrintsRowsOfFiftyWithTheirText) {
    BirdWriter w;
    Bytes payload(56, 'A');  // body of 60 bytes: two rows
    payload[10] = 0x01;      // not printable: a blank in the text column
    w.AddFirmware(0x41424344, payload);
    w.AddLoader(0, {0xEE});
    BirdFile bird = loadBytes(w.File());
    TempDir dir;
    const std::string out = dir.file("dump");
    // Text still waiting in stdout must go out first, or it would land in the dump file.
    fflush(stdout);
    // Keeps the real standard output, because dup2 replaces descriptor 1 itself. The dump must
    // then be flushed before descriptor 1 is put back, or part of it would miss the file.
    const int saved = dup(1);
    FILE* f = fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 1);
    EXPECT_TRUE(bird.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    // The first row is 4 address bytes plus 46 payload bytes, 50 in all, which leaves 10 for the
    // second. Row labels count in decimal, hence 000050. The loader byte EE must not appear, since
    // only firmware was asked for.
    std::string row1 = "41 42 43 44 ";
    for (int i = 0; i < 46; ++i) row1 += i == 10 ? "01 " : "41 ";
    const std::string text1 = "ABCD" + std::string(10, 'A') + " " + std::string(35, 'A');
    const std::string expected = "BIRDFILE: BLOCK DUMP [memory]\n \r\n000000: " + row1 + " " +
                                 text1 + "\r\n000050: 41 41 41 41 41 41 41 41 41 41  " +
                                 std::string(10, 'A') + "\n\n";
    EXPECT_EQ(testing_support::readFile(out), expected);
}
