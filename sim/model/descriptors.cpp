#include "descriptors.h"

#include <endian.h>

#include "hex.h"

namespace {

constexpr uint16_t kPacketSize = 64;

// The descriptor's first bLength bytes: an endpoint's struct holds two
// fields more than a HID device's endpoint has.
template <typename Descriptor>
void append(std::vector<uint8_t>& out, const Descriptor& descriptor) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&descriptor);
    out.insert(out.end(), bytes, bytes + descriptor.bLength);
}

usb_endpoint_descriptor interruptEndpoint(uint8_t address) {
    usb_endpoint_descriptor endpoint{};
    endpoint.bLength = USB_DT_ENDPOINT_SIZE;
    endpoint.bDescriptorType = USB_DT_ENDPOINT;
    endpoint.bEndpointAddress = address;
    endpoint.bmAttributes = USB_ENDPOINT_XFER_INT;
    endpoint.wMaxPacketSize = htole16(kPacketSize);
    endpoint.bInterval = 1;  // every frame
    return endpoint;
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

    usb_device_descriptor device{};
    device.bLength = USB_DT_DEVICE_SIZE;
    device.bDescriptorType = USB_DT_DEVICE;
    device.bcdUSB = htole16(0x0200);
    device.bDeviceClass = USB_CLASS_PER_INTERFACE;
    device.bMaxPacketSize0 = kPacketSize;
    device.idVendor = htole16(vendorId);
    device.idProduct = htole16(productId);
    device.bcdDevice = htole16(0x0100);
    // No manufacturer, product or serial string.
    device.bNumConfigurations = 1;
    append(d.device, device);

    HidDescriptor hid{};
    hid.bLength = kHidDescriptorSize;
    hid.bDescriptorType = HID_DT_HID;
    hid.bcdHID = htole16(0x0111);
    hid.bCountryCode = 0;
    hid.bNumDescriptors = 1;
    hid.bClassDescriptorType = HID_DT_REPORT;
    hid.wClassDescriptorLength = htole16(static_cast<uint16_t>(d.report.size()));
    append(d.hid, hid);

    usb_interface_descriptor interface{};
    interface.bLength = USB_DT_INTERFACE_SIZE;
    interface.bDescriptorType = USB_DT_INTERFACE;
    interface.bInterfaceNumber = 0;
    interface.bAlternateSetting = 0;
    interface.bNumEndpoints = 2;
    interface.bInterfaceClass = USB_CLASS_HID;  // no boot interface, no string

    std::vector<uint8_t> inside;
    append(inside, interface);
    inside.insert(inside.end(), d.hid.begin(), d.hid.end());
    append(inside, interruptEndpoint(kInEndpoint));
    append(inside, interruptEndpoint(kOutEndpoint));

    usb_config_descriptor configuration{};
    configuration.bLength = USB_DT_CONFIG_SIZE;
    configuration.bDescriptorType = USB_DT_CONFIG;
    configuration.wTotalLength = htole16(static_cast<uint16_t>(USB_DT_CONFIG_SIZE + inside.size()));
    configuration.bNumInterfaces = 1;
    configuration.bConfigurationValue = 1;
    configuration.bmAttributes = USB_CONFIG_ATT_ONE;  // bus powered, no remote wakeup
    configuration.bMaxPower = 50;                     // in 2 mA: 100 mA
    append(d.configuration, configuration);
    d.configuration.insert(d.configuration.end(), inside.begin(), inside.end());
    return d;
}

std::vector<DescriptorInRun> descriptorsIn(const std::vector<uint8_t>& run) {
    std::vector<DescriptorInRun> found;
    for (size_t at = 0; at + 2 <= run.size() && run[at] >= 2 && at + run[at] <= run.size(); at += run[at]) {
        found.push_back({run.data() + at, run[at]});
    }
    return found;
}

usb_device_descriptor deviceDescriptorOf(const Descriptors& descriptors) {
    usb_device_descriptor device = DescriptorInRun{descriptors.device.data(), descriptors.device.size()}
                                       .as<usb_device_descriptor>();
    device.bcdUSB = le16toh(device.bcdUSB);
    device.idVendor = le16toh(device.idVendor);
    device.idProduct = le16toh(device.idProduct);
    device.bcdDevice = le16toh(device.bcdDevice);
    return device;
}

