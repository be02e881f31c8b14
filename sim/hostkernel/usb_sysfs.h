// What the kernel shows of a USB device in sysfs and /dev: where it is, which
// driver holds its interface 0.
#ifndef HOSTKERNEL_USB_SYSFS_H
#define HOSTKERNEL_USB_SYSFS_H

#include <chrono>
#include <cstdint>
#include <string>

struct UsbDeviceInSysfs {
    std::string name;     // such as "1-1", under /sys/bus/usb/devices; empty when absent
    std::string devnode;  // such as /dev/bus/usb/001/002
};

// The first device with these ids that the kernel has enumerated.
UsbDeviceInSysfs findUsbDevice(uint16_t vendorId, uint16_t productId);

// True once the kernel has configured it: interface 0 exists.
bool hasInterfaceZero(const UsbDeviceInSysfs& device);

// The driver bound to interface 0 ("usbhid", or "usbfs" while a program has
// claimed it), or empty.
std::string interfaceZeroDriver(const UsbDeviceInSysfs& device);

// Generous: under software emulation on a loaded machine an enumeration once
// took longer than 20 s.
constexpr std::chrono::seconds kEnumerationTimeout{60};

// Waits until the kernel has configured the device of these ids (interface
// 0 there, and its node in /dev) and, with usbhidBound, usbhid holds
// interface 0: a program started then finds it ready. After `timeout` says
// on standard error what it saw, and returns that.
UsbDeviceInSysfs waitUntilConfigured(uint16_t vendorId, uint16_t productId, bool usbhidBound,
                                     std::chrono::seconds timeout = kEnumerationTimeout);

#endif
