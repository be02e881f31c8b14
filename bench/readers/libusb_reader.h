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
// when it cannot be had.
inline bool openReaderDevice(ReaderDevice& device) {
    std::signal(SIGINT, [](int) { readerRunning = false; });
    libusb_init(&device.context);
    device.handle = libusb_open_device_with_vid_pid(device.context, kDeviceVendorId, kDeviceProductId);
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
