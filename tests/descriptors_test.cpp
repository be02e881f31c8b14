// The device's descriptors and the FunctionFS blocks made of them, byte for
// byte as the host reads them; the one walk over a run of descriptors; the
// hex that sysfs, usbmon and the scripts show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptors.h"
#include "device_ids.h"
#include "functionfs_descriptors.h"
#include "hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the device has always answered to GET_DESCRIPTOR, for its own ids.
const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x33,
                       0x28, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const Bytes kHid = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x19, 0x00};
const Bytes kInterfaceAndAfter = {0x09, 0x04, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,  // interface
                                  0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x19, 0x00,  // HID
                                  0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,              // IN 0x81
                                  0x07, 0x05, 0x01, 0x03, 0x40, 0x00, 0x01};             // OUT 0x01
const Bytes kReport = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75,
                       0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xc0};

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(Descriptors, AreTheDevicesKnownBytes) {
    if (kDeviceVendorId != 0x2833 || kDeviceProductId != 0x0002) {
        GTEST_SKIP() << "built for other ids";
    }
    const Descriptors d = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    EXPECT_EQ(d.device, kDevice);
    EXPECT_EQ(d.configuration, joined({0x09, 0x02, 0x29, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}, kInterfaceAndAfter));
    EXPECT_EQ(d.hid, kHid);
    EXPECT_EQ(d.report, kReport);
    EXPECT_EQ(sysfsDescriptorsHex(d),
              "120100020000004033280200000100000001"
              "0902290001010080320904000002030000000921110100012219000705810340000107050103400001");
}

TEST(Descriptors, AreConsistentForAnyIds) {
    for (auto ids : {std::make_pair(int(kDeviceVendorId), int(kDeviceProductId)), std::make_pair(0xabcd, 0x1234)}) {
        Descriptors d = buildDescriptors(static_cast<uint16_t>(ids.first), static_cast<uint16_t>(ids.second));
        ASSERT_EQ(d.device.size(), 18u);
        EXPECT_EQ(d.device[0], 18);
        EXPECT_EQ(d.device[8] | d.device[9] << 8, ids.first);
        EXPECT_EQ(d.device[10] | d.device[11] << 8, ids.second);
        ASSERT_GE(d.configuration.size(), 9u);
        EXPECT_EQ(static_cast<size_t>(d.configuration[2] | d.configuration[3] << 8), d.configuration.size());
        // The descriptors run back to back to the configuration's end; the
        // HID descriptor inside names the report descriptor's length.
        size_t walked = 0;
        Bytes hid;
        std::vector<int> endpoints;
        for (const DescriptorInRun& descriptor : descriptorsIn(d.configuration)) {
            walked += descriptor.length;
            if (descriptor.type() == HID_DT_HID) {
                hid.assign(descriptor.bytes, descriptor.bytes + descriptor.length);
            }
            if (descriptor.type() == USB_DT_ENDPOINT) {
                endpoints.push_back(descriptor.bytes[2]);
            }
        }
        EXPECT_EQ(walked, d.configuration.size());
        EXPECT_EQ(hid, d.hid);
        EXPECT_EQ(static_cast<size_t>(d.hid[7] | d.hid[8] << 8), d.report.size());
        EXPECT_EQ(endpoints, (std::vector<int>{0x81, 0x01}));

        std::string hex = sysfsDescriptorsHex(d);
        EXPECT_EQ(hex.size(), 2 * (d.device.size() + d.configuration.size()));
        EXPECT_EQ(hex.substr(16, 4), hexBytes({d.device[8], d.device[9]}));
    }
}

TEST(Descriptors, ReadBackThroughTheKernelsStructs) {
    const Descriptors d = buildDescriptors(0xabcd, 0x1234);
    EXPECT_EQ(vendorIdOf(d), 0xabcd);
    EXPECT_EQ(productIdOf(d), 0x1234);
    EXPECT_EQ(deviceDescriptorOf(d).bcdUSB, 0x0200);
    EXPECT_EQ(configurationDescriptorOf(d).wTotalLength, d.configuration.size());
    EXPECT_EQ(configurationDescriptorOf(d).bConfigurationValue, 1);
    ASSERT_TRUE(endpointDescriptorOf(d, kInEndpoint));
    EXPECT_EQ(endpointDescriptorOf(d, kInEndpoint)->wMaxPacketSize, 64);
    const struct {
        uint8_t address;
        int type, interval;
    } cases[] = {
        {kInEndpoint, USB_ENDPOINT_XFER_INT, 1}, {kOutEndpoint, USB_ENDPOINT_XFER_INT, 1},
        {0x00, USB_ENDPOINT_XFER_CONTROL, -1},  {0x80, USB_ENDPOINT_XFER_CONTROL, -1},
        {0x82, -1, -1},                          {0x02, -1, -1},
        {0x11, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpointTransferType(d, c.address), c.type) << int(c.address);
        EXPECT_EQ(endpointInterval(d, c.address), c.interval) << int(c.address);
    }
}