usb_config_descriptor configurationDescriptorOf(const Descriptors& descriptors) {
    const std::vector<uint8_t>& all = descriptors.configuration;
    usb_config_descriptor configuration =
        DescriptorInRun{all.data(), std::min<size_t>(all.size(), USB_DT_CONFIG_SIZE)}.as<usb_config_descriptor>();
    configuration.wTotalLength = le16toh(configuration.wTotalLength);
    return configuration;
}

std::optional<usb_endpoint_descriptor> endpointDescriptorOf(const Descriptors& descriptors, uint8_t address) {
    for (const DescriptorInRun& descriptor : descriptorsIn(descriptors.configuration)) {
        usb_endpoint_descriptor endpoint = descriptor.as<usb_endpoint_descriptor>();
        if (descriptor.type() == USB_DT_ENDPOINT && descriptor.length >= USB_DT_ENDPOINT_SIZE &&
            endpoint.bEndpointAddress == address) {
            endpoint.wMaxPacketSize = le16toh(endpoint.wMaxPacketSize);
            return endpoint;
        }
    }
    return std::nullopt;
}

int endpointTransferType(const Descriptors& descriptors, uint8_t address) {
    if ((address & ~USB_ENDPOINT_DIR_MASK) == 0) {
        return USB_ENDPOINT_XFER_CONTROL;
    }
    const std::optional<usb_endpoint_descriptor> endpoint = endpointDescriptorOf(descriptors, address);
    return endpoint ? endpoint->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK : -1;
}

int endpointInterval(const Descriptors& descriptors, uint8_t address) {
    const std::optional<usb_endpoint_descriptor> endpoint = endpointDescriptorOf(descriptors, address);
    return endpoint ? endpoint->bInterval : -1;
}

uint16_t vendorIdOf(const Descriptors& descriptors) {
    return deviceDescriptorOf(descriptors).idVendor;
}

uint16_t productIdOf(const Descriptors& descriptors) {
    return deviceDescriptorOf(descriptors).idProduct;
}

std::string sysfsDescriptorsHex(const Descriptors& descriptors) {
    return hexBytes(descriptors.device) + hexBytes(descriptors.configuration);
}

std::vector<uint8_t> hidDescriptorIn(const std::vector<uint8_t>& configuration) {
    bool inInterface0 = false;
    for (const DescriptorInRun& descriptor : descriptorsIn(configuration)) {
        if (descriptor.type() == USB_DT_INTERFACE) {
            const usb_interface_descriptor interface = descriptor.as<usb_interface_descriptor>();
            inInterface0 = interface.bInterfaceNumber == 0 && interface.bAlternateSetting == 0;
        } else if (inInterface0 && descriptor.type() == HID_DT_HID) {
            return {descriptor.bytes, descriptor.bytes + descriptor.length};
        }
    }
    return {};
}

