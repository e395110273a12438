// The packet server's handling of client frames under arbitrary input.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "aServerBroker.h"
#include "fuzz_broker_entries.h"

namespace {

// Unlike assert, this also stops the run in builds with NDEBUG defined.
void sCheck(bool ok) {
    if (!ok) abort();
}

// The frame rules, stated independently of the server's code.
bool sWhole(const uint8_t* f, size_t n) {
    // The n >= 2 test comes first so that f[1] exists and n - 2 can't wrap. Bytes after the stated
    // data are allowed: with n = 5, a size of 3 or less passes and 4 fails.
    return n >= 2 && n <= 30 && f[1] <= 28 && f[1] <= n - 2;
}

}  // namespace

int FuzzBrokerFrames(const uint8_t* data, size_t size) {
    aserver::Broker broker;
    struct Asked {
        uint32_t request;
        std::string client;
    };
    // Mirrors the requests the broker reported, oldest first, so each later answer can be checked
    // against the client that asked.
    std::deque<Asked> asked;
    size_t at = 0;
    while (at < size) {
        const uint8_t head = data[at++];
        if (head & 0x80) {
            if (!asked.empty()) {
                const Asked oldest = asked.front();
                asked.pop_front();
                const std::string* waiter = broker.waiterOf(oldest.request);
                // A request without a waiter is accepted here; one whose waiter is a different
                // client is not.
                sCheck(!waiter || *waiter == oldest.client);
                broker.finish(oldest.request);
                sCheck(broker.waiterOf(oldest.request) == nullptr);
            }
            continue;
        }
        if (at >= size) break;
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        // An allocation of exactly n bytes lets a memory checker see a read past the frame; n + !n
        // gives one byte when n is 0.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[n + !n]);
        memcpy(frame.get(), data + at, n);
        at += n;
        const std::string client(1, char('a' + (head & 3)));
        const aserver::Outcome out = broker.takeClientFrame(client, frame.get(), n);
        const bool whole = sWhole(frame.get(), n);
        sCheck((out.verdict == aserver::Verdict::Dropped) == !whole);
        if (!whole) continue;
        // The one kind of whole frame that must be blocked: first byte 0xAF with a stated size of
        // 1.
        const bool forceRoute = frame[0] == 0xAF && frame[1] == 1;
        sCheck((out.verdict == aserver::Verdict::Blocked) == forceRoute);
        sCheck(out.verdict == aserver::Verdict::Forwarded || out.forwards.empty());
        for (size_t i = 0; i < out.forwards.size(); ++i) {
            const aserver::Forward& f = out.forwards[i];
            sCheck(f.packet.dataSize <= 28);
            if (out.forwards.size() == 1) {
                sCheck(f.packet.address == frame[0] && f.packet.dataSize == frame[1] &&
                       memcmp(f.packet.data, frame.get() + 2, frame[1]) == 0);
            }
            if (f.request) {
                const std::string* waiter = broker.waiterOf(f.request);
                sCheck(waiter && *waiter == client);
                asked.push_back({f.request, client});
            }
        }
        sCheck(broker.pools() <= 4 && broker.subscribers().size() <= 4);
        // The broker may track fewer requests than asked holds, so this is a bound and not an
        // equality.
        sCheck(broker.waiting() <= asked.size());
    }
    return 0;
}
