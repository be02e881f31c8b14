// A program of a usblink user: sends the bytes given as hex arguments to the device.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hiddev.h"

int main(int argc, char** argv) {
    std::vector<unsigned char> bytes;
    for (int i = 1; i < argc; ++i) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16)));
    }
    HIDDev device;
    if (!device.openDevice(0x2833, 0x0002)) {
        return 1;
    }
    int sent = device.write(bytes.data(), static_cast<int>(bytes.size()));
    std::printf("wrote %d bytes\n", sent);
    device.closeDevice();
    return sent == static_cast<int>(bytes.size()) ? 0 : 1;
}
