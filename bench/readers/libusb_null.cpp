// The device's own rate: the bare libusb loop that reads and prints nothing,
// so that what limits it is the device and the stack, not a reader's work.
// It checks the counter of every report itself and, once stopped, prints one
// line: "in order: N" when reports 0 to N - 1 came once each and in order.
#include <libusb.h>

#include <atomic>
#include <csignal>
#include <cstdint>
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
    uint32_t expected = 0;
    bool inOrder = true;
    while (running) {
        int count = 0;
        if (libusb_bulk_transfer(handle, 0x81, report, sizeof report, &count, 0) == 0 && count >= 4) {
            uint32_t counter = report[0] | report[1] << 8 | report[2] << 16 | uint32_t(report[3]) << 24;
            inOrder = inOrder && counter == expected;
            ++expected;
        }
    }
    std::printf(inOrder ? "in order: %u\n" : "out of order after %u reports\n", expected);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
}
