// usbsim --kernel: the same script and COMMAND, run in the QEMU guest of
// run-in-guest against the device served over USB/IP to the guest's kernel.
// The usbsim on the host boots the guest and runs itself in it, with
// kGuestOption in place of --kernel; its output and exit status come back.
#ifndef USBIP_KERNEL_MODE_H
#define USBIP_KERNEL_MODE_H

#include <string>

#include "transport.h"

constexpr char kKernelOption[] = "--kernel";
constexpr char kGuestOption[] = "--in-kernel-guest";

// Runs `usbsim ARGS` in the guest, in place of this process: its exit status
// is COMMAND's, or 127 when the guest cannot be booted (the reason, naming
// the package to install, goes to standard error). Returns only on failure.
// `scriptPath` and `program` (COMMAND's first word) are what the guest must see.
int runUsbsimInGuest(int argc, char** argv, const std::string& scriptPath, const std::string& program);

// The transport usbsim's device uses: USB/IP in the guest, umockdev elsewhere.
// In the guest, exits with 127 when the device cannot be served.
TransportFactory usbsimTransport(bool inGuest);

#endif
