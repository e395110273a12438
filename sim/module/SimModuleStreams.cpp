// Streams (command 93): enabled keys and the samples they bring.
#include "SimModule.h"
#include "SimModuleImpl.h"
#include "aUEI.h"

namespace tsim {

// Byte 1 of the command is the option and byte 2 the index; enable and disable add a key in bytes
// 3 to 6. The key packs module address, command, option and index from the top byte down, and 0xFF
// in one of the lower three is a wildcard. A command shorter than three bytes is dropped without a
// reply, since it has no index to echo.
void SimModule::sStream(const std::vector<uint8_t>& d, Result& r, Clock::time_point now) {
    if (d.size() < 3) return;
    const uint8_t option = d[1];
    const uint8_t index = d[2] & ueiSPECIFIER_INDEX_MASK;
    if (option == 0x41) {  // streaming status
        r.replies.push_back({kCmdStream, 0x01, index, static_cast<uint8_t>(streaming() ? 1 : 0)});
        return;
    }
    const uint8_t replyOption = static_cast<uint8_t>((option & ueiOPTION_MASK) | ueiOPTION_ACK);
    auto fail = [&](aErr code) {
        r.replies.push_back(ueiError(kCmdStream, replyOption, index, code));
    };
    if (option != 0x81 && option != 0x82) return fail(aErrInvalidOption);
    if (d.size() != 7) return fail(d.size() < 7 ? aErrShortCommand : aErrSize);
    const uint32_t key = aUEI_RetrieveInt(d.data() + 3);
    if ((key >> 24) != config_.address) return fail(aErrParam);
    if (option == 0x81) {
        // Only entities the module has can stream.
        const uint8_t command = static_cast<uint8_t>(key >> 16);
        bool known =
            command == 0xFF || command == kCmdSystem || command == kCmdI2C || command == kCmdStore;
        for (const StreamSource& s : sources_) known = known || s.command == command;
        if (!known) return fail(aErrInvalidEntity);
        // The first key starts the schedule, so its first sample comes one interval later; keys
        // added afterwards join the running schedule without shifting it.
        if (streamKeys_.empty()) nextSample_ = now + streamInterval_;
        streamKeys_.insert(key);
    } else {
        // A disable covers every enabled key its wildcards cover.
        for (auto it = streamKeys_.begin(); it != streamKeys_.end();) {
            // A disable of command 0xFF, option 8, index 0xFF removes key (3, 8, 0) and keeps (3,
            // 9, 0). A wildcard in a stored key is compared as the plain value 0xFF, so a narrower
            // disable leaves that key enabled.
            bool covered = true;
            for (int shift = 0; shift < 24; shift += 8) {
                uint8_t want = static_cast<uint8_t>(key >> shift);
                if (want != 0xFF && want != static_cast<uint8_t>(*it >> shift)) covered = false;
            }
            it = covered ? streamKeys_.erase(it) : std::next(it);
        }
    }
    r.replies.push_back({kCmdStream, replyOption, index});
}

Clock::time_point SimModule::nextSampleDue() const {
    return streamKeys_.empty() ? Clock::time_point::max() : nextSample_;
}

std::vector<std::vector<uint8_t>> SimModule::dueSamples(Clock::time_point now) {
    std::vector<std::vector<uint8_t>> out;
    if (streamKeys_.empty() || now < nextSample_) return out;
    // Counting from now, not from the missed due time, makes a late call yield one batch instead
    // of a burst of catch-up samples.
    nextSample_ = now + streamInterval_;
    sourceCounters_.resize(sources_.size(), 0);
    const uint64_t stamp =
        std::chrono::duration_cast<std::chrono::microseconds>(now - bootTime_).count();
    for (size_t i = 0; i < sources_.size(); ++i) {
        const StreamSource& s = sources_[i];
        bool wanted = false;
        for (uint32_t key : streamKeys_) {
            uint8_t c = static_cast<uint8_t>(key >> 16), o = static_cast<uint8_t>(key >> 8),
                    x = static_cast<uint8_t>(key);
            if ((c == 0xFF || c == s.command) && (o == 0xFF || o == s.option) &&
                (x == 0xFF || x == s.index))
                wanted = true;
        }
        if (!wanted) continue;
        uint32_t value = 0;
        // A system source reports the live value when systemGet knows the option. Otherwise the
        // source counts up from its start, one step per sample sent: a start of 10 gives 10, 11,
        // 12.
        if (s.command != kCmdSystem || !systemGet(s.option, &value, now))
            value = s.start + sourceCounters_[i]++;
        // The type code follows the width, and a subindex adds 4: a two-byte value with a subindex
        // gets type 6.
        uint8_t type = s.width == 1 ? 1 : s.width == 2 ? 2 : 3;
        if (s.hasSubindex) type += 4;
        std::vector<uint8_t> p = {
            s.command, s.option,
            static_cast<uint8_t>((s.index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_STREAM), type};
        if (s.hasSubindex) p.push_back(s.subindex);
        put32(p, static_cast<uint32_t>(stamp >> 32));
        put32(p, static_cast<uint32_t>(stamp));
        putValue(p, value, s.width);
        p.push_back(0);  // trailer: sequence 0, no continuation
        out.push_back(p);
    }
    return out;
}

}  // namespace tsim
