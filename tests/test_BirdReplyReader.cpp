// A build's reply read as it arrives: the same answers as reading the
// whole body, whichever way the body is cut into pieces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BirdReplyReader.h"
#include "base64.h"

namespace {

using State = BirdReplyReader::State;

// Feeds reply bodies to a BirdReplyReader and checks the decoded bytes, the first line, the final
// state and whether the pieces were accepted. ReadBody is the common path: the reader's callback
// gathers decoded bytes in a Read, Take runs until the body ends or a piece is refused, and Finish
// then gives the state. Bodies that must decode carry the Base64 of known bytes, so the output can
// be compared whole.
std::string Base64(const std::string& bytes) {
    size_t length = 0;
    const auto text =
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    return std::string(text.get(), length);
}

struct Read {
    bool taken = true;  // every Take said go on
    State state = State::Empty;
    std::string first;
    std::string out;
};

// Feeds the body in pieces of `piece` bytes.
Read ReadBody(const std::string& body, size_t piece, size_t refuse_after = SIZE_MAX) {
    Read r;
    BirdReplyReader reader([&r, refuse_after](const uint8_t* bytes, size_t count) {
        // Refuses before appending, so `out` can't grow past the limit; the default of SIZE_MAX
        // sets no limit in practice.
        if (r.out.size() + count > refuse_after) return false;
        r.out.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    });
    // The first refused piece ends the feeding, but Finish and FirstLine are still asked, so a
    // refused body has a state and a first line too.
    for (size_t at = 0; at < body.size() && r.taken; at += piece)
        r.taken = reader.Take(body.data() + at, std::min(piece, body.size() - at));
    r.state = reader.Finish();
    r.first = reader.FirstLine();
    return r;
}

TEST(BirdReplyReader, DecodesTheSecondLineInAnyPieces) {
    std::string bird;
    // i / 300 shifts the pattern every 300 bytes, so a lost or repeated stretch shows: i = 299
    // gives 2093, i = 300 gives 2101 instead of 2100.
    for (int i = 0; i < 200000; ++i) bird += static_cast<char>(i * 7 + i / 300);
    const std::string b64 = Base64(bird);
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"plain", "ok\n" + b64 + "\n"},
        {"no final line end", "ok\n" + b64},
        {"CR LF", "ok\r\n" + b64 + "\r\n"},
        {"empty lines", "\n\nok\n\n\n" + b64 + "\n\n"},
        {"trailing blanks", "ok  \n" + b64 + " \t\r\n"},
        {"later lines ignored", "ok\n" + b64 + "\nmore\n!!!\n"},
    };
    for (const auto& c : cases)
        for (const size_t piece : {size_t(1), size_t(3), size_t(4096), c.body.size()}) {
            // 200000 bytes become 266668 characters of base64, so feeding single bytes is kept to
            // one case.
            if (piece == 1 && c.body.size() > 100000 && std::string(c.what) != "plain") continue;
            const Read r = ReadBody(c.body, piece);
            EXPECT_TRUE(r.taken) << c.what << " " << piece;
            EXPECT_EQ(r.state, State::Decoded) << c.what << " " << piece;
            EXPECT_EQ(r.first, "ok") << c.what;
            EXPECT_TRUE(r.out == bird) << c.what << " " << piece << ": " << r.out.size();
        }
}

// `taken` and `state` are separate answers: a blank inside the data makes Take refuse, while a
// missing last character leaves `taken` true and shows only in the state.
TEST(BirdReplyReader, TellsWhatTheBirdLineWas) {
    const std::string good = Base64("bird file bytes");
    const struct {
        const char* what;
        std::string body;
        State state;
        bool taken;
    } cases[] = {
        {"no second line", "ok\n", State::Empty, true},
        {"empty second line", "ok\n\n", State::Empty, true},
        {"blank second line", "ok\n  \r\n", State::Empty, true},
        {"not base64", "ok\n!!not*base64!!\n", State::Undecodable, true},
        {"cut short", "ok\n" + good.substr(0, good.size() - 1) + "\n", State::Undecodable, true},
        {"blank inside", "ok\n" + good.substr(0, 4) + " " + good.substr(4) + "\n",
         State::Undecodable, false},
        {"data after padding", "ok\nQQ==QUJD\n", State::Undecodable, true},
    };
    for (const auto& c : cases) {
        const Read r = ReadBody(c.body, 2);
        EXPECT_EQ(r.state, c.state) << c.what;
        EXPECT_EQ(r.taken, c.taken) << c.what;
    }
}

// A refusal stops the reading at its first line, which is kept for the
// message; nothing of the body reaches the output.
TEST(BirdReplyReader, StopsAtARefusalOrAFailedOutput) {
    const Read refused = ReadBody("error: no such build\n" + Base64("x") + "\n", 5);
    EXPECT_FALSE(refused.taken);
    EXPECT_EQ(refused.first, "error: no such build");
    EXPECT_EQ(refused.out, "");

    const Read endless = ReadBody(std::string(BirdReplyReader::kFirstLineBytes + 10, 'o'), 100);
    EXPECT_FALSE(endless.taken) << "a first line without end is not kept whole";

    std::string big(300000, 'b');
    // The 300000 decoded bytes exceed the callback's limit of 100000, so the output fails midway.
    const Read full = ReadBody("ok\n" + Base64(big) + "\n", 8192, 100000);
    EXPECT_FALSE(full.taken);
    EXPECT_EQ(full.state, State::OutputFailed);
    EXPECT_LE(full.out.size(), 100000u);
}

}  // namespace
