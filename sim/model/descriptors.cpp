#include "descriptors.h"

#include <cstdio>

namespace {

uint8_t low(unsigned value) {
    return static_cast<uint8_t>(value & 0xff);
}

uint8_t high(unsigned value) {
    return static_cast<uint8_t>(value >> 8 & 0xff);
}

}  // namespace

Descriptors buildDescriptors(uint16_t vendorId, uint16_t productId) {
    Descriptors d;
    d.report = {
        0x06, 0x00, 0xff,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xa1, 0x01,        // collection: application
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xff, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size: 8 bits
        0x95, 0x40,        //   report count: 64
        0x09, 0x01,        //   usage 1
        0x81, 0x02,        //   input: data, variable, absolute
        0x09, 0x01,        //   usage 1
        0x91, 0x02,        //   output: data, variable, absolute
        0xc0,              // end collection
    };
    const unsigned reportLength = static_cast<unsigned>(d.report.size());
    d.device = {
        18,   0x01,                           // device descriptor
        0x00, 0x02,                           // USB 2.0
        0x00, 0x00, 0x00,                     // class given by the interface
        64,                                   // control endpoint packet size
        low(vendorId),  high(vendorId),  low(productId), high(productId),
        0x00, 0x01,                           // device release 1.00
        0,    0,    0,                        // no manufacturer, product or serial string
        1,                                    // one configuration
    };
    d.hid = {
        9, 0x21,                              // HID descriptor
        0x11, 0x01,                           // HID 1.11
        0,                                    // no country
        1, 0x22, low(reportLength), high(reportLength),  // one report descriptor
    };
    const std::vector<uint8_t> interface = {
        9, 0x04, 0, 0,                        // interface 0, alternate setting 0
        2,                                    // two endpoints
        0x03, 0x00, 0x00,                     // HID, no boot interface
        0,                                    // no string
    };
    const std::vector<uint8_t> endpoints = {
        7, 0x05, 0x81, 0x03, 64, 0, 1,        // IN 0x81, interrupt, 64 bytes, every frame
        7, 0x05, 0x01, 0x03, 64, 0, 1,        // OUT 0x01, likewise
    };
    const unsigned total = 9 + static_cast<unsigned>(interface.size() + d.hid.size() + endpoints.size());
    d.configuration = {
        9, 0x02, low(total), high(total),
        1,                                    // one interface
        1,                                    // configuration value 1
        0,                                    // no string
        0x80,                                 // bus powered
        50,                                   // 100 mA
    };
    d.configuration.insert(d.configuration.end(), interface.begin(), interface.end());
    d.configuration.insert(d.configuration.end(), d.hid.begin(), d.hid.end());
    d.configuration.insert(d.configuration.end(), endpoints.begin(), endpoints.end());
    return d;
}

std::string sysfsDescriptorsHex(const Descriptors& descriptors) {
    std::string hex;
    char pair[3];
    for (const std::vector<uint8_t>* part : {&descriptors.device, &descriptors.configuration}) {
        for (uint8_t byte : *part) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            hex += pair;
        }
    }
    return hex;
}

namespace {

// Where the endpoint descriptor of `address` starts in the configuration;
// -1 when there is none.
long endpointDescriptorAt(const Descriptors& descriptors, uint8_t address) {
    const std::vector<uint8_t>& all = descriptors.configuration;
    for (size_t at = 0; at + 1 < all.size() && all[at] >= 2; at += all[at]) {
        if (all[at + 1] == 0x05 && all[at] >= 7 && at + 6 < all.size() && all[at + 2] == address) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

uint16_t deviceWord(const Descriptors& descriptors, size_t at) {
    return static_cast<uint16_t>(descriptors.device[at] | descriptors.device[at + 1] << 8);
}

}  // namespace

int endpointTransferType(const Descriptors& descriptors, uint8_t address) {
    if ((address & 0x7f) == 0) {
        return 0;
    }
    const long at = endpointDescriptorAt(descriptors, address);
    return at < 0 ? -1 : descriptors.configuration[at + 3] & 0x03;
}

int endpointInterval(const Descriptors& descriptors, uint8_t address) {
    const long at = endpointDescriptorAt(descriptors, address);
    return at < 0 ? -1 : descriptors.configuration[at + 6];
}

uint16_t vendorIdOf(const Descriptors& descriptors) {
    return deviceWord(descriptors, 8);
}

uint16_t productIdOf(const Descriptors& descriptors) {
    return deviceWord(descriptors, 10);
}
