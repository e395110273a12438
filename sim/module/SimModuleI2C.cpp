// The I2C bus (command 8): a router's bus holds the modules behind it.
#include <algorithm>

#include "SimModule.h"
#include "SimModuleImpl.h"

namespace tsim {

// Models the bus as a map from even address to the last bytes written there, where having an entry
// is what makes a device acknowledge. Requests carry the direction in the address's low bit, so it
// is masked off for lookups. Setting the targets drops the old contents and leaves each new one
// present but empty.
void SimModule::setI2CTargets(const std::vector<uint8_t>& addresses) {
    i2c_.clear();
    for (uint8_t a : addresses) i2c_[a & 0xFE];
}

std::vector<uint8_t> SimModule::i2cTarget(uint8_t address) const {
    auto it = i2c_.find(address & 0xFE);
    return it == i2c_.end() ? std::vector<uint8_t>() : it->second;
}

void SimModule::sI2C(const std::vector<uint8_t>& d, Result& r) {
    if (d.size() < 4) return;
    const uint8_t index = d[1];
    const uint8_t address = d[2];
    auto status = [&](uint8_t count, aErr code, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> reply = {kCmdI2C, index, address, count,
                                      static_cast<uint8_t>(code ? (0x80 | (code & 0x7F)) : 0)};
        reply.insert(reply.end(), bytes.begin(), bytes.end());
        r.replies.push_back(reply);
    };
    // The length tells this request from a transfer, which needs at least five bytes.
    if (d.size() == 4 && address == 1) {  // pull-up
        if (index != 0) return status(d[3], aErrIndexRange, {});
        pullup_ = d[3] ? 1 : 0;
        return status(d[3], aErrNone, {});
    }
    if (d.size() < 5) return;
    const uint8_t length = d[3];
    const bool read = (address & 1) != 0;
    if (index != 0) return status(read ? 0 : 0, aErrIndexRange, {});
    if (length > 23) return status(0, aErrSize, {});
    // Recorded before the lookup, so the history also holds writes that nobody acknowledged.
    if (!read) i2cWrites_.push_back(address);
    auto target = i2c_.find(address & 0xFE);
    if (target == i2c_.end()) return status(0, aErrIO, {});  // nobody acknowledged
    if (read) {
        // A read longer than the stored data is padded with zeros: 2 stored bytes and length 4
        // give two zeros at the end.
        std::vector<uint8_t> bytes(length, 0);
        std::copy_n(target->second.begin(), std::min<size_t>(length, target->second.size()),
                    bytes.begin());
        return status(length, aErrNone, bytes);
    }
    if (d.size() != 5u + length) return status(0, aErrSize, {});
    target->second.assign(d.begin() + 5, d.end());
    status(0, aErrNone, {});
}

}  // namespace tsim
