// What the bare libusb readers share: the device opened the way reportmon
// opens it (kernel driver detached, interface 0 claimed), a flag that SIGINT
// clears, and the teardown. Only the loop differs from reader to reader.
#ifndef BENCH_READERS_LIBUSB_READER_H
#define BENCH_READERS_LIBUSB_READER_H

#include <libusb.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "device_ids.h"

inline std::atomic<bool> readerRunning{true};

struct ReaderDevice {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

// Installs the SIGINT handler and opens the device; false, with a message,
// when it cannot be had. The device is 2833:0002 unless the first argument
// names other ids as VVVV:PPPP in hex: the side-by-side benchmark serves a
// reader and the floor a device each.
inline bool openReaderDevice(ReaderDevice& device, int argc, char** argv) {
    std::signal(SIGINT, [](int) { readerRunning = false; });
    unsigned vendorId = kDeviceVendorId, productId = kDeviceProductId;
    if (argc > 1 && (std::sscanf(argv[1], "%4x:%4x", &vendorId, &productId) != 2 || vendorId > 0xffff ||
                     productId > 0xffff)) {
        std::fprintf(stderr, "not a VVVV:PPPP pair of ids: %s\n", argv[1]);
        return false;
    }
    libusb_init(&device.context);
    device.handle = libusb_open_device_with_vid_pid(device.context, static_cast<uint16_t>(vendorId),
                                                    static_cast<uint16_t>(productId));
    if (device.handle == nullptr ||
        (libusb_kernel_driver_active(device.handle, 0) == 1 && libusb_detach_kernel_driver(device.handle, 0) != 0) ||
        libusb_claim_interface(device.handle, 0) != 0) {
        std::fprintf(stderr, "cannot open the device\n");
        return false;
    }
    return true;
}

inline void closeReaderDevice(ReaderDevice& device) {
    libusb_release_interface(device.handle, 0);
    libusb_close(device.handle);
    libusb_exit(device.context);
}

#endif
