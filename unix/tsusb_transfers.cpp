/* Asynchronous bulk transfers of one claimed interface. */

#include "tsusb_transfers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "aDebugging.h"
#include "aStreamWake.h"
#include "tsusb_driver.h"
#include "tsusb_events.h"

namespace {

enum SlotState { kIdle = 0, kInFlight = 1, kDone = 2 };
/* Status of a transfer that could not be submitted. */
constexpr int kNotSubmitted = -1;
/* Beyond the transfers' own time-outs: a backstop for completions that
 * never come. */
constexpr std::chrono::milliseconds kCompletionSlack{1000};
constexpr std::chrono::milliseconds kReapWait{2000};

struct Slot {
    tsusb_transfers* owner = nullptr;
    libusb_transfer* transfer = nullptr;
    std::atomic<int> state{kIdle};
    /* Written by the completion, under the lock, before state becomes done. */
    int status = LIBUSB_TRANSFER_COMPLETED;
    size_t length = 0;
    size_t cursor = 0; /* IN: next byte to hand out */
    size_t index = 0;  /* OUT: place in its batch */
    std::vector<uint8_t> buffer;
};

}  // namespace

struct tsusb_transfers {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    uint8_t readEndpoint = 0;
    unsigned writeTimeoutMs = 0;
    int ready = -1; /* signalled by each IN completion */
    Slot in[TSUSB_IN_TRANSFERS];
    size_t head = 0; /* the oldest IN transfer: the next to hand out */
    /* IN transfers handed out but not queued again yet, those just behind
     * head; reader's side only. */
    size_t owed = 0;
    Slot out[TSUSB_OUT_TRANSFERS];
    std::atomic<size_t> batch{0}; /* OUT transfers of the batch in progress */
    std::mutex lock;
    std::condition_variable completed;
    unsigned inFlight = 0; /* under lock */
};

