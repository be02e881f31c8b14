// The USB/IP messages between vhci_hcd and a device served on a stream
// socket: the kernel sends CMD_SUBMIT and CMD_UNLINK, the device answers
// RET_SUBMIT and RET_UNLINK. Every field is big-endian on the wire.
#ifndef USBIP_PROTOCOL_H
#define USBIP_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbip {

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirectionOut = 0;
constexpr uint32_t kDirectionIn = 1;
// Every header, command or answer, has this size.
constexpr size_t kHeaderSize = 48;
// Longest transfer we accept: a kernel asking for more is not talking to us.
constexpr uint32_t kMaxTransferLength = 1 << 16;

struct Command {
    uint32_t command = 0;  // kCmdSubmit or kCmdUnlink
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t endpoint = 0;  // the number, without the direction bit
    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    uint32_t transferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t interval = 0;
    uint8_t setup[8] = {};
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
};

// Decodes a header; false when it is neither CMD_SUBMIT nor CMD_UNLINK, or
// announces an out-of-range length. For a CMD_SUBMIT in the OUT direction,
// transferLength bytes of data follow the header on the wire.
bool decodeCommand(const uint8_t (&header)[kHeaderSize], Command& command);

// RET_SUBMIT for `seqnum`: status 0 or a negative errno; the data (an IN
// transfer's) follow the header. For an OUT transfer, pass no data and the
// length that was written.
std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData,
                                     uint32_t outLength = 0);
// RET_UNLINK for `seqnum`: -ECONNRESET when the transfer was still pending, 0
// when it had already completed.
std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status);

}  // namespace usbip

#endif