namespace {

// The longest report descriptor the kernel's HID parser takes (HID_MAX_DESCRIPTOR_SIZE).
constexpr size_t kMaxReportDescriptorSize = 4096;

std::string headProblem(const StatedDescriptor& stated, size_t length, const char* what) {
    if (stated.bytes.size() < 2 || stated.bytes[0] != length) {
        return std::string("bLength of ") + what + " is " + std::to_string(length) + ", not " +
               (stated.bytes.empty() ? std::string("missing") : std::to_string(stated.bytes[0]));
    }
    if (stated.bytes[1] != stated.type) {
        return std::string("bDescriptorType of ") + what + " is 0x" + hex(stated.type, 2) + ", not 0x" +
               hex(stated.bytes[1], 2);
    }
    return "";
}

std::string deviceProblem(const StatedDescriptor& stated) {
    if (stated.bytes.size() != USB_DT_DEVICE_SIZE) {
        return "a device descriptor is 18 bytes, not " + std::to_string(stated.bytes.size());
    }
    if (std::string head = headProblem(stated, USB_DT_DEVICE_SIZE, "a device descriptor"); !head.empty()) {
        return head;
    }
    const uint8_t configurations = stated.bytes[17];
    return configurations == 1 ? ""
                               : "the device has one configuration: bNumConfigurations 1, not " +
                                     std::to_string(configurations);
}

std::string configurationProblem(const StatedDescriptor& stated) {
    const std::vector<uint8_t>& all = stated.bytes;
    if (all.size() < USB_DT_CONFIG_SIZE) {
        return "a configuration descriptor is at least 9 bytes, not " + std::to_string(all.size());
    }
    if (std::string head = headProblem(stated, USB_DT_CONFIG_SIZE, "a configuration descriptor"); !head.empty()) {
        return head;
    }
    const usb_config_descriptor configuration = DescriptorInRun{all.data(), USB_DT_CONFIG_SIZE}.as<usb_config_descriptor>();
    if (le16toh(configuration.wTotalLength) != all.size()) {
        return "wTotalLength is the configuration's " + std::to_string(all.size()) + " bytes, not " +
               std::to_string(le16toh(configuration.wTotalLength));
    }
    size_t walked = 0;
    std::vector<uint8_t> interfaces;
    for (const DescriptorInRun& descriptor : descriptorsIn(all)) {
        walked += descriptor.length;
        const usb_interface_descriptor interface = descriptor.as<usb_interface_descriptor>();
        if (descriptor.type() == USB_DT_INTERFACE &&
            std::find(interfaces.begin(), interfaces.end(), interface.bInterfaceNumber) == interfaces.end()) {
            interfaces.push_back(interface.bInterfaceNumber);
        }
    }
    if (walked != all.size()) {
        return "the descriptors in the configuration end at byte " + std::to_string(walked) + ", not at its end (" +
               std::to_string(all.size()) + ")";
    }
    if (configuration.bNumInterfaces != interfaces.size()) {
        return "bNumInterfaces is the number of interfaces in it, " + std::to_string(interfaces.size()) + ", not " +
               std::to_string(configuration.bNumInterfaces);
    }
    if (configuration.bConfigurationValue != 1) {
        return "bConfigurationValue is 1, the configuration the device sets, not " +
               std::to_string(configuration.bConfigurationValue);
    }
    const std::vector<uint8_t> hid = hidDescriptorIn(all);
    if (hid.size() < kHidDescriptorSize) {
        return "interface 0 has a HID descriptor of at least 9 bytes";
    }
    Descriptors only;
    only.configuration = all;
    for (uint8_t address : {kInEndpoint, kOutEndpoint}) {
        if (endpointTransferType(only, address) != USB_ENDPOINT_XFER_INT) {
            return "the device serves IN 0x81 and OUT 0x01 as interrupt endpoints; 0x" + hex(address, 2) +
                   " is not one";
        }
    }
    return "";
}

std::string stringProblem(const StatedDescriptor& stated) {
    const size_t size = stated.bytes.size();
    if (size < 2 || size % 2 != 0 || size > 254) {
        return "a string descriptor is an even number of bytes from 2 to 254, not " + std::to_string(size);
    }
    if (std::string head = headProblem(stated, size, "this string descriptor"); !head.empty()) {
        return head;
    }
    if (stated.index == 0 && size < 4) {
        return "string 0 lists at least one language";
    }
    return "";
}

}  // namespace

std::string statedDescriptorProblem(const StatedDescriptor& stated) {
    switch (stated.type) {
    case USB_DT_DEVICE:
        return deviceProblem(stated);
    case USB_DT_CONFIG:
        return configurationProblem(stated);
    case USB_DT_STRING:
        return stringProblem(stated);
    case HID_DT_REPORT:
        return stated.bytes.empty() || stated.bytes.size() > kMaxReportDescriptorSize
                   ? "a report descriptor is 1 to 4096 bytes, not " + std::to_string(stated.bytes.size())
                   : "";
    default:
        return "the device states no descriptor of type 0x" + hex(stated.type, 2);
    }
}

