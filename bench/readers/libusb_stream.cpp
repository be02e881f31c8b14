// The floor of reportmon's design: the bare libusb loop, writing its line the
// way reportmon must, piece by piece through std::cout in hex mode.
#include <iostream>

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
            std::cout << "Data read: ";
            for (int i = 0; i < 5; ++i) {
                std::cout << std::hex << static_cast<int>(report[i]) << " ";
            }
            std::cout << std::dec << "\n";
        }
    }
    closeReaderDevice(device);
}