namespace {

/* Under the lock, so that a stop cannot free the record before the reader
 * has been told; the reader is told only once the slot is done, or it could
 * look, find nothing and sleep through the completion. */
void sFinish(tsusb_transfers* x, Slot* s, int status, size_t length, bool tell) {
    std::lock_guard<std::mutex> guard(x->lock);
    s->status = status;
    s->length = length;
    s->state.store(kDone);
    --x->inFlight;
    if (tell) aStreamWake_Signal(x->ready);
    x->completed.notify_all();
}

void LIBUSB_CALL sInDone(libusb_transfer* t) {
    Slot* s = static_cast<Slot*>(t->user_data);
    sFinish(s->owner, s, t->status,
            static_cast<size_t>(t->actual_length > 0 ? t->actual_length : 0), true);
}

void LIBUSB_CALL sOutDone(libusb_transfer* t) {
    Slot* s = static_cast<Slot*>(t->user_data);
    tsusb_transfers* x = s->owner;
    const size_t moved = static_cast<size_t>(t->actual_length > 0 ? t->actual_length : 0);
    if (moved < static_cast<size_t>(t->length)) {
        /* Chunks behind a short one would reach the device out of order. */
        for (size_t i = s->index + 1; i < x->batch.load(); ++i)
            if (x->out[i].state.load() == kInFlight) libusb_cancel_transfer(x->out[i].transfer);
    }
    sFinish(x, s, t->status, moved, false);
}

/* Submits the slot's transfer; a failure leaves it done with kNotSubmitted
 * and gives false. */
bool sSubmit(tsusb_transfers* x, Slot* s) {
    {
        std::lock_guard<std::mutex> guard(x->lock);
        s->state.store(kInFlight);
        ++x->inFlight;
    }
    const int r = libusb_submit_transfer(s->transfer);
    if (r != 0) {
        aDebugging_Printf(aDEBUG_USB, "submit: %s", libusb_error_name(r));
        sFinish(x, s, kNotSubmitted, 0, false);
        return false;
    }
    return true;
}

/* Sets the oldest IN transfer aside, emptied, to be queued again behind
 * the others once the reader has nothing to hand out: a submission on the
 * emulated bus, and on some hosts, costs a round trip the last byte of a
 * reply should not wait for. */
void sRetireHead(tsusb_transfers* x) {
    Slot* s = &x->in[x->head];
    s->cursor = 0;
    s->length = 0;
    s->state.store(kIdle);
    x->head = (x->head + 1) % TSUSB_IN_TRANSFERS;
    ++x->owed;
}

/* Queues the set-aside IN transfers again, oldest first, so that the
 * device fills them in the order they are handed out. */
void sRequeueOwed(tsusb_transfers* x) {
    for (; x->owed > 0; --x->owed) {
        const size_t at = (x->head + TSUSB_IN_TRANSFERS - x->owed) % TSUSB_IN_TRANSFERS;
        sSubmit(x, &x->in[at]);
    }
}

/* Queues the oldest IN transfer again at once, behind the others. */
void sRequeueHead(tsusb_transfers* x) {
    sRetireHead(x);
    sRequeueOwed(x);
}

bool sPrepare(tsusb_transfers* x, Slot* s, size_t size) {
    s->owner = x;
    s->transfer = libusb_alloc_transfer(0);
    if (!s->transfer) return false;
    try {
        s->buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void sFree(tsusb_transfers* x) {
    for (Slot& s : x->in) libusb_free_transfer(s.transfer);
    for (Slot& s : x->out) libusb_free_transfer(s.transfer);
    aStreamWake_Destroy(&x->ready);
    delete x;
}

/* Waits until nothing is in flight, at most until the deadline. */
bool sAwaitQuiet(tsusb_transfers* x, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(x->lock);
    return x->completed.wait_until(guard, deadline, [x] { return x->inFlight == 0; });
}

/* Waits for the batch's OUT transfers, at most until the deadline. */
bool sAwaitBatch(tsusb_transfers* x, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(x->lock);
    return x->completed.wait_until(guard, deadline, [x] {
        for (size_t i = 0; i < x->batch.load(); ++i)
            if (x->out[i].state.load() == kInFlight) return false;
        return true;
    });
}

}  // namespace

tsusb_transfers* tsusb_transfers_start(libusb_context* context, libusb_device_handle* handle,
                                       uint8_t readEndpoint, uint8_t writeEndpoint,
                                       size_t largestChunk, unsigned writeTimeoutMs) {
    if (!context || !handle || largestChunk == 0) return nullptr;
    tsusb_transfers* x = new (std::nothrow) tsusb_transfers();
    if (!x) return nullptr;
    x->context = context;
    x->handle = handle;
    x->readEndpoint = readEndpoint;
    x->writeTimeoutMs = writeTimeoutMs;
    x->ready = aStreamWake_Create();
    bool ok = x->ready >= 0;
    for (Slot& s : x->in) {
        ok = ok && sPrepare(x, &s, TSUSB_READ_BUFFER_SIZE);
        /* No time-out: an idle IN transfer waits for the device as long as
         * the link lives, and costs nothing meanwhile. */
        if (ok)
            libusb_fill_bulk_transfer(s.transfer, handle, readEndpoint, s.buffer.data(),
                                      TSUSB_READ_BUFFER_SIZE, sInDone, &s, 0);
    }
    for (size_t i = 0; i < TSUSB_OUT_TRANSFERS; ++i) {
        Slot& s = x->out[i];
        s.index = i;
        ok = ok && sPrepare(x, &s, largestChunk);
        if (ok)
            libusb_fill_bulk_transfer(s.transfer, handle, writeEndpoint, s.buffer.data(), 0,
                                      sOutDone, &s, writeTimeoutMs);
    }
    if (!ok || tsusb_events_start(context) != aErrNone) {
        sFree(x);
        return nullptr;
    }
    bool any = false;
    for (Slot& s : x->in) any = sSubmit(x, &s) || any;
    if (!any) {
        tsusb_events_stop(context);
        sFree(x);
        return nullptr;
    }
    return x;
}

bool tsusb_transfers_stop(tsusb_transfers** transfers) {
    if (!transfers || !*transfers) return true;
    tsusb_transfers* x = *transfers;
    *transfers = nullptr;
    std::vector<libusb_transfer*> flying;
    {
        std::lock_guard<std::mutex> guard(x->lock);
        for (Slot& s : x->in)
            if (s.state.load() == kInFlight) flying.push_back(s.transfer);
        for (Slot& s : x->out)
            if (s.state.load() == kInFlight) flying.push_back(s.transfer);
    }
    /* One that completes meanwhile is simply not found. */
    for (libusb_transfer* t : flying) libusb_cancel_transfer(t);
    if (!sAwaitQuiet(x, std::chrono::steady_clock::now() + kReapWait)) {
        /* Freeing a transfer libusb still owns would corrupt it: keep it. */
        aDebugging_Printf(aDEBUG_USB, "transfers not reaped; kept");
        return false;
    }
    tsusb_events_stop(x->context);
    sFree(x);
    return true;
}

tsusb_take tsusb_transfers_get(tsusb_transfers* x, uint8_t* byte) {
    /* Empty completions are skipped, at most once round the queue. */
    for (size_t seen = 0; seen < TSUSB_IN_TRANSFERS; ++seen) {
        Slot& s = x->in[x->head];
        if (s.state.load(std::memory_order_acquire) != kDone) break;
        if (s.status == LIBUSB_TRANSFER_COMPLETED && s.cursor < s.length) {
            *byte = s.buffer[s.cursor++];
            if (s.cursor == s.length) sRetireHead(x);
            return kTsusbTakeByte;
        }
        const int status = s.status;
        if (status == LIBUSB_TRANSFER_COMPLETED) {
            sRetireHead(x);
            continue;
        }
        if (status == LIBUSB_TRANSFER_STALL) {
            libusb_clear_halt(x->handle, x->readEndpoint);
            sRequeueHead(x);
            return kTsusbTakeStalled;
        }
        sRequeueHead(x);
        return kTsusbTakeFailed;
    }
    /* Nothing to hand out: the reader's time is free for the submissions. */
    sRequeueOwed(x);
    return kTsusbTakeNothing;
}

aErr tsusb_transfers_await(tsusb_transfers* x, uint32_t timeoutMs, int wake) {
    if (x->in[x->head].state.load() == kDone) return aErrNone;
    /* Never asleep with transfers set aside: the device could not answer. */
    sRequeueOwed(x);
    /* Taken before looking again, so that a completion after the look
     * still ends the wait. */
    aStreamWake_Take(x->ready);
    if (x->in[x->head].state.load() == kDone) return aErrNone;
    const aErr err = aStreamWake_Poll(x->ready, wake, timeoutMs, nullptr);
    return err == aErrNotReady ? err : static_cast<aErr>(aErrNone);
}

tsusb_batch tsusb_transfers_send(tsusb_transfers* x, const uint8_t* data,
                                 const size_t* chunkLengths, size_t chunks) {
    tsusb_batch result{0, LIBUSB_TRANSFER_COMPLETED, false};
    if (chunks > TSUSB_OUT_TRANSFERS) chunks = TSUSB_OUT_TRANSFERS;
    for (const Slot& s : x->out)
        if (s.state.load() == kInFlight) {
            /* Left over from a batch whose completions never came. */
            result.status = kNotSubmitted;
            return result;
        }
    x->batch.store(chunks);
    size_t offset = 0;
    for (size_t i = 0; i < chunks; ++i) {
        Slot& s = x->out[i];
        const size_t length = std::min(chunkLengths[i], s.buffer.size());
        std::copy(data + offset, data + offset + length, s.buffer.begin());
        offset += length;
        s.transfer->length = static_cast<int>(length);
        s.status = kNotSubmitted;
        s.length = 0;
        s.state.store(kIdle);
    }
    for (size_t i = 0; i < chunks; ++i)
        if (!sSubmit(x, &x->out[i])) break;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(x->writeTimeoutMs) + kCompletionSlack;
    if (!sAwaitBatch(x, deadline)) {
        for (size_t i = 0; i < chunks; ++i)
            if (x->out[i].state.load() == kInFlight) libusb_cancel_transfer(x->out[i].transfer);
        sAwaitBatch(x, std::chrono::steady_clock::now() + kCompletionSlack);
    }
    bool short_ = false;
    std::lock_guard<std::mutex> guard(x->lock);
    for (size_t i = 0; i < chunks; ++i) {
        const Slot& s = x->out[i];
        const bool done = s.state.load() == kDone;
        const size_t moved = done ? s.length : 0;
        if (short_) {
            result.scattered = result.scattered || moved > 0;
            continue;
        }
        result.sent += moved;
        /* A chunk that timed out after the device took all of it is
         * delivered: only bytes left behind make it short. */
        if (!done || moved < chunkLengths[i]) {
            short_ = true;
            result.status = done ? s.status : kNotSubmitted;
        }
    }
    return result;
}
