// Store slots (command 4): open, read, write and close through handles.
#include <algorithm>

#include "SimModule.h"
#include "SimModuleImpl.h"

namespace tsim {

// Gives store slots file-like access through a small table of handles. Operations 1 and 2 report
// capacity and size, 3 and 4 open a slot for reading or writing, and 6, 7 and 8 read, write and
// close through the returned handle. Writes go straight into the slot, so closing only frees the
// handle, and slot and setSlot work on the same bytes. Error replies set 0x80 in the operation
// byte.
std::vector<uint8_t> SimModule::slot(int store, int slot) const {
    if (store < 0 || store >= kStores || slot < 0 || slot >= kSlotsPerStore) return {};
    return slots_[store][slot];
}

void SimModule::setSlot(int store, int slot, const std::vector<uint8_t>& bytes) {
    if (store < 0 || store >= kStores || slot < 0 || slot >= kSlotsPerStore) return;
    slots_[store][slot].assign(bytes.begin(),
                               bytes.begin() + std::min(bytes.size(), kSlotCapacity));
}

void SimModule::sSlot(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    const uint8_t op = d[1];
    const uint8_t errOp = op | 0x80;
    if (op >= 1 && op <= 4) {
        const uint8_t store = d.size() > 2 ? d[2] : 0;
        const uint8_t slot = d.size() > 3 ? d[3] : 0;
        auto fail = [&](aErr code) {
            r.replies.push_back({kCmdSlot, errOp, store, slot, static_cast<uint8_t>(code)});
        };
        if (d.size() < 4) return fail(aErrShortCommand);
        if (store >= kStores || slot >= kSlotsPerStore) return fail(aErrIndexRange);
        std::vector<uint8_t> reply = {kCmdSlot, op, store, slot};
        if (op == 1) {
            put16(reply, static_cast<uint16_t>(kSlotCapacity));
        } else if (op == 2) {
            put16(reply, static_cast<uint16_t>(slots_[store][slot].size()));
        } else {
            const bool writing = op == 4;
            int free = -1;
            for (int h = 0; h < kHandles; ++h) {
                const Handle& x = handles_[h];
                // Several readers may share a slot, but a writer needs it alone. The loop goes on
                // after finding a free handle, because a later one may hold the conflict.
                if (x.open && x.store == store && x.slot == slot && (x.writing || writing))
                    return fail(aErrBusy);
                if (!x.open && free < 0) free = h;
            }
            if (free < 0) return fail(aErrResource);
            handles_[free] = Handle{true, writing, store, slot, 0};
            // Opening for writing empties the slot at once, so the old content is gone even if
            // nothing is written.
            if (writing) slots_[store][slot].clear();
            reply.push_back(static_cast<uint8_t>(free));
        }
        r.replies.push_back(reply);
        return;
    }
    const uint8_t h = d.size() > 2 ? d[2] : 0;
    auto fail = [&](aErr code) {
        r.replies.push_back({kCmdSlot, errOp, h, static_cast<uint8_t>(code)});
    };
    if (op < 6 || op > 8) return fail(aErrInvalidOption);
    if (d.size() < 3) return fail(aErrShortCommand);
    if (h >= kHandles || !handles_[h].open) return fail(aErrParam);
    Handle& handle = handles_[h];
    std::vector<uint8_t>& content = slots_[handle.store][handle.slot];
    if (op == 6) {
        if (handle.writing) return fail(aErrMode);
        // A 60-byte slot is read as 25, 25 and 10 bytes, and the next read gives aErrEOF; an empty
        // slot gives it on the first.
        if (handle.position >= content.size()) return fail(aErrEOF);
        size_t n = std::min<size_t>(25, content.size() - handle.position);
        std::vector<uint8_t> reply = {kCmdSlot, 6, h};
        reply.insert(reply.end(), content.begin() + handle.position,
                     content.begin() + handle.position + n);
        handle.position += n;
        r.replies.push_back(reply);
    } else if (op == 7) {
        if (!handle.writing) return fail(aErrMode);
        if (d.size() < 4) return fail(aErrShortCommand);
        if (content.size() + (d.size() - 3) > kSlotCapacity) return fail(aErrOverrun);
        // The checksum wraps at 256: bytes 200 and 100 add up to 300 and are answered as 44.
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
        content.insert(content.end(), d.begin() + 3, d.end());
        r.replies.push_back({kCmdSlot, 7, h, sum});
    } else {
        handle = Handle();
        r.replies.push_back({kCmdSlot, 8, h, 0});
    }
}

}  // namespace tsim
