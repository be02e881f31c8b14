#include "transports.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "configfs_gadget.h"
#include "gadget_transport.h"
#include "guest/guest_launcher.h"
#include "umockdev_transport.h"
#include "usbip_transport.h"

namespace {

bool emulatorReady(std::string& why) {
    if (!UmockdevTransport::inMockEnvironment()) {
        why = "the emulated device needs the process to run under umockdev-wrapper";
        return false;
    }
    return true;
}

bool gadgetReady(std::string& why) {
    return GadgetTransport::available(GadgetTransport::kDummyUdc, why);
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
        emulator.description = [] { return std::string("the emulated device (umockdev ") + UMOCKDEV_VERSION + ")"; };
        // The emulator's process starts again under umockdev-wrapper unless
        // it runs there already.
        emulator.prepare = [](int argc, char** argv, std::string& why) {
            if (!UmockdevTransport::inMockEnvironment()) {
                UmockdevTransport::enterMockEnvironment(argc, argv, why);
                return false;
            }
            return true;
        };
        emulator.ready = emulatorReady;
        emulator.factory = [](DeviceModel& model) -> std::unique_ptr<Transport> {
            // Outside umockdev-wrapper the testbed would be made, and no
            // libusb would ever see it.
            std::string why;
            if (!emulatorReady(why)) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::abort();
            }
            return std::make_unique<UmockdevTransport>(model);
        };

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
        // vhci_hcd has ports enough for two devices.
        usbip.twoDevicesAtOnce = true;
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
        usbip.description = [] {
            return "the device served over USB/IP to the kernel of a QEMU guest (Linux " + guestKernelRelease() + ")";
        };
        usbip.ready = UsbipTransport::available;
        usbip.factory = [](DeviceModel& model) -> std::unique_ptr<Transport> {
            return std::make_unique<UsbipTransport>(model);
        };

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
        // The gadget framework writes the device, configuration and string
        // descriptors itself, from configfs's attributes and strings and
        // FunctionFS's descriptors: what it would not show as stated is
        // refused (see there for the fields it composes).
        gadget.whyNotTheseDescriptors = ConfigfsGadget::whyItCannotServe;
        gadget.interruptRoute = SignalRoute::ToTheProcess;
        gadget.description = [] {
            return "the device served by the USB gadget stack of a QEMU guest (Linux " + guestKernelRelease() +
                   ", FunctionFS on dummy_hcd)";
        };
        gadget.ready = gadgetReady;
        gadget.factory = gadgetFactory(GadgetTransport::kDummyUdc);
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
    return transportOf(kind).description();
}

bool prepareTransport(TransportKind kind, int argc, char** argv, std::string& why) {
    const TransportInfo& transport = transportOf(kind);
    return transport.prepare != nullptr ? transport.prepare(argc, argv, why) : transport.ready(why);
}

bool transportReady(TransportKind kind, std::string& why) {
    return transportOf(kind).ready(why);
}

TransportFactory transportFactory(TransportKind kind) {
    return transportOf(kind).factory;
}

TransportFactory gadgetFactory(const std::string& udc) {
    return [udc](DeviceModel& model) -> std::unique_ptr<Transport> {
        return std::make_unique<GadgetTransport>(model, udc);
    };
}

std::string optionsOfTransportsWith(bool TransportInfo::*capability) {
    std::string names;
    for (const TransportInfo& transport : transports()) {
        if (transport.*capability) {
            names += (names.empty() ? "" : " or ") + (transport.option.empty() ? "no transport option" : transport.option);
        }
    }
    return names;
}

std::vector<CommandLineOption> transportCommandLineOptions() {
    constexpr int kTransportGroup = 1;
    std::vector<CommandLineOption> options;
    for (const TransportInfo& transport : transports()) {
        for (const std::string& name : {transport.option, transport.guestOption}) {
            if (!name.empty()) {
                options.push_back({name, "", 0, kTransportGroup});
            }
        }
    }
    return options;
}

const TransportInfo& udcTransport() {
    return transportOf(TransportKind::Gadget);
}

bool isUdcName(const std::string& udc, std::string& why) {
    return ConfigfsGadget::isController(udc, why);
}

bool udcReady(const std::string& udc, std::string& why) {
    return GadgetTransport::available(udc, why);
}
