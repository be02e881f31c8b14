/*
 * Translates between the big-endian headers of USB/IP and host-order values: serve() has each
 * fixed-size header decoded and checked here before acting on it, and the replies are built as
 * whole messages ready to send.
 */
#include "usbip_protocol.h"

#include <cstring>

namespace usbip {
namespace {

uint32_t get32(const uint8_t* at) {
    // Widened before the shift: a byte of 0x80 or more, promoted to int, would not fit after a
    // shift by 24.
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool decodeCommand(const uint8_t (&header)[kHeaderSize], Command& command) {
    command = Command{};
    command.command = get32(header);
    command.seqnum = get32(header + 4);
    command.devid = get32(header + 8);
    command.direction = get32(header + 12);
    command.endpoint = get32(header + 16);
    // An unlink returns before the checks below, so its direction and endpoint are unchecked.
    if (command.command == kCmdUnlink) {
        command.unlinkSeqnum = get32(header + 20);
        return true;
    }
    if (command.command != kCmdSubmit || command.direction > kDirectionIn || command.endpoint > 15) {
        return false;
    }
    command.transferFlags = get32(header + 20);
    command.transferLength = get32(header + 24);
    command.startFrame = get32(header + 28);
    command.numberOfPackets = get32(header + 32);
    command.interval = get32(header + 36);
    std::memcpy(command.setup, header + 40, sizeof command.setup);
    // serve() allocates this many bytes for OUT data, so a larger length is refused first, which
    // ends the connection.
    return command.transferLength <= kMaxTransferLength;
}

std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData,
                                     uint32_t outLength) {
    std::vector<uint8_t> message(kHeaderSize + inData.size(), 0);
    put32(&message[0], kRetSubmit);
    put32(&message[4], seqnum);
    put32(&message[20], static_cast<uint32_t>(status));
    // Eight bytes of IN data give 8; without data outLength counts, 0 by default.
    put32(&message[24], inData.empty() ? outLength : static_cast<uint32_t>(inData.size()));
    std::copy(inData.begin(), inData.end(), message.begin() + kHeaderSize);
    return message;
}

std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status) {
    std::vector<uint8_t> message(kHeaderSize, 0);
    put32(&message[0], kRetUnlink);
    put32(&message[4], seqnum);
    // A negative errno travels as two's complement: -104 becomes 0xFFFFFF98.
    put32(&message[20], static_cast<uint32_t>(status));
    return message;
}

}  // namespace usbip
