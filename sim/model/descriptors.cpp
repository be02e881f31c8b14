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
