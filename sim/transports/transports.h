// The transports that can carry the device model to a host, named in one
// place: usbsim, usbbench and the tests pick theirs here. Adding a transport
// is a TransportKind, its row in transports.cpp, its own folder and its
// library linked by the transports library; the tools and the tests take
// its option, its help line, its set-up and its factory from the row.
#ifndef SIM_TRANSPORTS_H
#define SIM_TRANSPORTS_H

#include <string>
#include <vector>

#include "command_line.h"
#include "descriptors.h"
#include "signals.h"
#include "transport.h"

enum class TransportKind {
    Emulator,  // umockdev, answering usbfs in the reader's own process
    Usbip,     // USB/IP to vhci_hcd, the real kernel of a QEMU guest (run-in-guest)
    Gadget,    // FunctionFS on dummy_hcd's controller, in the same guest
};

// What a benchmark can count of a transport's work.
struct TransportCounts {
    // The transport answers the readers' usbfs ioctls itself, so their
    // count is the device's to give.
    bool ioctls = false;
    // How many reports the device's side may have handed on that the host
    // has not read yet: the device counts a report delivered that much
    // ahead of the reader, and a reader started later finds them unless the
    // device is plugged in afresh.
    unsigned reportsAhead = 0;
    // The host's controller runs the bus at the device's own speed (full
    // speed), at which an interrupt endpoint carries at most one transfer
    // per bInterval frames of 1 ms; elsewhere no bus holds the rate to it.
    bool atTheDevicesSpeed = false;
    // Where the device model cannot see the reads the host has submitted
    // (VirtualDevice::Counters::inSubmitted, waitForIdleReader()), why;
    // empty where it can.
    std::string whyNoSubmittedReads;
};

struct TransportInfo {
    TransportKind kind;
    // The tools' option that picks it ("--kernel"); empty for the default.
    std::string option;
    // What the option does, for --help: lines of at most 46 columns.
    std::string help;
    // The transport serves only inside the guest: a tool started with the
    // option boots it and runs there again (see guest/guest_launcher.h),
    // given guestOption in place of `option`.
    bool inGuest = false;
    std::string guestOption;
    // The host is a real Linux kernel: slower than the emulator, a signal
    // does not end a read that waits (interruptRoute).
    bool realKernel = false;
    TransportCounts counts;
    // The host takes two of the device at once, each on a port of its own,
    // as a benchmark that runs two readers side by side needs.
    bool twoDevicesAtOnce = false;
    // The host's faults the transport can make happen; any other does
    // nothing on it, so a test that needs one is skipped there and a script
    // with its step refused.
    std::vector<HostFault> faults;
    // Why the others cannot happen on it, for the skip and the refusal.
    std::string whyNotOtherFaults;
    // Why it would not show the host these descriptors (a script's
    // `descriptor` steps put in the model's) as they are, or ""; null where
    // it serves any.
    std::string (*whyNotTheseDescriptors)(const Descriptors& descriptors) = nullptr;
    // How results and messages name where the device is (transportDescription()).
    std::string (*description)() = nullptr;
    // Makes this process one in which it can serve (prepareTransport());
    // null where ready() says all there is to it.
    bool (*prepare)(int argc, char** argv, std::string& why) = nullptr;
    // Whether this process can serve it now (transportReady()).
    bool (*ready)(std::string& why) = nullptr;
    // What a VirtualDevice on it is built with (transportFactory()).
    TransportFactory factory;
    // How a Ctrl-C reaches a program whose read of the device waits. The
    // emulator answers usbfs inside the program, where a signal that lands
    // in the reap makes libusb cancel the read: it goes beside the reader.
    SignalRoute interruptRoute = SignalRoute::ToTheProcess;
};

// Empty when `transport` can make `fault` happen; otherwise a sentence that
// says it cannot, and why.
std::string cannotMakeHappen(const TransportInfo& transport, HostFault fault);

// Every transport, the default first.
const std::vector<TransportInfo>& transports();
const TransportInfo& transportOf(TransportKind kind);
// The transport whose option or guest option `arg` is; null for none.
const TransportInfo* transportForOption(const std::string& arg);

// The four below ask the row of `kind`.

// How results and messages name where the device is, e.g. "the emulated
// device (umockdev 0.17.16)".
std::string transportDescription(TransportKind kind);

// Makes this process one in which `kind` can serve the device, the tool's
// command line in argc/argv: the emulator's process starts again under
// umockdev-wrapper unless it runs there already; the kernel's must be root
// in the guest, with vhci_hcd. False, with the reason and what to install
// in `why`, when it cannot; a tool then exits with 127.
bool prepareTransport(TransportKind kind, int argc, char** argv, std::string& why);
// Whether this process can serve `kind` now, as prepareTransport() would
// leave it, without starting anything again.
bool transportReady(TransportKind kind, std::string& why);

// What a VirtualDevice on `kind` is built with.
TransportFactory transportFactory(TransportKind kind);
// The gadget transport on the device controller `udc` of this machine
// (usbsim --udc), not the guest's dummy_udc.0.
TransportFactory gadgetFactory(const std::string& udc);

// The options of the transports that have `capability`, as a message names
// what to give: "--kernel", or "--a or --b".
std::string optionsOfTransportsWith(bool TransportInfo::*capability);

// The options that pick a transport, its option and guest option each, for
// a tool's command line (command_line.h): one of them at most.
std::vector<CommandLineOption> transportCommandLineOptions();

// usbsim --udc NAME, the gadget on this machine's USB device controller NAME
// with no guest: the transport that takes it; whether NAME is one that
// /sys/class/udc lists; whether the gadget can be served there now. The
// reason in `why` when not.
const TransportInfo& udcTransport();
bool isUdcName(const std::string& udc, std::string& why);
bool udcReady(const std::string& udc, std::string& why);

#endif
