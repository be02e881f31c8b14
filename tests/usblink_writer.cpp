// A program of a usblink user: sends the bytes given as hex arguments to the
// device. With -n COUNT it sends them COUNT times (0: until it fails or is
// killed), and with -s SIZE it sends SIZE bytes that count up instead, as a
// host that writes for hours does; it then prints one line at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device_ids.h"
#include "hiddev.h"

int main(int argc, char** argv) {
    long count = 1;
    long size = -1;
    for (int option; (option = getopt(argc, argv, "+n:s:")) != -1;) {
        if (option == 'n') {
            count = std::atol(optarg);
        } else if (option == 's') {
            size = std::atol(optarg);
        } else {
            return 2;
        }
    }
    std::vector<unsigned char> bytes;
    for (int i = optind; i < argc; ++i) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16)));
    }
    for (long i = 0; i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>(i));
    }
    HIDDev device;
    if (!device.openDevice(kDeviceVendorId, kDeviceProductId)) {
        return 1;
    }
    int sent = 0;
    long times = 0;
    do {
        sent = device.write(bytes.data(), static_cast<int>(bytes.size()));
        ++times;
    } while (sent == static_cast<int>(bytes.size()) && times != count);
    if (times == 1) {
        std::printf("wrote %d bytes\n", sent);
    } else {
        std::printf("wrote %d bytes, %ld times\n", sent, times);
    }
    device.closeDevice();
    return sent == static_cast<int>(bytes.size()) ? 0 : 1;
}
