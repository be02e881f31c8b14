#include "functionfs_descriptors.h"

#include <endian.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cstring>

namespace {

// The first `size` bytes of `block`, as FunctionFS reads them.
template <typename Block>
std::vector<uint8_t> bytesOf(const Block& block, size_t size = sizeof(Block)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// The descriptors block FunctionFS takes on ep0: one speed's set, `body`,
// after the head and that speed's count of descriptors.
std::vector<uint8_t> descriptorsBlock(uint32_t speedFlag, const std::vector<uint8_t>& body) {
    struct {
        usb_functionfs_descs_head_v2 head;
        __le32 count;
    } __attribute__((packed)) head{};
    head.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    head.head.length = htole32(static_cast<uint32_t>(sizeof head + body.size()));
    head.head.flags = htole32(speedFlag);
    head.count = htole32(static_cast<uint32_t>(descriptorsIn(body).size()));
    std::vector<uint8_t> out(sizeof head + body.size());
    std::memcpy(out.data(), &head, sizeof head);
    std::copy(body.begin(), body.end(), out.begin() + sizeof head);
    return out;
}

}  // namespace

std::vector<uint8_t> interfaceDescriptors(const Descriptors& descriptors) {
    const std::vector<uint8_t>& all = descriptors.configuration;
    return all.size() > USB_DT_CONFIG_SIZE ? std::vector<uint8_t>(all.begin() + USB_DT_CONFIG_SIZE, all.end())
                                           : std::vector<uint8_t>{};
}

std::vector<uint8_t> functionfsDescriptors(const Descriptors& descriptors) {
    return descriptorsBlock(FUNCTIONFS_HAS_FS_DESC, interfaceDescriptors(descriptors));
}

std::vector<uint8_t> functionfsHeldOutEndpoints(int count) {
    std::vector<uint8_t> body;
    for (int number = 1; number <= count; ++number) {
        usb_endpoint_descriptor endpoint{};
        endpoint.bLength = USB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = USB_DT_ENDPOINT;
        endpoint.bEndpointAddress = static_cast<uint8_t>(USB_DIR_OUT | number);
        endpoint.bmAttributes = USB_ENDPOINT_XFER_BULK;
        endpoint.wMaxPacketSize = htole16(512);  // a high-speed bulk endpoint's
        const std::vector<uint8_t> bytes = bytesOf(endpoint, USB_DT_ENDPOINT_SIZE);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    return descriptorsBlock(FUNCTIONFS_HAS_HS_DESC, body);
}

std::vector<uint8_t> functionfsStrings() {
    usb_functionfs_strings_head head{};
    head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    head.length = htole32(sizeof head);
    head.str_count = 0;
    head.lang_count = 0;
    return bytesOf(head);
}
