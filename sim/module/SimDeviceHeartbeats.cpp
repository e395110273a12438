// Heartbeats of a simulated device: sent at the interval of the module's
// system option 3, and their answers (value + 2) judged and counted.
#include "SimDevice.h"

namespace tsim {

void Device::sendHeartbeat(Session& s, Result& r, uint8_t interval, Clock::time_point now) {
    s.nextHeartbeat = now + Millis(100 * interval);
    if (s.outstanding >= 0) ++heartbeats_.unanswered;
    // The value is taken before the fault check, so a withheld heartbeat uses one up and the host
    // sees a gap; after 255 the counter wraps to 0.
    const uint8_t value = heartbeatCounter_++;
    if (faults_.suppressHeartbeat()) {
        ++heartbeats_.suppressed;
        traceLocked(s.via, "!! heartbeat withheld by fault");
        return;
    }
    ++heartbeats_.sent;
    s.outstanding = value;
    heartbeats_.recent.push_back({value, false, 0, false});
    if (heartbeats_.recent.size() > HeartbeatStats::kRecent)
        heartbeats_.recent.erase(heartbeats_.recent.begin());
    emit(s, r, config_.module.address, {kCmdHeartbeat, value}, now, false, "");
}

void Device::judgeHeartbeatAnswer(Session& s, uint8_t answer) {
    HeartbeatRecord* rec = nullptr;
    for (auto rit = heartbeats_.recent.rbegin(); rit != heartbeats_.recent.rend(); ++rit)
        if (!rit->answered) {
            rec = &*rit;
            break;
        }
    // The sum is an int, so it has to be cut back to a byte: for 254 sent, 256 becomes 0, and
    // without the cast the right answer 0 would never match.
    const bool correct = s.outstanding >= 0 && answer == static_cast<uint8_t>(s.outstanding + 2);
    if (correct)
        ++heartbeats_.answeredOk;
    else
        ++heartbeats_.answeredWrong;
    if (rec && s.outstanding >= 0 && rec->sent == static_cast<uint8_t>(s.outstanding)) {
        rec->answered = true;
        rec->answer = answer;
        rec->correct = correct;
    }
    // Cleared after a wrong answer as well as a right one, so a second answer to the same
    // heartbeat finds nothing outstanding and counts as wrong.
    s.outstanding = -1;
    traceLocked(s.via, std::string("** heartbeat answer ") + (correct ? "correct" : "WRONG"));
}

}  // namespace tsim
