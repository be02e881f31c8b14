// usbsim --kernel: the same script and COMMAND, run in the QEMU guest of
// run-in-guest against the device served over USB/IP to the guest's kernel.
// The usbsim on the host boots the guest and runs itself in it (see
// guest/guest_launcher.h), with kInGuestOption in place of --kernel.
#ifndef USBIP_KERNEL_MODE_H
#define USBIP_KERNEL_MODE_H

#include "transport.h"

// The transport usbsim's device uses: USB/IP in the guest, umockdev elsewhere.
// In the guest, exits with 127 when the device cannot be served.
TransportFactory usbsimTransport(bool inGuest);

#endif
