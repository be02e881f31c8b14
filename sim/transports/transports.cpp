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
        // The emulator answers usbfs ioctls inside the reader's process.
        emulator.counts.ioctls = true;
        // Its usbfs is ours (umockdev/usbfs_host.h).
        emulator.faults = {HostFault::RefuseClaim, HostFault::FailTransfer};
        emulator.interruptRoute = SignalRoute::BesideTheReader;
        emulator.name = "Emulator";
        emulator.gapSlack = std::chrono::milliseconds(150);
        emulator.gapSlackShare = 0.1;

        TransportInfo usbip;
        usbip.kind = TransportKind::Usbip;
        usbip.option = "--kernel";
        usbip.help = "run in a QEMU guest with Debian's kernel, the\n"
                      "device served to it over USB/IP (see\n"
                      "'man usbsim'); with no time limit: the guest\n"
                      "runs as long as the script and COMMAND do";
        usbip.inGuest = true;
        usbip.guestOption = "--in-kernel-guest";
        usbip.realKernel = true;
        // The device is served from the tool's process: a reader's ioctls
        // end in the kernel, and are not the model's to count (its counts
        // are the defaults).
        // Another program's claim is one the guest's kernel refuses for it;
        // the device's answer to a transfer is ours, failures included.
        usbip.faults = {HostFault::RefuseClaim, HostFault::FailTransfer};
        usbip.whyNotOtherFaults = "the guest's kernel answers claims and detaches itself; "
                                   "USB/IP carries only what reaches the device";
        // A signal does not end a reap under way: usbfs reaps without EINTR.
        usbip.interruptRoute = SignalRoute::ToTheProcess;
        // The guest's two processors are emulated: a wake-up costs a few
        // percent of a core there.
        usbip.idleCpuShare = 0.25;
        usbip.timeFactor = 2;
        usbip.name = "Usbip";
        usbip.startUp = std::chrono::seconds(160);
        usbip.gapSlack = std::chrono::milliseconds(300);
        usbip.gapSlackShare = 0.2;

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
        // dummy_udc takes a short IN packet into a FIFO of one at once, and
        // the report after it waits in the endpoint's queue. An unplug
        // after-reads waits until the host has read the FIFO (usbmon tells).
        gadget.counts.reportsAhead = 2;
        gadget.counts.atTheDevicesSpeed = true;
        gadget.counts.whyNoSubmittedReads = "the gadget's device controller takes the host's reads itself; the "
                                            "model sees only the reports it hands it";
        // Only the device's side is the gadget's: the host's kernel and its
        // controller answer the rest.
        gadget.whyNotOtherFaults = "the gadget serves the device's side only; claims, detaches and the end of "
                                   "a transfer are the host's kernel's and its controller's";
        gadget.interruptRoute = SignalRoute::ToTheProcess;
        gadget.idleCpuShare = 0.25;
        gadget.timeFactor = 2;
        gadget.name = "Gadget";
        gadget.startUp = std::chrono::seconds(160);
        gadget.gapSlack = std::chrono::milliseconds(300);
        gadget.gapSlackShare = 0.2;
        gadget.whyNoHaltRequests = "the gadget's device controller answers the host's CLEAR_FEATURE and stalls a "
                                   "halted endpoint's transfers itself; the model sees neither";
        return std::vector<TransportInfo>{emulator, usbip, gadget};
    }();
    return all;
}

std::string cannotMakeHappen(const TransportInfo& transport, HostFault fault) {
    for (HostFault each : transport.faults) {
        if (each == fault) {
            return "";
        }
    }
    const char* what = fault == HostFault::RefuseClaim ? "a refused claim" : "a failed transfer";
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
    case TransportKind::Usbip:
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
    case TransportKind::Usbip:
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
    case TransportKind::Usbip:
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
