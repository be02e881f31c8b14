/*
 * Picks the way programs reach the device: umockdev outside the guest, USB/IP inside it, where a
 * failed check for root and vhci_hcd ends the process.
 */
#include "kernel_mode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "umockdev_transport.h"
#include "usbip_transport.h"

constexpr int kCannotStart = 127;

TransportFactory usbsimTransport(bool inGuest) {
    if (!inGuest) {
        return [](DeviceModel& model) -> std::unique_ptr<Transport> { return std::make_unique<UmockdevTransport>(model); };
    }
    std::string why;
    if (!UsbipTransport::available(why)) {
        std::fprintf(stderr, "usbsim: %s\n", why.c_str());
        std::exit(kCannotStart);
    }
    return UsbipTransport::factory();
}
