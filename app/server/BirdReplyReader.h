#ifndef UPDATER_BIRDREPLYREADER_H
#define UPDATER_BIRDREPLYREADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The body of a build's reply (an "ok" line, then the BIRD file as one
// base64 line) read as it arrives: the first line is kept, the base64 line
// is decoded in batches and handed on, the rest is ignored. Nothing but a
// batch is held, however long the reply. Empty lines before either line
// are skipped and blanks or a CR at the end of a line are dropped, as the
// whole-body reading does.
class BirdReplyReader {
   public:
    // Takes each decoded piece; false stops the reading (a failed write).
    using Output = std::function<bool(const uint8_t* bytes, size_t count)>;

    enum class State {
        Empty,        // no base64 line, or an empty one
        Decoded,      // every character decoded and handed on
        Undecodable,  // not base64
        OutputFailed  // the output refused a piece
    };

    explicit BirdReplyReader(Output output) : out(std::move(output)) {}

    // False when the transfer should stop: the first line is not "ok", the
    // base64 does not decode, or the output failed.
    bool Take(const char* bytes, size_t count);
    // Decodes what is left once the body has ended.
    State Finish();

    // The first line that has text, without its line end (empty until it
    // is whole).
    const std::string& FirstLine() const { return first; }
    bool FirstLineComplete() const { return phase != Phase::FirstLine; }
    uint64_t DecodedBytes() const { return decoded; }

    // Longest first line kept; a longer one is no "ok".
    static constexpr size_t kFirstLineBytes = 4096;
    // Base64 characters decoded at a time (a multiple of 4).
    static constexpr size_t kBatch = 64 * 1024;

   private:
    enum class Phase { FirstLine, BetweenLines, Base64, Done };
    bool flush();
    bool fail(State why);

    Output out;
    Phase phase = Phase::FirstLine;
    State state = State::Empty;
    bool failed = false;
    bool trailing = false;  // a blank or CR came: only more of them may follow
    bool padded = false;    // a batch ended in '=': the data has ended
    size_t characters = 0;
    uint64_t decoded = 0;
    std::string first;
    std::string pending;
};

#endif
