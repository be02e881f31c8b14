#include "emulated_device.h"

#include <memory>

#include "virtual_device.h"

BenchTransport emulatedTransport() {
    return {std::string("the emulated device (umockdev ") + UMOCKDEV_VERSION + ")",
            [](int argc, char** argv) { VirtualDevice::enterMockEnvironment(argc, argv); },
            [] { return std::make_unique<VirtualDevice>(); },
            // The emulator answers usbfs ioctls inside the reader's process,
            // through the preloaded library, so callgrind counts them as the reader's.
            {true, "libumockdev-preload"}};
}
