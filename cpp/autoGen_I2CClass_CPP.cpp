/*
 * Builds I2C reads, writes and pull-up switching as request packets and checks the status byte of
 * the answer. These three calls check their arguments, lay out the request and hand it to
 * transfer, which sends it and waits for the matching reply. setSpeed only stores the code; it
 * goes out as the fourth byte of later reads and writes, so it must be set before the transfer it
 * is meant for.
 */
#include "autoGen_I2CClass_CPP.h"

#include <string.h>

#include "Module.h"

namespace {

constexpr uint8_t kStatusIndex = 4;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kPullupAddress = 1;

bool sBound(Module* module) {
    return module && module->getLink();
}

}  // namespace

void I2CClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, cmdI2C, index);
}

aErr I2CClass::setSpeed(uint8_t code) {
    if (!sBound(entityModule())) return aErrResource;
    if (code > 3) return aErrParam;
    speed = code;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) {
    if (!sBound(entityModule())) return aErrResource;
    if (!code) return aErrParam;
    *code = speed;
    return aErrNone;
}

aErr I2CClass::transfer(const uint8_t* request, uint8_t length, const uint8_t* match,
                        uint8_t matchLength, uint8_t* reply, uint8_t* replyLength) {
    aErr err = sendPacket(cmdI2C, length, request);
    if (err != aErrNone) return err;
    uint8_t prefix[aPACKET_MAX_DATA] = {cmdI2C};
    memcpy(prefix + 1, match, matchLength);
    *replyLength = static_cast<uint8_t>(matchLength + 1);
    err = receivePacket(prefix, replyLength, reply);
    if (err != aErrNone) return err;
    // Makes sure the status byte is present, and lets read subtract 5 from the reply length
    // without going below zero.
    if (*replyLength <= kStatusIndex) return aErrPacket;
    // Status 0x85 returns error 5; bits 0 to 6 are ignored when bit 7 is clear.
    if (reply[kStatusIndex] & kStatusFailed) return static_cast<aErr>(reply[kStatusIndex] & 0x7F);
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (!sBound(entityModule())) return aErrResource;
    if (length > kMaxTransfer) return aErrSize;
    if (!buffer && length) return aErrParam;
    const uint8_t target = static_cast<uint8_t>(address | 1);
    const uint8_t request[] = {getIndex(), target, length, speed};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = transfer(request, sizeof request, request, 2, reply, &replyLength);
    if (err != aErrNone) return err;
    size_t n = reply[3];
    if (n > length) n = length;
    // The module's count is limited by what arrived: if it says 8 but the reply is 10 bytes long,
    // only 10 - 5 = 5 bytes are copied.
    if (n > static_cast<size_t>(replyLength - (kStatusIndex + 1)))
        n = replyLength - (kStatusIndex + 1);
    memcpy(buffer, reply + kStatusIndex + 1, n);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* bytes) {
    if (!sBound(entityModule())) return aErrResource;
    if (length > kMaxTransfer) return aErrSize;
    if (!bytes && length) return aErrParam;
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, speed};
    if (length) memcpy(request + 4, bytes, length);
    // A write's reply carries 0 where the request had the length, so the request's own bytes can't
    // serve as the match.
    const uint8_t match[] = {getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return transfer(request, static_cast<uint8_t>(4 + length), match, sizeof match, reply,
                    &replyLength);
}

aErr I2CClass::setPullup(bool on) {
    if (!sBound(entityModule())) return aErrResource;
    const uint8_t request[] = {getIndex(), kPullupAddress, static_cast<uint8_t>(on ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return transfer(request, sizeof request, request, 2, reply, &replyLength);
}
