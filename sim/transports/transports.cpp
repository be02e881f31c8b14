#include "transports.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "gadget_transport.h"
#include "umockdev_transport.h"
#include "usbip_transport.h"

namespace {

std::string kernelRelease() {
    std::ifstream release("/proc/sys/kernel/osrelease");
    std::string text;
    std::getline(release, text);
    return text.empty() ? "unknown" : text;
}

}  // namespace

const std::vector<TransportInfo>& transports() {
    static const std::vector<TransportInfo> all = [] {
        TransportInfo emulator;
        emulator.kind = TransportKind::Emulator;
        // The emulator answers usbfs ioctls inside the reader's process,
        // through the preloaded library, so callgrind counts them as the reader's.
        emulator.counts = {true, "libumockdev-preload"};

        TransportInfo kernel;
        kernel.kind = TransportKind::Kernel;
        kernel.option = "--kernel";
        kernel.help = "run in a QEMU guest with Debian's kernel, the\n"
                      "device served to it over USB/IP (see\n"
                      "'man usbsim')";
        kernel.inGuest = true;
        kernel.guestOption = "--in-kernel-guest";
        kernel.realKernel = true;
        // The device is served from the tool's process: a reader's ioctls
        // end in the kernel, and are not the model's to count.
        kernel.counts = {false, ""};

        TransportInfo gadget;
        gadget.kind = TransportKind::Gadget;
        gadget.option = "--gadget";
        gadget.help = "run in the same guest, the device served by\n"
                      "Linux's USB gadget stack (FunctionFS on\n"
                      "dummy_hcd); with --udc NAME on this\n"
                      "machine's device port instead";
        gadget.inGuest = true;
        gadget.guestOption = "--in-gadget-guest";
        gadget.realKernel = true;
        gadget.counts = {false, ""};
        return std::vector<TransportInfo>{emulator, kernel, gadget};
    }();
    return all;
}

const TransportInfo& transportOf(TransportKind kind) {
    for (const TransportInfo& transport : transports()) {
        if (transport.kind == kind) {
            return transport;
        }
    }
    return transports().front();
}

const TransportInfo* transportForOption(const std::string& arg) {
    for (const TransportInfo& transport : transports()) {
        if (!arg.empty() && (arg == transport.option || arg == transport.guestOption)) {
            return &transport;
        }
    }
    return nullptr;
}

std::string transportDescription(TransportKind kind) {
    switch (kind) {
    case TransportKind::Emulator:
        return std::string("the emulated device (umockdev ") + UMOCKDEV_VERSION + ")";
    case TransportKind::Kernel:
        return "the device served over USB/IP to the kernel of a QEMU guest (Linux " + kernelRelease() + ")";
    case TransportKind::Gadget:
        return "the device served by the USB gadget stack of a QEMU guest (Linux " + kernelRelease() +
               ", FunctionFS on dummy_hcd)";
    }
    return "";
}

bool prepareTransport(TransportKind kind, int argc, char** argv, std::string& why) {
    if (kind == TransportKind::Emulator && !UmockdevTransport::inMockEnvironment()) {
        UmockdevTransport::enterMockEnvironment(argc, argv, why);
        return false;
    }
    return transportReady(kind, why);
}

bool transportReady(TransportKind kind, std::string& why) {
    switch (kind) {
    case TransportKind::Emulator:
        if (!UmockdevTransport::inMockEnvironment()) {
            why = "the emulated device needs the process to run under umockdev-wrapper";
            return false;
        }
        return true;
    case TransportKind::Kernel:
        return UsbipTransport::available(why);
    case TransportKind::Gadget:
        return GadgetTransport::available(GadgetTransport::kDummyUdc, why);
    }
    return false;
}

TransportFactory transportFactory(TransportKind kind) {
    switch (kind) {
    case TransportKind::Emulator:
        return [](DeviceModel& model) -> std::unique_ptr<Transport> {
            // Outside umockdev-wrapper the testbed would be made, and no
            // libusb would ever see it.
            std::string why;
            if (!transportReady(TransportKind::Emulator, why)) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::abort();
            }
            return std::make_unique<UmockdevTransport>(model);
        };
    case TransportKind::Kernel:
        return [](DeviceModel& model) -> std::unique_ptr<Transport> { return std::make_unique<UsbipTransport>(model); };
    case TransportKind::Gadget:
        return gadgetFactory(GadgetTransport::kDummyUdc);
    }
    return nullptr;
}

TransportFactory gadgetFactory(const std::string& udc) {
    return [udc](DeviceModel& model) -> std::unique_ptr<Transport> {
        return std::make_unique<GadgetTransport>(model, udc);
    };
}
