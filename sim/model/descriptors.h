// The descriptors of the emulated HID device: one configuration with one HID
// interface and two interrupt endpoints of 64 bytes, IN 0x81 and OUT 0x01.
#ifndef SIM_DESCRIPTORS_H
#define SIM_DESCRIPTORS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usb_vocabulary.h"

// The device's two endpoints, besides endpoint 0.
constexpr uint8_t kInEndpoint = USB_DIR_IN | 1;
constexpr uint8_t kOutEndpoint = USB_DIR_OUT | 1;

// A string descriptor's place: its index and language. String 0, the list
// of languages, is at {0, 0}.
struct StringKey {
    uint8_t index = 0;
    uint16_t languageId = 0;
    bool operator<(const StringKey& other) const {
        return index != other.index ? index < other.index : languageId < other.languageId;
    }
    bool operator==(const StringKey& other) const { return index == other.index && languageId == other.languageId; }
};

// US English, the language a string stated without one is in.
constexpr uint16_t kEnglishLanguageId = 0x0409;

struct Descriptors {
    std::vector<uint8_t> device;         // USB_DT_DEVICE_SIZE bytes
    std::vector<uint8_t> configuration;  // with the interface, HID and endpoint descriptors
    std::vector<uint8_t> hid;            // the HID descriptor, as inside the configuration
    std::vector<uint8_t> report;         // the HID report descriptor
    std::map<StringKey, std::vector<uint8_t>> strings;  // whole string descriptors; none, or string 0 among them
};

// One vendor-defined input and one output report of 64 bytes, without report
// ids; the device has no strings (every string index is 0).
Descriptors buildDescriptors(uint16_t vendorId, uint16_t productId);

// A descriptor as the device is to answer it, whole: a device (USB_DT_DEVICE),
// configuration (USB_DT_CONFIG, with all that follows it), string
// (USB_DT_STRING, at `index` in `languageId`) or report descriptor
// (HID_DT_REPORT).
struct StatedDescriptor {
    uint8_t type = 0;
    uint8_t index = 0;
    uint16_t languageId = 0;
    std::vector<uint8_t> bytes;
};

// What is wrong with `stated` on its own, or "": its length and type fields,
// a configuration's walk, interfaces and endpoints (the device serves IN 0x81
// and OUT 0x01, interrupt, on interface 0 with its HID descriptor).
std::string statedDescriptorProblem(const StatedDescriptor& stated);
// What is wrong with a configuration and a report descriptor together, or "":
// the HID descriptor's wClassDescriptorLength is the report descriptor's length.
std::string reportLengthProblem(const std::vector<uint8_t>& configuration, size_t reportLength);

// `model` with each of `stated` (good ones, as above) in place of the model's
// own, whole: the HID descriptor comes from the configuration, and string 0,
// when not stated, lists the languages of the strings stated.
Descriptors withStated(Descriptors model, const std::vector<StatedDescriptor>& stated);

// The string descriptor of `text` (UTF-8) in UTF-16LE; false when the text
// is not UTF-8 or too long for one descriptor.
bool stringDescriptorOf(const std::string& text, std::vector<uint8_t>& descriptor);
// The text of a string descriptor in UTF-8; false when its UTF-16LE is not
// text (a lone surrogate, a NUL) or the descriptor is not a string's.
bool stringTextOf(const std::vector<uint8_t>& descriptor, std::string& text);

// One descriptor within a run of them, as the walk below finds it: it points
// into the run, which must outlive it.
struct DescriptorInRun {
    const uint8_t* bytes;
    size_t length;  // its bLength

    uint8_t type() const { return bytes[1]; }
    // Its fields as the kernel's struct `Layout`; what the descriptor is too
    // short for stays 0.
    template <typename Layout>
    Layout as() const {
        Layout layout{};
        std::memcpy(&layout, bytes, std::min(length, sizeof layout));
        return layout;
    }
};

// Every descriptor of `run` (a configuration's, or the descriptors after its
// first), in order, up to the first that is shorter than its own two-byte
// head or runs past the end.
std::vector<DescriptorInRun> descriptorsIn(const std::vector<uint8_t>& run);

// The device's and its configuration's own descriptor, fields in host order.
usb_device_descriptor deviceDescriptorOf(const Descriptors& descriptors);
usb_config_descriptor configurationDescriptorOf(const Descriptors& descriptors);

// The endpoint descriptor of `address` in the configuration, if the device
// has that endpoint.
std::optional<usb_endpoint_descriptor> endpointDescriptorOf(const Descriptors& descriptors, uint8_t address);

// The transfer type (USB_ENDPOINT_XFER_*) of the endpoint at `address`, as
// its descriptor gives it; -1 when the device has no such endpoint.
// Endpoint 0 is the control endpoint in both directions.
int endpointTransferType(const Descriptors& descriptors, uint8_t address);
// The bInterval of the endpoint at `address` (frames of 1 ms at full speed);
// -1 when the device has no such endpoint.
int endpointInterval(const Descriptors& descriptors, uint8_t address);

// The device descriptor's idVendor and idProduct.
uint16_t vendorIdOf(const Descriptors& descriptors);
uint16_t productIdOf(const Descriptors& descriptors);

// The HID descriptor of the configuration's interface 0; empty when it has none.
std::vector<uint8_t> hidDescriptorIn(const std::vector<uint8_t>& configuration);

// The device and the configuration descriptor in lower-case hex, as sysfs's
// `descriptors` attribute holds them.
std::string sysfsDescriptorsHex(const Descriptors& descriptors);

#endif
