// The benchmark's device served over USB/IP to the kernel of the QEMU guest
// that run-in-guest boots: readers reach it through the guest's real usbfs.
#ifndef BENCH_KERNEL_DEVICE_H
#define BENCH_KERNEL_DEVICE_H

#include "device.h"

// Preparing, on the host, boots the guest and runs this program in it with
// the same arguments (kInGuestOption for --kernel), exiting with its status;
// in the guest it checks that vhci_hcd can be served and exits with 127 if not.
BenchTransport kernelTransport();

#endif
