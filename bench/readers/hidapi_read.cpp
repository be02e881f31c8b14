// A hid_read loop on hidapi's libusb backend, five bytes per line through printf.
#include <hidapi.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "device_ids.h"

static std::atomic<bool> running{true};

int main() {
    // The handler only stores to an atomic flag, and the loop looks at it between reads.
    std::signal(SIGINT, [](int) { running = false; });
    hid_init();
    hid_device* device = hid_open(kDeviceVendorId, kDeviceProductId, nullptr);
    if (device == nullptr) {
        std::fprintf(stderr, "cannot open the device\n");
        return 1;
    }
    unsigned char report[64];
    while (running) {
        int count = hid_read(device, report, sizeof report);
        // Only a positive count means bytes arrived; after zero or an error nothing is printed and
        // the flag is tested again.
        if (count > 0) {
            std::printf("Data read: %x %x %x %x %x \n", report[0], report[1], report[2], report[3], report[4]);
        }
    }
    hid_close(device);
    hid_exit();
}