std::string reportLengthProblem(const std::vector<uint8_t>& configuration, size_t reportLength) {
    const std::vector<uint8_t> bytes = hidDescriptorIn(configuration);
    const HidDescriptor hid = DescriptorInRun{bytes.data(), bytes.size()}.as<HidDescriptor>();
    if (bytes.size() < kHidDescriptorSize || hid.bClassDescriptorType != HID_DT_REPORT) {
        return "the HID descriptor names no report descriptor";
    }
    const size_t stated = le16toh(hid.wClassDescriptorLength);
    return stated == reportLength ? ""
                                  : "the HID descriptor's wClassDescriptorLength is the report descriptor's " +
                                        std::to_string(reportLength) + " bytes, not " + std::to_string(stated);
}

Descriptors withStated(Descriptors model, const std::vector<StatedDescriptor>& stated) {
    for (const StatedDescriptor& one : stated) {
        switch (one.type) {
        case USB_DT_DEVICE:
            model.device = one.bytes;
            break;
        case USB_DT_CONFIG:
            model.configuration = one.bytes;
            model.hid = hidDescriptorIn(one.bytes);
            break;
        case HID_DT_REPORT:
            model.report = one.bytes;
            break;
        case USB_DT_STRING:
            model.strings[{one.index, one.index == 0 ? uint16_t{0} : one.languageId}] = one.bytes;
            break;
        default:
            break;
        }
    }
    if (!model.strings.empty() && model.strings.count({0, 0}) == 0) {
        std::vector<uint16_t> languages;
        for (const auto& string : model.strings) {
            if (std::find(languages.begin(), languages.end(), string.first.languageId) == languages.end()) {
                languages.push_back(string.first.languageId);
            }
        }
        std::vector<uint8_t> list = {static_cast<uint8_t>(2 + 2 * languages.size()), USB_DT_STRING};
        for (uint16_t language : languages) {
            list.push_back(static_cast<uint8_t>(language));
            list.push_back(static_cast<uint8_t>(language >> 8));
        }
        model.strings[{0, 0}] = list;
    }
    return model;
}

bool stringDescriptorOf(const std::string& text, std::vector<uint8_t>& descriptor) {
    std::vector<uint16_t> units;
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<uint8_t>(text[at]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || at + length > text.size()) {
            return false;
        }
        uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<uint8_t>(text[at + i]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = point << 6 | (next & 0x3f);
        }
        const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point < 0xe000)) {
            return false;
        }
        if (point >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xd800 + ((point - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xdc00 + ((point - 0x10000) & 0x3ff)));
        } else {
            units.push_back(static_cast<uint16_t>(point));
        }
        at += length;
    }
    if (2 + 2 * units.size() > 254) {
        return false;
    }
    descriptor = {static_cast<uint8_t>(2 + 2 * units.size()), USB_DT_STRING};
    for (uint16_t unit : units) {
        descriptor.push_back(static_cast<uint8_t>(unit));
        descriptor.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return true;
}

bool stringTextOf(const std::vector<uint8_t>& descriptor, std::string& text) {
    if (descriptor.size() < 2 || descriptor.size() % 2 != 0 || descriptor[0] != descriptor.size() ||
        descriptor[1] != USB_DT_STRING) {
        return false;
    }
    text.clear();
    for (size_t at = 2; at < descriptor.size(); at += 2) {
        uint32_t point = descriptor[at] | descriptor[at + 1] << 8;
        if (point >= 0xd800 && point < 0xdc00 && at + 3 < descriptor.size()) {
            const uint32_t low = descriptor[at + 2] | descriptor[at + 3] << 8;
            if (low >= 0xdc00 && low < 0xe000) {
                point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
                at += 2;
            }
        }
        if (point == 0 || (point >= 0xd800 && point < 0xe000)) {
            return false;
        }
        if (point < 0x80) {
            text += static_cast<char>(point);
        } else if (point < 0x800) {
            text += static_cast<char>(0xc0 | point >> 6);
            text += static_cast<char>(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
            text += static_cast<char>(0xe0 | point >> 12);
            text += static_cast<char>(0x80 | (point >> 6 & 0x3f));
            text += static_cast<char>(0x80 | (point & 0x3f));
        } else {
            text += static_cast<char>(0xf0 | point >> 18);
            text += static_cast<char>(0x80 | (point >> 12 & 0x3f));
            text += static_cast<char>(0x80 | (point >> 6 & 0x3f));
            text += static_cast<char>(0x80 | (point & 0x3f));
        }
    }
    return true;
}
