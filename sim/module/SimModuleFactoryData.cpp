// Factory data (command 0x5E): indexes written and read in chunks.
#include <algorithm>

#include "SimModule.h"
#include "SimModuleImpl.h"
#include "aUEI.h"

namespace tsim {

// Moves factory data in and out in chunks, with one transfer shared by all indexes, and gives the
// owner direct access to the same storage. A request flagged 0x40 starts a transfer, later ones
// must keep its index and direction, and a closing request states the total byte count. Written
// bytes gather in factoryTransfer_ and replace the stored ones only when that count matches, so an
// abandoned or failed write leaves the old data whole.
std::vector<uint8_t> SimModule::factoryData(int index) const {
    if (index < 0 || index >= kFactoryIndexes) return {};
    return factory_[index];
}

void SimModule::setFactoryData(int index, const std::vector<uint8_t>& bytes) {
    if (index < 0 || index >= kFactoryIndexes) return;
    factory_[index].assign(bytes.begin(), bytes.begin() + std::min(bytes.size(), kFactoryCapacity));
}

void SimModule::sFactory(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 2) return;
    const uint8_t flags = d[1];
    FactoryTransfer& t = factoryTransfer_;
    if (flags & 0x20) {  // closing request: 0x5E, 0x20, count
        // Copied first, because both outcomes reset t and the reply still has to name the index.
        const uint8_t index = t.index;
        auto fail = [&](aErr code) {
            r.replies.push_back(
                {kCmdFactory, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(code)});
            t = FactoryTransfer();
        };
        if (d.size() < 4) return fail(aErrShortCommand);
        if (!t.active) return fail(aErrMode);
        const size_t count = aUEI_RetrieveShort(d.data() + 2);
        if (t.writing) {
            if (count != t.bytes.size()) return fail(aErrSize);
            factory_[index] = t.bytes;
        } else if (count != t.count) {
            return fail(aErrSize);
        }
        t = FactoryTransfer();
        r.replies.push_back({kCmdFactory, index});
        return;
    }
    const uint8_t index = flags & 0x0F;
    const bool first = (flags & 0x40) != 0;
    const bool write = (flags & 0x10) != 0;
    auto fail = [&](aErr code) {
        r.replies.push_back(
            {kCmdFactory, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(code)});
        t = FactoryTransfer();
    };
    if (first) {
        // A first chunk silently replaces a transfer that was still open.
        t = FactoryTransfer();
        t.active = true;
        t.writing = write;
        t.index = index;
    } else if (!t.active || t.index != index || t.writing != write) {
        return fail(aErrMode);
    }
    if (write) {
        if (t.bytes.size() + (d.size() - 2) > kFactoryCapacity) return fail(aErrOverrun);
        t.bytes.insert(t.bytes.end(), d.begin() + 2, d.end());
        r.replies.push_back({kCmdFactory, index});
        return;
    }
    const std::vector<uint8_t>& content = factory_[index];
    // The inner min keeps the subtraction from going below zero. With 60 stored bytes the replies
    // carry 26, 26 and 8, further reads carry none, and the close must then say 60.
    size_t n = std::min<size_t>(26, content.size() - std::min(content.size(), t.count));
    std::vector<uint8_t> reply = {kCmdFactory, index};
    reply.insert(reply.end(), content.begin() + t.count, content.begin() + t.count + n);
    t.count += n;
    r.replies.push_back(reply);
}

}  // namespace tsim
