// The kernel modules of the host's side that a transport to a real kernel
// loads: modprobe itself, and usbhid set to take the device or to ignore it.
#ifndef HOSTKERNEL_HOST_MODULES_H
#define HOSTKERNEL_HOST_MODULES_H

#include <cstdint>
#include <string>
#include <vector>

// modprobe with `args`, what it says passed on to our own output; its exit
// status, -1 when it cannot be started.
int modprobe(std::vector<std::string> args);

// Loads usbhid so that it binds to the device of these ids, or ignores it
// (its quirk HID_QUIRK_IGNORE), loading it again when it is set the other way.
void loadUsbhid(uint16_t vendorId, uint16_t productId, bool bindToTheDevice);

#endif
