// The device's own rate: the bare libusb loop that reads and prints nothing,
// so that what limits it is the device and the stack, not a reader's work.
// It checks the counter of every report itself and, once stopped, prints one
// line: "in order: N" when reports 0 to N - 1 came once each and in order.
#include <cstdint>
#include <cstdio>

#include "libusb_reader.h"

int main(int argc, char** argv) {
    ReaderDevice device;
    if (!openReaderDevice(device, argc, argv)) {
        return 1;
    }
    unsigned char report[64];
    uint32_t expected = 0;
    bool inOrder = true;
    while (readerRunning) {
        int count = 0;
        if (libusb_bulk_transfer(device.handle, 0x81, report, sizeof report, &count, 0) == 0 && count >= 4) {
            uint32_t counter = report[0] | report[1] << 8 | report[2] << 16 | uint32_t(report[3]) << 24;
            inOrder = inOrder && counter == expected;
            ++expected;
        }
    }
    std::printf(inOrder ? "in order: %u\n" : "out of order after %u reports\n", expected);
    closeReaderDevice(device);
}
