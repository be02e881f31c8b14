// The descriptors of the emulated HID device: one configuration with one HID
// interface and two interrupt endpoints of 64 bytes, IN 0x81 and OUT 0x01.
#ifndef SIM_DESCRIPTORS_H
#define SIM_DESCRIPTORS_H

#include <cstdint>
#include <string>
#include <vector>

struct Descriptors {
    std::vector<uint8_t> device;         // 18 bytes
    std::vector<uint8_t> configuration;  // with the interface, HID and endpoint descriptors
    std::vector<uint8_t> hid;            // the HID descriptor, as inside the configuration
    std::vector<uint8_t> report;         // the HID report descriptor
};

// One vendor-defined input and one output report of 64 bytes, without report
// ids; the device has no strings (every string index is 0).
Descriptors buildDescriptors(uint16_t vendorId, uint16_t productId);

// The transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt) of the
// endpoint at `address`, as its descriptor gives it; -1 when the device has
// no such endpoint. Endpoint 0 is the control endpoint in both directions.
int endpointTransferType(const Descriptors& descriptors, uint8_t address);
// The bInterval of the endpoint at `address` (frames of 1 ms at full speed);
// -1 when the device has no such endpoint.
int endpointInterval(const Descriptors& descriptors, uint8_t address);

// The device descriptor's idVendor and idProduct.
uint16_t vendorIdOf(const Descriptors& descriptors);
uint16_t productIdOf(const Descriptors& descriptors);

// The device and the configuration descriptor in lower-case hex, as sysfs's
// `descriptors` attribute holds them.
std::string sysfsDescriptorsHex(const Descriptors& descriptors);

#endif
