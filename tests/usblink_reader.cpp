// A program of a usblink user that reads: opens the device, says "opened",
// then makes COUNT reads one after another and prints what each returned,
// one line a read: the count and the bytes in hex ("2 0a 0b", "0"), or "-1".
#include <cstdio>
#include <cstdlib>

#include "device_ids.h"
#include "hiddev.h"

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 1;
    // Line by line, so that a script can wait for each line while it runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    HIDDev device;
    if (!device.openDevice(kDeviceVendorId, kDeviceProductId)) {
        return 1;
    }
    std::printf("opened\n");
    for (int i = 0; i < reads; ++i) {
        unsigned char buffer[64];
        int got = device.read(buffer, sizeof buffer);
        std::printf("%d", got);
        for (int b = 0; b < got; ++b) {
            std::printf(" %02x", buffer[b]);
        }
        std::printf("\n");
    }
    device.closeDevice();
    return 0;
}
