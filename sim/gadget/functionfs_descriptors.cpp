/*
 * Builds the byte blocks that are written to a FunctionFS ep0 before binding, descriptors first
 * and then strings. Both descriptor builders pass raw USB descriptors and one speed flag to a
 * shared packer, which puts a 16-byte little-endian header in front. No state is kept between
 * calls.
 */
#include "functionfs_descriptors.h"

#include <linux/usb/functionfs.h>

#include <iterator>

namespace {

void putLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift & 0xff));
    }
}

// Overwrites bytes already in `out`, so at + 4 must not exceed its size.
void setLe32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i) & 0xff);
    }
}

}  // namespace

std::vector<uint8_t> interfaceDescriptors(const Descriptors& descriptors) {
    const std::vector<uint8_t>& all = descriptors.configuration;
    // With fewer than 9 bytes, begin() + 9 would lie past the end.
    return all.size() > 9 ? std::vector<uint8_t>(all.begin() + 9, all.end()) : std::vector<uint8_t>{};
}

namespace {

// The descriptors block FunctionFS takes on ep0: one speed's set, `body`.
std::vector<uint8_t> descriptorsBlock(uint32_t speedFlag, const std::vector<uint8_t>& body) {
    uint32_t count = 0;
    // Steps by each descriptor's own length byte; a length of 0 would never advance, so anything
    // under 2 ends the walk.
    for (size_t at = 0; at < body.size() && body[at] >= 2; at += body[at]) {
        ++count;
    }
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putLe32(out, 0);  // the length, set below
    putLe32(out, speedFlag);
    putLe32(out, count);
    out.insert(out.end(), body.begin(), body.end());
    // The length includes the header: three held endpoints give 16 + 3 * 7 = 37.
    setLe32(out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

}  // namespace

std::vector<uint8_t> functionfsDescriptors(const Descriptors& descriptors) {
    return descriptorsBlock(FUNCTIONFS_HAS_FS_DESC, interfaceDescriptors(descriptors));
}

std::vector<uint8_t> functionfsHeldOutEndpoints(int count) {
    std::vector<uint8_t> body;
    // The number serves as the endpoint address: bit 7 clear means OUT, and USB allows 1 to 15.
    for (int number = 1; number <= count; ++number) {
        // bulk OUT, 512 bytes: a high-speed bulk endpoint
        const uint8_t endpoint[] = {0x07, 0x05, static_cast<uint8_t>(number), 0x02, 0x00, 0x02, 0x00};
        body.insert(body.end(), std::begin(endpoint), std::end(endpoint));
    }
    return descriptorsBlock(FUNCTIONFS_HAS_HS_DESC, body);
}

std::vector<uint8_t> functionfsStrings() {
    std::vector<uint8_t> out;
    putLe32(out, FUNCTIONFS_STRINGS_MAGIC);
    // The whole block's length: four 32-bit words, this one included.
    putLe32(out, 16);
    putLe32(out, 0);  // strings
    putLe32(out, 0);  // languages
    return out;
}
