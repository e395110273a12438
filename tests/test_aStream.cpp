// The generic byte stream (push-back, records, strings, flush) and file streams.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "aStream.h"
#include "tests_support.h"

using testing_support::TempDir;

namespace {

// A transport driven by the test: bytes to hand out, then either "not
// ready" (more may come) or an end; records what is put and written.
struct Script {
    // Bytes the stream has not yet taken. feed appends at the back and sGet pops from the front,
    // so a test can add input between two reads.
    std::deque<uint8_t> input;
    // Matters once input is empty: sGet then answers aErrEOF if this is set and aErrNotReady if
    // not. A failure set below takes precedence over both.
    bool ended = false;
    aErr failure = aErrNone;  // returned by get once the input is used up
    std::string out;
    int puts = 0;
    int writes = 0;
    // Counted from zero against puts. The default -1 matches no put, because puts starts at 0 and
    // counts up.
    int putFailsAt = -1;  // index of the put that fails
    int deletes = 0;
    aErr deleteResult = aErrNone;

    void feed(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    std::string rest() const { return std::string(input.begin(), input.end()); }
};

// Queued bytes are handed out before any failure or end is reported, so a test can set up input
// and its ending together and still have the input arrive first.
aErr sGet(uint8_t* byte, void* ref) {
    Script* s = static_cast<Script*>(ref);
    if (!s->input.empty()) {
        *byte = s->input.front();
        s->input.pop_front();
        return aErrNone;
    }
    if (s->failure != aErrNone) return s->failure;
    return s->ended ? aErrEOF : aErrNotReady;
}

aErr sPut(uint8_t byte, void* ref) {
    Script* s = static_cast<Script*>(ref);
    // The count goes up even when the put fails. With putFailsAt = 2, two bytes reach out and the
    // refused third leaves puts at 3.
    if (s->puts++ == s->putFailsAt) return aErrIO;
    s->out.push_back(static_cast<char>(byte));
    return aErrNone;
}

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->writes++;
    s->out.append(reinterpret_cast<const char*>(data), length);
    return aErrNone;
}

aErr sDelete(void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->deletes++;
    return s->deleteResult;
}

// Stream over a Script that the test keeps (delete does not free it).
struct Scripted {
    // Declared before stream because its address is passed to aStream_Create. It also outlives the
    // destructor's body, so sDelete can still use it when the stream is destroyed there.
    Script script;
    aStream* stream;
    // A false flag passes a null callback, which gives a stream without that operation. The delete
    // callback is present in each case.
    explicit Scripted(bool withGet = true, bool withPut = true, bool withWrite = true)
        : stream(aStream_Create(withGet ? sGet : nullptr, withPut ? sPut : nullptr,
                                withWrite ? sWrite : nullptr, sDelete, &script)) {}
    ~Scripted() { aStream_Destroy(&stream); }

