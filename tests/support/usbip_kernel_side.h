// The kernel's side of the USB/IP messages (usbip_protocol.h), for the tests
// and the fuzz target that play vhci_hcd: a command encoded as the kernel
// sends it, an answer decoded as the kernel reads it.
#ifndef TESTS_USBIP_KERNEL_SIDE_H
#define TESTS_USBIP_KERNEL_SIDE_H

#include <endian.h>

#include <cstring>
#include <vector>

#include "usbip_protocol.h"

namespace usbip {

namespace kernelside {

inline void put32(std::vector<uint8_t>& message, size_t at, uint32_t value) {
    const uint32_t wire = htobe32(value);
    std::memcpy(&message[at], &wire, sizeof wire);
}

inline uint32_t get32(const uint8_t* at) {
    uint32_t wire;
    std::memcpy(&wire, at, sizeof wire);
    return be32toh(wire);
}

}  // namespace kernelside

inline std::vector<uint8_t> encodeCommand(const Command& command) {
    using kernelside::put32;
    std::vector<uint8_t> message(kHeaderSize, 0);
    put32(message, 0, command.command);
    put32(message, 4, command.seqnum);
    put32(message, 8, command.devid);
    put32(message, 12, command.direction);
    put32(message, 16, command.endpoint);
    if (command.command == kCmdUnlink) {
        put32(message, 20, command.unlinkSeqnum);
        return message;
    }
    put32(message, 20, command.transferFlags);
    put32(message, 24, command.transferLength);
    put32(message, 28, command.startFrame);
    put32(message, 32, command.numberOfPackets);
    put32(message, 36, command.interval);
    std::memcpy(&message[40], command.setup, sizeof command.setup);
    return message;
}

struct Answer {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
};

// False when the header is neither RET_SUBMIT nor RET_UNLINK, or announces
// an out-of-range length.
inline bool decodeAnswer(const uint8_t (&header)[kHeaderSize], Answer& answer) {
    using kernelside::get32;
    answer = Answer{};
    answer.command = get32(header);
    answer.seqnum = get32(header + 4);
    answer.status = static_cast<int32_t>(get32(header + 20));
    if (answer.command == kRetSubmit) {
        answer.actualLength = get32(header + 24);
        return answer.actualLength <= kMaxTransferLength;
    }
    return answer.command == kRetUnlink;
}

}  // namespace usbip

#endif
