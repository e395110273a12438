// The on-device loader (command 95): a loader image on the running
// firmware, pieces written to flash in the loader, and the identity a
// firmware's image marker gives after REBOOT.
#include <algorithm>

#include "BirdWriter.h"
#include "SimModule.h"
#include "SimModuleImpl.h"
#include "aUEI.h"
#include "aVersion.h"

namespace tsim {

void SimModule::sLoader(const std::vector<uint8_t>& d, const FaultDecision& f, Result& r) {
    if (d.size() < 2) return;
    auto statusReply = [&](uint8_t status) {
        return std::vector<uint8_t>{kCmdUpgrade, kUpStatus, status};
    };
    switch (d[1]) {
        case kUpInit: {
            std::vector<uint8_t> reply = {kCmdUpgrade, kUpInit};
            put32(reply, config_.loadBase);
            // INIT starts a loader image, also on a running loader: a device
            // left in its loader by a failed update takes the whole update
            // again.
            loaderRam_.clear();
            receivingLoader_ = true;
            prepared_ = false;
            piece_.clear();
            r.replies.push_back(reply);
            return;
        }
        case kUpPrepare: {
            if (d.size() < 7) {
                std::vector<uint8_t> reply = statusReply(aErrShortCommand);
                put16(reply, 0);
                r.replies.push_back(reply);
                return;
            }
            // The address is in bytes 3 to 6, which is why seven bytes are required; byte 2 is not
            // looked at.
            target_ = aUEI_RetrieveInt(d.data() + 3);
            ramCursor_ = target_;
            piece_.clear();
            // A fault status leaves the piece unprepared, so the DATA chunks that follow are
            // answered with a count of 0.
            prepared_ = f.status == 0;
            std::vector<uint8_t> reply = statusReply(f.status);
            put16(reply, config_.blockSize);
            r.replies.push_back(reply);
            return;
        }
        case kUpData: {
            const size_t n = d.size() - 2;
            size_t accepted = 0;
            if (f.countDelta != 0) {
                // A loader that reports a wrong count has refused the chunk.
                int reported = static_cast<int>(n) + f.countDelta;
                // With 20 bytes and a delta of -3 the reply says 17, yet nothing is stored.
                r.replies.push_back(
                    {kCmdUpgrade, kUpData, static_cast<uint8_t>(std::clamp(reported, 0, 255))});
                r.note = "chunk refused";
                return;
            }
            if (prepared_) {
                const size_t capacity = loaderImageMode() ? kLoaderCapacity : config_.blockSize;
                // Takes only what still fits and reports that number: with a block size of 256 and
                // 250 bytes held, a chunk of 20 is accepted as 6.
                accepted = std::min(n, capacity - std::min(capacity, piece_.size()));
                piece_.insert(piece_.end(), d.begin() + 2, d.begin() + 2 + accepted);
                if (loaderImageMode()) {
                    loaderRam_.write(ramCursor_, d.data() + 2, accepted);
                    ramCursor_ += static_cast<uint32_t>(accepted);
                }
            }
            r.replies.push_back({kCmdUpgrade, kUpData, static_cast<uint8_t>(accepted)});
            return;
        }
        case kUpSum: {
            uint32_t sum = 0;
            for (uint8_t b : piece_) sum += b;
            if (f.badSum) sum += 1;
            uint8_t status = f.status ? f.status : prepared_ ? 0 : static_cast<uint8_t>(aErrMode);
            std::vector<uint8_t> reply = statusReply(status);
            put32(reply, sum);
            r.replies.push_back(reply);
            return;
        }
        case kUpWrite: {
            uint8_t status = 0;
            if (d.size() < 4)
                status = aErrShortCommand;
            else if (loaderImageMode() || !prepared_)
                status = aErrMode;
            else if (aUEI_RetrieveShort(d.data() + 2) != piece_.size())
                status = aErrSize;
            else if (f.status)
                status = f.status;
            if (status == 0) {
                flash_.write(target_, piece_.data(), piece_.size());
                // The target moves on and prepared_ stays set, so the next piece can follow
                // without another PREPARE: 256 bytes written at 0x1000 put the next at 0x1100.
                target_ += static_cast<uint32_t>(piece_.size());
            }
            // Cleared after a failed WRITE too, so the host must send the piece again.
            piece_.clear();
            r.replies.push_back(statusReply(status));
            return;
        }
        case kUpLoad:
            r.replies.push_back({kCmdUpgrade, kUpLoad});
            r.restart = Restart::Loader;
            return;
        case kUpReboot:
            r.restart = Restart::Firmware;
            return;
        default:
            r.note = "unknown loader operation";
            return;
    }
}

// Joins the chunks of one byte array in loaderIncoming_ and appends the finished array to piece_
// with a single reply. Each chunk ends in a trailer byte holding the sequence number and the
// continue flag. A wrong option, index or sequence is reported only on a last chunk, so middle
// chunks draw no error for it. The caller must pass at least two bytes.
void SimModule::sLoaderUEI(const std::vector<uint8_t>& d, Result& r) {
    const uint8_t option = d[1] & ueiOPTION_MASK;
    const uint8_t index = d.size() > 2 ? d[2] & ueiSPECIFIER_INDEX_MASK : 0;
    const uint8_t replyOption = static_cast<uint8_t>(option | ueiOPTION_ACK);
    auto fail = [&](aErr code) {
        loaderIncoming_ = Incoming();
        r.replies.push_back(ueiError(kCmdUpgrade, replyOption, index, code));
    };
    if (d.size() < 4) return fail(aErrShortCommand);
    const uint8_t trailer = d.back();
    const bool last = (trailer & ueiBYTES_CONTINUE) == 0;
    if (option != kUpDataUEI || mode_ != Mode::Loader || !config_.ueiData) {
        if (last) fail(aErrInvalidOption);
        return;
    }
    if (index != 0) {
        if (last) fail(aErrIndexRange);
        return;
    }
    const uint8_t sequence = trailer & ueiBYTES_SEQUENCE_MASK;
    Incoming& in = loaderIncoming_;
    const bool continues = in.active && in.next == sequence;  // 0 after 127 continues
    // A chunk 0 that does not continue starts a fresh array and drops a half-received one.
    if (!continues && sequence == 0) {
        in = Incoming();
        in.active = true;
    } else if (!continues) {
        in = Incoming();
        if (last) fail(aErrPacket);
        return;
    }
    in.bytes.insert(in.bytes.end(), d.begin() + 3, d.end() - 1);
    in.next = (sequence + 1) & ueiBYTES_SEQUENCE_MASK;
    if (!last) return;
    std::vector<uint8_t> bytes = std::move(in.bytes);
    in = Incoming();
    if (!prepared_) return fail(aErrMode);
    // Unlike DATA, an array that does not fit is refused whole, and piece_ keeps what it had.
    if (piece_.size() + bytes.size() > config_.blockSize) return fail(aErrOverrun);
    piece_.insert(piece_.end(), bytes.begin(), bytes.end());
    r.replies.push_back({kCmdUpgrade, replyOption, index});
}

// Looks in flash for the marker's 8-byte tag, rebuilds the record from the tag and the bytes after
// it, and lets FindMarker parse it. Without a usable marker the version, build and serial stay as
// they were.
void SimModule::takeIdentityFromFirmware() {
    const std::vector<uint8_t> magic(birdwriter::kMarkerTag, birdwriter::kMarkerTag + 8);
    std::vector<uint8_t> rest;
    if (flash_.find(magic, birdwriter::kMarkerSize - magic.size(), nullptr, &rest)) {
        std::vector<uint8_t> record = magic;
        record.insert(record.end(), rest.begin(), rest.end());
        if (auto marker = birdwriter::FindMarker(record.data(), record.size())) {
            version_ = aVersion_Pack(marker->major, marker->minor, marker->patch);
            build_ = marker->build;
            // A live loader becomes the device its firmware was made for.
            if (config_.identifier && marker->serial != 0) config_.serial = marker->serial;
        }
    }
}

}  // namespace tsim
