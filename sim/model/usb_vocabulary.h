// USB's words for the device, from the kernel's own headers: the standard
// requests, descriptor types and descriptors of <linux/usb/ch9.h>, and the
// HID class's requests (HID_REQ_*) and descriptor types (HID_DT_HID,
// HID_DT_REPORT) of <linux/hid.h>. What neither has is here: the HID
// descriptor's layout and the bmRequestType values the device answers.
#ifndef SIM_USB_VOCABULARY_H
#define SIM_USB_VOCABULARY_H

#include <linux/usb/ch9.h>
// After ch9.h: its HID_DT_* are built on USB_TYPE_CLASS.
#include <linux/hid.h>

#include <cstdint>

// The HID descriptor of an interface with one class descriptor (its report
// descriptor), as it stands in the configuration between the interface and
// the endpoint descriptors.
struct HidDescriptor {
    __u8 bLength;
    __u8 bDescriptorType;  // HID_DT_HID
    __le16 bcdHID;
    __u8 bCountryCode;
    __u8 bNumDescriptors;
    __u8 bClassDescriptorType;  // HID_DT_REPORT
    __le16 wClassDescriptorLength;
} __attribute__((packed));

constexpr uint8_t kHidDescriptorSize = 9;
static_assert(sizeof(HidDescriptor) == kHidDescriptorSize, "the HID descriptor is 9 bytes on the wire");

// bmRequestType: direction, type and recipient together.
constexpr uint8_t kStandardToDevice = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
constexpr uint8_t kStandardFromDevice = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
constexpr uint8_t kStandardToInterface = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
constexpr uint8_t kStandardFromInterface = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE;
constexpr uint8_t kStandardToEndpoint = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT;
constexpr uint8_t kClassToInterface = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;

#endif
