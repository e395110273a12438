/* The reading role of a link: one holder at a time reads the stream. A
 * caller that waits for a reply takes it from the reading thread and reads
 * the reply itself, so that the reply does not pass from one thread to
 * another (the wake-up of the reading thread and its hand-over through the
 * incoming FIFO would otherwise lie between the reply and its reader). */

#include <chrono>

#include "aLinkManagerInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

/* How long the reading thread leaves the role to callers before it takes
 * it back by itself: callers that come one after another keep it asleep,
 * and bytes nobody waits for (a heartbeat) wait at most this long. */
constexpr auto kReaderResume = std::chrono::milliseconds(2);

/* Whether the link is running and in step: a caller reads only then. */
bool sInStep(const aLinkRecord* link) {
    return link->running.load() && link->status.load() == kLinkRunning;
}

/* A caller lets go of the role. The reading thread is woken only when the
 * link needs it now: it has stopped or left its step (a synchronisation is
 * the thread's), or other callers wait on the FIFO. */
void sRelease(aLinkRecord* link) {
    {
        std::lock_guard<std::mutex> guard(link->roleLock);
        link->roleHolder = kRoleNone;
    }
    if (!sInStep(link) || link->awaiting.load() > 1) link->roleFreed.notify_all();
}

/* Takes the role for a caller: at once when free, or from the reading
 * thread, which lets go at its next look (it is woken for that). False when
 * another caller holds it or waits for it, the stream cannot be slept on,
 * the link is not in step, or the deadline passed. */
bool sTakeAsCaller(aLinkRecord* link, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(link->roleLock);
    /* While the link runs and the role is not a caller's, the stream is
     * the reading thread's and stays until a stop has the role back. */
    if (!sInStep(link) || link->roleHolder == kRoleCaller || link->roleWanted.load() ||
        !aStream_CanWake(link->stream))
        return false;
    if (link->roleHolder == kRoleReader) {
        link->roleWanted = true;
        aStream_Wake(link->stream);
        link->roleFreed.wait_until(guard, deadline, [link] {
            return link->roleHolder == kRoleNone || !link->running.load();
        });
        link->roleWanted = false;
    }
    if (link->roleHolder != kRoleNone || !sInStep(link)) {
        if (link->roleHolder == kRoleNone) link->roleFreed.notify_all();
        return false;
    }
    link->roleHolder = kRoleCaller;
    return true;
}

/* Reads every byte waiting; false when the stream failed (the link then
 * awaits its reading thread). */
bool sReadWaiting(aLinkRecord* link) {
    for (;;) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) return true;
        if (err != aErrNone) {
            aLink_StatusFrom(link, {kLinkRunning, kLinkSyncing, kLinkPacketError, kLinkIOError},
                             kLinkIOError);
            return false;
        }
        aLinkPipe_TakeByte(link, byte);
    }
}

/* Counts a caller among those waiting for a packet while it lives. */
class Awaiting {
   public:
    explicit Awaiting(aLinkRecord* link) : link_(link) { link_->awaiting.fetch_add(1); }
    ~Awaiting() { link_->awaiting.fetch_sub(1); }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

   private:
    aLinkRecord* link_;
};

}  // namespace

bool aLinkRole_TakeAsReader(aLinkRecord* link) {
    std::unique_lock<std::mutex> guard(link->roleLock);
    auto free = [link] { return link->roleHolder == kRoleNone && !link->roleWanted.load(); };
    link->roleFreed.wait_for(guard, kReaderResume,
                             [link, &free] { return free() || !link->running.load(); });
    if (!free() || !link->running.load()) return false;
    link->roleHolder = kRoleReader;
    return true;
}

void aLinkRole_GiveUp(aLinkRecord* link) {
    {
        std::lock_guard<std::mutex> guard(link->roleLock);
        link->roleHolder = kRoleNone;
    }
    link->roleFreed.notify_all();
}

void aLinkRole_AwaitNoCaller(aLinkRecord* link) {
    std::unique_lock<std::mutex> guard(link->roleLock);
    link->roleFreed.wait(guard, [link] { return link->roleHolder != kRoleCaller; });
}

void aLinkRole_Notify(aLinkRecord* link) {
    { std::lock_guard<std::mutex> guard(link->roleLock); }
    link->roleFreed.notify_all();
}

aPacket* aLinkRole_AwaitReading(aLinkRecord* link, aPacketFilter filter, void* reference,
                                uint32_t timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Awaiting counted(link);
    if (!sTakeAsCaller(link, deadline)) return nullptr;
    const uint64_t in = link->inFifo.load();
    aPacket* found = nullptr;
    for (;;) {
        const bool readable = sReadWaiting(link);
        found = aPacketFifo_GetFirst(in, filter, reference);
        if (found || !readable || !sInStep(link)) break;
        /* Rounded up, so that the wait never ends short of the deadline. */
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        /* A wake-up taken here was meant for the holder of the role: a stop
         * or a synchronisation, which the loop sees in the link's state. */
        aStream_Await(link->stream, static_cast<uint32_t>(left.count()));
    }
    sRelease(link);
    return found;
}
