// The floor of reportmon's design: the bare libusb loop, writing its line the
// way reportmon must, piece by piece through std::cout in hex mode.
//
// Built with FLOOR_PLUS_KNOWN_COST, it is the side-by-side run's control: the
// same loop spending the iterations its second argument names after each
// line, and saying at its end what they cost.
#include <iostream>

#include "libusb_reader.h"
#ifdef FLOOR_PLUS_KNOWN_COST
#include <cstdlib>

#include "side_by_side_control.h"
#endif

int main(int argc, char** argv) {
    ReaderDevice device;
    if (!openReaderDevice(device, argc, argv)) {
        return 1;
    }
#ifdef FLOOR_PLUS_KNOWN_COST
    const unsigned long iterations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    KnownCost cost;
#endif
    unsigned char report[64];
    while (readerRunning) {
        int count = 0;
        if (libusb_bulk_transfer(device.handle, 0x81, report, sizeof report, &count, 0) == 0 && count > 0) {
            std::cout << "Data read: ";
            for (int i = 0; i < 5; ++i) {
                std::cout << std::hex << static_cast<int>(report[i]) << " ";
            }
            std::cout << std::dec << "\n";
#ifdef FLOOR_PLUS_KNOWN_COST
            cost.spend(iterations);
#endif
        }
    }
    closeReaderDevice(device);
#ifdef FLOOR_PLUS_KNOWN_COST
    cost.report();
#endif
}