// The run ends at the first descriptor that is too short for its head or
// runs past the end: a walk never reads beyond the bytes it has.
TEST(Descriptors, TheWalkStopsAtTheFirstBrokenDescriptor) {
    const struct {
        const char* name;
        Bytes run;
        std::vector<uint8_t> types;
    } cases[] = {
        {"the interface's own", kInterfaceAndAfter, {USB_DT_INTERFACE, HID_DT_HID, USB_DT_ENDPOINT, USB_DT_ENDPOINT}},
        {"nothing", {}, {}},
        {"one byte", {0x09}, {}},
        {"a length of 0", {0x00, 0x05, 0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01}, {}},
        {"a length of 1", {0x02, 0x24, 0x01, 0x05}, {0x24}},
        {"past the end", {0x03, 0x24, 0x00, 0x07, 0x05, 0x81, 0x03}, {0x24}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> types;
        size_t bytes = 0;
        for (const DescriptorInRun& descriptor : descriptorsIn(c.run)) {
            types.push_back(descriptor.type());
            bytes += descriptor.length;
        }
        EXPECT_EQ(types, c.types) << c.name;
        EXPECT_LE(bytes, c.run.size()) << c.name;
    }
}

// The blocks the gadget writes to ep0, as the kernel's FunctionFS reads
// them: head (magic, length, flags), the count of descriptors, the
// descriptors.
TEST(FunctionfsDescriptors, AreTheKnownBlocks) {
    const Descriptors d = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    EXPECT_EQ(functionfsDescriptors(d),
              joined({0x03, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
                     interfaceDescriptors(d)));
    EXPECT_EQ(interfaceDescriptors(d), Bytes(d.configuration.begin() + USB_DT_CONFIG_SIZE, d.configuration.end()));
    EXPECT_EQ(functionfsHeldOutEndpoints(3),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
                     0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02,
                     0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x03, 0x02, 0x00, 0x02, 0x00}));
    EXPECT_EQ(functionfsHeldOutEndpoints(0),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(functionfsStrings(),
              (Bytes{0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// A string's text and its descriptor (UTF-16LE), each way: what configfs
// takes as text is what the descriptor stated, or it is refused.
TEST(StringDescriptors, TextAndUtf16LeEachWay) {
    const struct {
        std::string text;
        Bytes descriptor;
    } good[] = {
        {"", {0x02, 0x03}},
        {"Pad", {0x08, 0x03, 'P', 0, 'a', 0, 'd', 0}},
        {"\xc3\x9c\xe2\x82\xac", {0x06, 0x03, 0xdc, 0x00, 0xac, 0x20}},    // two and three bytes of UTF-8
        {"\xf0\x9f\x8e\xae", {0x06, 0x03, 0x3c, 0xd8, 0xae, 0xdf}},          // beyond 16 bits: a surrogate pair
    };
    for (const auto& each : good) {
        Bytes descriptor;
        EXPECT_TRUE(stringDescriptorOf(each.text, descriptor)) << each.text;
        EXPECT_EQ(descriptor, each.descriptor) << each.text;
        std::string text;
        EXPECT_TRUE(stringTextOf(each.descriptor, text)) << each.text;
        EXPECT_EQ(text, each.text);
    }
    Bytes descriptor;
    for (const std::string& notUtf8 : {std::string("\xff"), std::string("\xc3"), std::string("\xc0\x80"),
                                       std::string("\xed\xa0\x80"), std::string(127, 'a')}) {
        EXPECT_FALSE(stringDescriptorOf(notUtf8, descriptor)) << notUtf8.size() << " bytes";
    }
    std::string text;
    for (const Bytes& notText : {Bytes{0x04, 0x03, 0x3c, 0xd8}, Bytes{0x04, 0x03, 0xae, 0xdf}, Bytes{0x04, 0x03, 0, 0},
                                 Bytes{0x04, 0x02, 'A', 0}, Bytes{0x06, 0x03, 'A', 0}}) {
        EXPECT_FALSE(stringTextOf(notText, text)) << hexBytes(notText);
    }
}

TEST(Hex, NumbersAndBytesInLowerCase) {
    const struct {
        unsigned value;
        int digits;
        const char* text;
    } numbers[] = {{0x2833, 4, "2833"}, {0x2, 4, "0002"}, {0xab, 2, "ab"},
                   {0, 2, "00"},        {0x12345, 4, "12345"}, {0xf, 1, "f"}};
    for (const auto& n : numbers) {
        EXPECT_EQ(hex(n.value, n.digits), n.text) << n.value;
    }
    EXPECT_EQ(hexBytes({0x0a, 0xff, 0x00}), "0aff00");
    EXPECT_EQ(hexBytes({0x0a, 0xff, 0x00}, " "), " 0a ff 00");
    EXPECT_EQ(hexBytes({}, " "), "");
}

}  // namespace