    // Stops at the first result other than aErrNone, so an end, a failure and "not ready" look the
    // same to the caller. Reading one byte at a time keeps a short remainder from being refused as
    // a whole.
    std::string drain() {  // everything readable now, given-back bytes first
        std::string all;
        uint8_t byte;
        while (aStream_Read(stream, &byte, 1) == aErrNone) all.push_back(static_cast<char>(byte));
        return all;
    }
};

// Takes an explicit length, so zero bytes are kept and the buffer needs no terminator.
std::string str(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

TEST(aStream, ReadIsAllOrNothingAcrossPartialArrivals) {
    Scripted s;
    uint8_t buffer[4] = {0};
    s.script.feed("AB");
    // The two bytes present do not satisfy a read of four. They must be kept for the next attempt,
    // which has to return them ahead of "CD".
    EXPECT_EQ(aStream_Read(s.stream, buffer, 4), aErrNotReady);
    s.script.feed("CD");
    ASSERT_EQ(aStream_Read(s.stream, buffer, 4), aErrNone);
    EXPECT_EQ(str(buffer, 4), "ABCD");

    // Given-back bytes come first and survive a second short read.
    ASSERT_EQ(aStreamBufferChar(s.stream, 'x'), aErrNone);
    // Bytes given back come out in the order they were given, not last in first out: x then y is
    // read as "xy".
    ASSERT_EQ(aStreamBufferChar(s.stream, 'y'), aErrNone);
    s.script.feed("z");
    EXPECT_EQ(aStream_Read(s.stream, buffer, 4), aErrNotReady);
    s.script.feed("w");
    ASSERT_EQ(aStream_Read(s.stream, buffer, 4), aErrNone);
    EXPECT_EQ(str(buffer, 4), "xyzw");
}

TEST(aStream, ReadEndsAtEndOfInputAndPassesFailuresOn) {
    Scripted ended;
    ended.script.feed("abc");
    ended.script.ended = true;
    uint8_t buffer[8] = {0};
    // Unlike "not ready", an end in the middle of a read delivers what there was: three of the
    // five bytes are in the buffer, although the result is aErrEOF and carries no count.
    EXPECT_EQ(aStream_Read(ended.stream, buffer, 5), aErrEOF);
    EXPECT_EQ(str(buffer, 3), "abc");

    Scripted failing;
    failing.script.feed("ab");
    failing.script.failure = aErrIO;
    uint8_t untouched[4] = {'-', '-', '-', '-'};
    // A failure other than the end leaves the caller's buffer alone, even though two bytes had
    // been available before it.
    EXPECT_EQ(aStream_Read(failing.stream, untouched, 4), aErrIO);
    EXPECT_EQ(str(untouched, 4), "----");
}

TEST(aStream, PushBackGrowsAndKeepsOrder) {
    // The counts sit just below, at and above 512, then far beyond it, so the store for given-back
    // bytes has to grow without losing or reordering content.
    for (size_t count : {1u, 511u, 512u, 600u, 5000u}) {
        Scripted s;
        std::string expected;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t byte = static_cast<uint8_t>('a' + i % 26);
            ASSERT_EQ(aStreamBufferChar(s.stream, byte), aErrNone) << count;
            expected.push_back(static_cast<char>(byte));
        }
        // One byte from the transport, which must come out after all the given-back ones.
        s.script.feed("!");
        EXPECT_EQ(s.drain(), expected + "!") << count;
    }
    EXPECT_EQ(aStreamBufferChar(nullptr, 'a'), aErrParam);
}

TEST(aStream, WriteUsesPutForSingleBytesAndWriteForBlocks) {
    Scripted both;
    ASSERT_EQ(aStream_Write(both.stream, "A", 1), aErrNone);
    EXPECT_EQ(both.script.puts, 1);
    EXPECT_EQ(both.script.writes, 0);
    ASSERT_EQ(aStream_Write(both.stream, "BCD", 3), aErrNone);
    EXPECT_EQ(both.script.puts, 1);
    EXPECT_EQ(both.script.writes, 1);
    EXPECT_EQ(both.script.out, "ABCD");

    Scripted putOnly(true, true, false);
    putOnly.script.putFailsAt = 2;
    // Without a write callback the block goes through put byte by byte. w and x are accepted, y is
    // refused at index 2 and z is not tried, hence "wx" and three puts.
    EXPECT_EQ(aStream_Write(putOnly.stream, "wxyz", 4), aErrIO);
    EXPECT_EQ(putOnly.script.out, "wx");
    EXPECT_EQ(putOnly.script.puts, 3);
}

TEST(aStream, MissingOperationsAndInvalidStreams) {
    Scripted noGet(false, true, true);
    Scripted noPut(true, false, false);
    uint8_t byte;
    size_t length;
    EXPECT_EQ(aStream_Read(noGet.stream, &byte, 1), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(noGet.stream, &byte, &length, 1, "\n", 1), aErrMode);
    EXPECT_EQ(aStream_Write(noPut.stream, "ab", 2), aErrMode);
    EXPECT_EQ(aStream_Flush(noGet.stream, noPut.stream), aErrMode);
    // This source can be read but is empty and not ended. The result is still aErrMode rather than
    // aErrNotReady, because the destination cannot be written.
    EXPECT_EQ(aStream_Flush(noPut.stream, noPut.stream), aErrMode);
    // A transport that cannot wait says so; the caller then polls.
    EXPECT_EQ(aStream_Await(noPut.stream, 10), aErrMode);
    EXPECT_EQ(aStream_Await(nullptr, 10), aErrParam);
    // So does one that does not count its lost connections.
    uint32_t losses = 0;
    EXPECT_EQ(aStream_GetLosses(noPut.stream, &losses), aErrMode);
    // The stream lacks this operation too, yet the null argument decides the result: aErrParam
    // wins over aErrMode.
    EXPECT_EQ(aStream_GetLosses(noPut.stream, nullptr), aErrParam);

    EXPECT_EQ(aStream_Read(nullptr, &byte, 1), aErrParam);
    EXPECT_EQ(aStream_Read(noPut.stream, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Write(nullptr, "a", 1), aErrParam);
    EXPECT_EQ(aStream_Write(noGet.stream, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(noPut.stream, &byte, &length, 1, "", 0), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(noGet.stream, "a", 1, "", 0), aErrParam);
    EXPECT_EQ(aStream_Flush(nullptr, noPut.stream), aErrParam);
    EXPECT_FALSE(aVALIDSTREAM(nullptr));
    EXPECT_TRUE(aVALIDSTREAM(noGet.stream));

    aStream* none = nullptr;
    EXPECT_EQ(aStream_Destroy(&none), aErrParam);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
}

TEST(aStream, DestroyReturnsTheTransportResultAndNullsThePointer) {
    Script script;
    script.deleteResult = aErrIO;
    aStream* stream = aStream_Create(sGet, sPut, sWrite, sDelete, &script);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(aStreamBufferChar(stream, 'q'), aErrNone);  // buffer freed too (ASan)
    // The error comes from sDelete. The stream is gone all the same: the pointer is nulled and the
    // transport was deleted exactly once, so the caller must not try again.
    EXPECT_EQ(aStream_Destroy(&stream), aErrIO);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deletes, 1);
}

// In the overlapping case, "aaab+" with separator "aab", the third a breaks the match begun at the
// first. The first a then becomes the record, the match goes on from the second, and "+" is left.
TEST(aStream, ReadRecordCases) {
    struct Case {
        const char* label;
        std::string input;
        bool ended;
        std::string separator;
        // Limits the record, not the separator: with 4, "abc\r\n" still ends as "abc". In
        // "abcd\r\n" the record is full before the separator starts, so "\r\n" stays for the next
        // read.
        size_t bufferSize;
        aErr result;
        std::string record;
        std::string left;  // what a later read finds
    } cases[] = {
        {"line", "abc\r\ndef", true, "\r\n", 64, aErrNone, "abc", "def"},
        {"broken partial match", "a\rb\r\nz", true, "\r\n", 64, aErrNone, "a\rb", "z"},
        {"overlapping separator", "aaab+", true, "aab", 64, aErrNone, "a", "+"},
        {"empty record", "\r\nx", true, "\r\n", 64, aErrNone, "", "x"},
        {"buffer full", "abcdef\n", true, "\n", 4, aErrNone, "abcd", "ef\n"},
        {"separator just after a full buffer", "abcd\r\n", true, "\r\n", 4, aErrNone, "abcd",
         "\r\n"},
        {"separator ends at the last byte", "abc\r\n+", true, "\r\n", 4, aErrNone, "abc", "+"},
        {"buffer full in a partial match", "abc\rxy", true, "\r\n", 4, aErrNone, "abc\r", "xy"},
        {"end without separator", "xyz", true, "\n", 64, aErrNone, "xyz", ""},
        {"end inside a separator", "xy\r", true, "\r\n", 64, aErrNone, "xy\r", ""},
        {"end before any byte", "", true, "\n", 64, aErrEOF, "", ""},
        {"no separator yet", "ab\r", false, "\r\n", 64, aErrNotReady, "", "ab\r"},
    };
    for (const Case& c : cases) {
        Scripted s;
        s.script.feed(c.input);
        s.script.ended = c.ended;
        std::vector<uint8_t> buffer(c.bufferSize);
        size_t length = 99;
        // A wrong value on purpose. The cases ending in aErrEOF and aErrNotReady expect an empty
        // record, so length must be set to 0 there as well.
        EXPECT_EQ(aStream_ReadRecord(s.stream, buffer.data(), &length, buffer.size(),
                                     c.separator.data(), c.separator.size()),
                  c.result)
            << c.label;
        EXPECT_EQ(str(buffer.data(), length), c.record) << c.label;
        // Checks that bytes read ahead were given back. For "ab\r" without an end, the whole input
        // must still be there after aErrNotReady.
        EXPECT_EQ(s.drain(), c.left) << c.label;
    }
}

TEST(aStream, ReadRecordLosesNothingWhileTheRecordTrickles) {
    Scripted s;
    const std::string text = "first\r\nsecond\r\n";
    std::vector<std::string> records;
    char buffer[32];
    for (char ch : text) {  // one byte arrives between two attempts
        s.script.feed(std::string(1, ch));
        // Each failed attempt must put back what it took. The first six bytes give aErrNotReady,
        // and the seventh completes "\r\n" and yields "first".
        const aErr err = aStream_ReadCStringRecord(s.stream, buffer, sizeof buffer, "\r\n");
        if (err == aErrNone)
            records.push_back(buffer);
        else
            ASSERT_EQ(err, aErrNotReady);
    }
    EXPECT_EQ(records, (std::vector<std::string>{"first", "second"}));
}

TEST(aStream, CStringsAndTheirRecords) {
    Scripted s;
    ASSERT_EQ(aStream_WriteCString(s.stream, "hello"), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(s.stream, "OK", "\r\n"), aErrNone);
    // The terminating zero is sent too, and for a record it follows the separator: 6 bytes for
    // "hello" and 5 for "OK". The explicit length 11 keeps the zeros in the comparison.
    EXPECT_EQ(s.script.out, std::string("hello\0OK\r\n\0", 11));

    s.script.feed(s.script.out);
    char buffer[4];
    // Three characters and a terminator fill the buffer. The rest of the string stays in the
    // stream, so the next call returns "lo" and consumes the zero that ends it.
    ASSERT_EQ(aStream_ReadCString(s.stream, buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, "hel");  // bufferSize - 1 characters
    ASSERT_EQ(aStream_ReadCString(s.stream, buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, "lo");
    char line[16];
    ASSERT_EQ(aStream_ReadCStringRecord(s.stream, line, sizeof line, "\r\n"), aErrNone);
    EXPECT_STREQ(line, "OK");
    EXPECT_EQ(aStream_ReadCString(nullptr, line, sizeof line), aErrParam);
    EXPECT_EQ(aStream_ReadCString(s.stream, line, 0), aErrParam);
}

TEST(aStream, FlushCopiesUntilTheEndAndStopsAtFailures) {
    Scripted from, to;
    from.script.feed("payload");
    from.script.ended = true;
    ASSERT_EQ(aStreamBufferChar(from.stream, '>'), aErrNone);
    // Reaching the end of the source is how a flush finishes, so aErrEOF is turned into success.
    EXPECT_EQ(aStream_Flush(from.stream, to.stream), aErrNone);
    EXPECT_EQ(to.script.out, ">payload");
    EXPECT_EQ(aStream_Flush(from.stream, to.stream), aErrNone);  // exhausted: still success

    Scripted waiting, sink;
    waiting.script.feed("ab");
    // The source has not ended, so the flush cannot report success, but the bytes it found have
    // already been passed on.
    EXPECT_EQ(aStream_Flush(waiting.stream, sink.stream), aErrNotReady);
    EXPECT_EQ(sink.script.out, "ab");

    Scripted source, refusing;
    source.script.feed("abcd");
    source.script.ended = true;
    refusing.script.putFailsAt = 1;
    // The sink's write callback cannot fail, so this error shows that the flush hands bytes over
    // through put. The first is accepted and the second refused.
    EXPECT_EQ(aStream_Flush(source.stream, refusing.stream), aErrIO);
    EXPECT_EQ(refusing.script.out, "a");
}

TEST(aStreamFile, WriteThenReadBackAndFlush) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    std::string content;
    // The values wrap modulo 256. Since 7 is odd, each byte value occurs, zero and line ends
    // included, so a text conversion would show up.
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i * 7));

    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_Write(out, content.data(), content.size()), aErrNone);
    ASSERT_EQ(aStream_Write(out, "!", 1), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode);
    // Destroyed before the file is read back, so the check does not depend on when written bytes
    // reach the file.
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);
    EXPECT_EQ(testing_support::readFile(path), content + "!");

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Write(in, "ab", 2), aErrMode);
    std::vector<uint8_t> first(10);
    ASSERT_EQ(aStream_Read(in, first.data(), first.size()), aErrNone);
    EXPECT_EQ(str(first.data(), 10), content.substr(0, 10));

    const std::string copyPath = dir.file("copy.bin");
    aStream* copy = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(copyPath.c_str(), &copy), aErrNone);
    // The flush starts at the current read position. Ten bytes were already taken, so the copy
    // begins with the eleventh.
    EXPECT_EQ(aStream_Flush(in, copy), aErrNone);
    EXPECT_EQ(aStream_Flush(in, copy), aErrNone);  // from an exhausted file
    EXPECT_EQ(aStream_Destroy(&copy), aErrNone);
    EXPECT_EQ(aStream_Destroy(&in), aErrNone);
    EXPECT_EQ(testing_support::readFile(copyPath), content.substr(10) + "!");
}

TEST(aStreamFile, ConstructorFailures) {
    TempDir dir;
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateFileInput(dir.file("missing").c_str(), &stream), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(dir.file("no/such/dir").c_str(), &stream), aErrResource);
    // A null path is reported like a file that cannot be opened, while a null result pointer gives
    // aErrParam.
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateFileInput(dir.file("x").c_str(), nullptr), aErrParam);
}
