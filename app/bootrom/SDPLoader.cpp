/*
 * Talks to an i.MX boot ROM through a replaceable transport: it builds fixed-size command packets,
 * sends them and judges the replies. A transport has to be handed over with setLoader and opened
 * with init before the other calls have a device to reach. writeLoader and getFingerprint first
 * probe the ROM with status requests, then stream an image or read two fuse registers; startLoader
 * sends its jump without a probe and reports no result. Decoding a reply is left to the transport,
 * which knows how its replies are framed.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <string>

#include "Log.h"
#include "aByteOrder.h"

namespace {

constexpr int kReplyWaitMs = 100;
constexpr int kAliveAttempts = 5;

void _putBig32(ByteBuffer& b, uint32_t v) {
    uint8_t bytes[4];
    aByteOrder_PutBE32(bytes, v);
    b.insert(b.end(), bytes, bytes + sizeof bytes);
}

// The fields take 1 + 2 + 4 + 1 + 4 = 12 bytes, so the fill adds five zeros to reach 17.
// Everything is appended, so the layout holds only if the buffer comes in empty.
void _command(ByteBuffer& b, uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
    b.push_back(SDPLoader::REPORT_COMMAND);
    b.push_back(type);
    b.push_back(type);
    _putBig32(b, address);
    b.push_back(format);
    _putBig32(b, count);
    SDPLoader::_fillCommand(b);
}

}  // namespace

// Only grows a buffer; one that already has 17 bytes or more is left uncut.
void SDPLoader::_fillCommand(ByteBuffer& buffer) {
    if (buffer.size() < MAX_COMMAND_BYTES) buffer.resize(MAX_COMMAND_BYTES, 0);
}

void SDPLoader::_createStatusPacket(ByteBuffer& buffer) {
    buffer.clear();
    _command(buffer, CMD_ERROR_STATUS, 0, 0, 0);
}

void SDPLoader::_createWriteFilePacket(ByteBuffer& buffer, uint32_t address, uint32_t size) {
    buffer.clear();
    _command(buffer, CMD_WRITE_FILE, address, FORMAT_32, size);
}

void SDPLoader::_createJumpPacket(ByteBuffer& buffer, uint32_t address) {
    _command(buffer, CMD_JUMP_ADDRESS, address, 0, 0);
}

void SDPLoader::_create4ByteReadRegisterPacket(ByteBuffer& buffer, uint32_t address) {
    buffer.clear();
    _command(buffer, CMD_READ_REGISTER, address, FORMAT_32, 4);
}

void SDPLoader::_printBuffer(const ByteBuffer& buffer) {
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    // Several calls, each well inside the log's line buffer.
    std::string text;
    // A byte needs at most two hex digits, a space and the terminator, so four of these eight
    // places are used.
    char item[8];
    for (uint8_t b : buffer) {
        snprintf(item, sizeof(item), "%X ", b);
        text += item;
        // Checked after each byte, so a piece handed to the log has at most 1503 characters.
        if (text.size() > 1500) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& loader) {
    // Refusing before the move is what leaves the caller's pointer intact.
    if (!loader || loader_) return false;
    loader_ = std::move(loader);
    return true;
}

int SDPLoader::init() {
    if (!loader_) return 1;
    return loader_->init() ? 0 : static_cast<int>(aErrIO);
}

// Uses loader_ unchecked, so callers must have made sure that a transport is set.
ByteBuffer SDPLoader::_exchange(const ByteBuffer& command) {
    const ssize_t written = loader_->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(command);
    ByteBuffer reply;
    const ssize_t read = loader_->readData(reply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    _printBuffer(reply);
    return reply;
}

// The null check here also covers writeLoader and getFingerprint, which use loader_ only after
// this has returned true.
bool SDPLoader::_isConnectionAlive() {
    if (!loader_) return false;
    ByteBuffer command;
    for (int attempt = 0; attempt < kAliveAttempts; ++attempt) {
        _createStatusPacket(command);
        const ByteBuffer reply = _exchange(command);
        uint32_t status = 0;
        // Any reply the transport can decode counts as alive; the status value itself is not
        // examined.
        if (loader_->getDataFromBuffer(reply, 0, status)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

uint8_t SDPLoader::writeLoader(const ByteBuffer& image, uint32_t address) {
    if (!_isConnectionAlive()) return kNoAck;

    ByteBuffer command;
    // The ROM is told the full image size up front, so the data packets below must add up to
    // exactly that many bytes.
    _createWriteFilePacket(command, address, static_cast<uint32_t>(image.size()));
    ssize_t written = loader_->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(command);

    // One byte of each packet goes to the report ID, leaving 1023 for the image. A 2500-byte image
    // goes out as 1023, 1023 and 454 bytes.
    const size_t payloadMax = MAX_WRITE_BYTES - 1;
    size_t position = 0;
    int total = 0;
    int loop = 0;
    ByteBuffer packet;
    while (position < image.size()) {
        ByteBuffer unexpected;
        // A zero wait only polls, so the transfer is not slowed. The ROM has nothing to say until
        // the image is complete, so bytes arriving here end the transfer.
        const ssize_t got = loader_->readData(unexpected, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(unexpected);
        if (!unexpected.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kUnexpectedData;
        }
        const size_t payload = std::min(payloadMax, image.size() - position);
        packet.assign(1, REPORT_DATA);
        packet.insert(packet.end(), image.begin() + static_cast<ptrdiff_t>(position),
                      image.begin() + static_cast<ptrdiff_t>(position + payload));
        written = loader_->writeData(packet);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, total, loop, static_cast<long>(position),
                 static_cast<ssize_t>(packet.size()));
        // The HID transport counts the report ID, the serial one does not:
        // either way fewer than the payload bytes means the image is cut.
        if (written < static_cast<ssize_t>(payload)) {
            Log::log(DEBUG_iMXSerial, "Error writing loader data (%zd of %zu bytes). Aborting\n",
                     written, payload);
            return kNotComplete;
        }
        position += payload;
        total += static_cast<int>(payload);
        ++loop;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    ByteBuffer reply;
    loader_->readData(reply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    // Must start at zero because getDataFromBuffer ORs the reply word in; leftover bits would
    // spoil the comparison.
    uint32_t word = 0;
    if (loader_->getDataFromBuffer(reply, 0, word) && word == WRITE_FILE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kOK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return kNotComplete;
}

void SDPLoader::startLoader(uint32_t address) {
    if (!loader_) return;
    ByteBuffer command;
    _createJumpPacket(command, address);
    const ssize_t written = loader_->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(command);
    // The reply is read but not judged, so a caller cannot tell from here whether the jump was
    // accepted.
    ByteBuffer reply;
    loader_->readData(reply, kReplyWaitMs);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
    ByteBuffer command;
    _create4ByteReadRegisterPacket(command, address);
    const ByteBuffer reply = _exchange(command);
    // Cleared for the same OR behaviour, so whatever the caller had in value cannot leak into the
    // result.
    value = 0;
    return loader_->getDataFromBuffer(reply, 0, value);
}

uint8_t SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!_isConnectionAlive()) return kNoAck;
    uint32_t cfg0 = 0, cfg1 = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, cfg0))
        return kRegisterRead;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, cfg1))
        return kRegisterRead;
    // CFG1 forms the upper half: cfg0 = 0x11111111 and cfg1 = 0x22222222 give 0x2222222211111111.
    // The output is written only after both reads succeed, so on failure it keeps its old value.
    fingerprint = (uint64_t(cfg1) << 32) | cfg0;
    return kOK;
}
