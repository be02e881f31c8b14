#include "transports.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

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
        // The emulator answers usbfs ioctls inside the reader's process.
        emulator.counts = {true};
        // Its usbfs is ours (umockdev/usbfs_host.h).
        emulator.faults = {HostFault::RefuseClaim, HostFault::FailDetach, HostFault::HoldClaim};
        emulator.interruptRoute = SignalRoute::BesideTheReader;
        emulator.name = "Emulator";
        emulator.gapSlack = std::chrono::milliseconds(150);
        emulator.gapSlackShare = 0.1;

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
        kernel.counts = {false};
        // Another program's claim is one the guest's kernel refuses for it.
        kernel.faults = {HostFault::RefuseClaim};
        kernel.whyNotOtherFaults = "the guest's kernel answers claims and detaches itself; "
                                   "USB/IP carries only what reaches the device";
        // A signal does not end a reap under way: usbfs reaps without EINTR.
        kernel.interruptRoute = SignalRoute::ToTheProcess;
        // The guest's two processors are emulated: a wake-up costs a few
        // percent of a core there.
        kernel.idleCpuShare = 0.25;
        kernel.timeFactor = 2;
        kernel.name = "Kernel";
        kernel.startUp = std::chrono::seconds(160);
        kernel.gapSlack = std::chrono::milliseconds(300);
        kernel.gapSlackShare = 0.2;
        return std::vector<TransportInfo>{emulator, kernel};
    }();
    return all;
}

std::string cannotMakeHappen(const TransportInfo& transport, HostFault fault) {
    for (HostFault each : transport.faults) {
        if (each == fault) {
            return "";
        }
    }
    const char* what = fault == HostFault::RefuseClaim  ? "a refused claim"
                       : fault == HostFault::FailDetach ? "a refused detach"
                                                        : "a held claim";
    return std::string(what) + " cannot happen on " + transportDescription(transport.kind) + ": " +
           transport.whyNotOtherFaults;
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
    }
    return nullptr;
}
