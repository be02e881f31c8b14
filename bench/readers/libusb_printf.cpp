// The bare libusb loop: synchronous reads of endpoint 0x81, five bytes per line through printf.
#include <libusb.h>

#include <atomic>
#include <csignal>
#include <cstdio>

static std::atomic<bool> running{true};

int main() {
    std::signal(SIGINT, [](int) { running = false; });
    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x2833, 0x0002);
    if (handle == nullptr || (libusb_kernel_driver_active(handle, 0) == 1 && libusb_detach_kernel_driver(handle, 0) != 0) ||
        libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot open the device\n");
        return 1;
    }
    unsigned char report[64];
    while (running) {
        int count = 0;
        if (libusb_bulk_transfer(handle, 0x81, report, sizeof report, &count, 0) == 0 && count > 0) {
            std::printf("Data read: %x %x %x %x %x \n", report[0], report[1], report[2], report[3], report[4]);
        }
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
}
