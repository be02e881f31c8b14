// The bare libusb loop: synchronous reads of endpoint 0x81, five bytes per line through printf.
#include <cstdio>

#include "libusb_reader.h"

int main(int argc, char** argv) {
    ReaderDevice device;
    if (!openReaderDevice(device, argc, argv)) {
        return 1;
    }
    unsigned char report[64];
    while (readerRunning) {
        int count = 0;
        if (libusb_bulk_transfer(device.handle, 0x81, report, sizeof report, &count, 0) == 0 && count > 0) {
            std::printf("Data read: %x %x %x %x %x \n", report[0], report[1], report[2], report[3], report[4]);
        }
    }
    closeReaderDevice(device);
}
