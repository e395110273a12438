/*
 * Reads a reply character by character as a state machine, so the chunks may be cut anywhere. Take
 * collects the first line and then base64 text in pending, flush decodes that and passes it to the
 * output, and Finish handles the rest. After fail, Take keeps refusing and Finish returns the
 * recorded state.
 */
#include "BirdReplyReader.h"

#include "base64.h"

namespace {

bool sBlank(char c) {
    return c == '\r' || c == ' ' || c == '\t';
}

}  // namespace

bool BirdReplyReader::fail(State why) {
    failed = true;
    state = why;
    return false;
}

bool BirdReplyReader::flush() {
    if (pending.empty()) return true;
    if (padded) return fail(State::Undecodable);  // data after the padding
    size_t length = 0;
    const auto bytes = base64_decode(pending.data(), pending.size(), &length);
    if (!bytes) return fail(State::Undecodable);
    // Noted before the clear, while there is a last character to look at.
    padded = pending.back() == '=';
    pending.clear();
    if (length != 0 && !out(bytes.get(), length)) return fail(State::OutputFailed);
    decoded += length;
    return true;
}

bool BirdReplyReader::Take(const char* bytes, size_t count) {
    if (failed) return false;
    for (size_t i = 0; i < count; ++i) {
        const char c = bytes[i];
        switch (phase) {
            case Phase::FirstLine:
                if (c == '\n') {
                    while (!first.empty() && sBlank(first.back())) first.pop_back();
                    if (!first.empty()) {
                        // Set before the refusal, so that FirstLineComplete() is true and the
                        // caller can read what the server said instead.
                        phase = Phase::BetweenLines;
                        if (first.compare(0, 2, "ok") != 0) return false;  // refused
                    }
                } else if (first.size() < kFirstLineBytes) {
                    first += c;
                } else {
                    return false;  // no "ok" line is this long
                }
                break;
            case Phase::BetweenLines:
                if (c == '\n') break;
                // Falls through so that the character that ended the blank lines is itself
                // decoded.
                phase = Phase::Base64;
                [[fallthrough]];
            case Phase::Base64:
                if (c == '\n') {
                    phase = Phase::Done;
                } else if (sBlank(c)) {
                    trailing = true;
                } else if (trailing) {
                    return fail(State::Undecodable);  // a blank inside the line
                } else {
                    pending += c;
                    ++characters;
                    // A full batch of 65536 characters is a whole number of groups of four and
                    // gives 49152 bytes without padding.
                    if (pending.size() >= kBatch && !flush()) return false;
                }
                break;
            case Phase::Done:
                return true;  // later lines are not read
        }
    }
    return true;
}

BirdReplyReader::State BirdReplyReader::Finish() {
    if (failed) return state;
    // Tests characters, because pending is also empty right after a full batch.
    if (characters == 0) return State::Empty;
    if (pending.size() % 4 != 0) return State::Undecodable;
    if (!flush()) return state;
    return State::Decoded;
}
