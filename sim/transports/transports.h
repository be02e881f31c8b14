// The transports that can carry the device model to a host, named in one
// place: usbsim, usbbench and the tests pick theirs here. Adding a transport
// is a TransportKind, its row in transports.cpp and its own folder; the
// tools take its option, its help line and its set-up from the row.
#ifndef SIM_TRANSPORTS_H
#define SIM_TRANSPORTS_H

#include <string>
#include <vector>

#include "transport.h"

enum class TransportKind {
    Emulator,  // umockdev, answering usbfs in the reader's own process
    Kernel,    // USB/IP to vhci_hcd, in the QEMU guest of run-in-guest
    Gadget,    // FunctionFS on dummy_hcd's controller, in the same guest
};

// What a benchmark can count of a transport's work.
struct TransportCounts {
    // The transport answers the readers' usbfs ioctls itself, so their
    // count is the device's to give.
    bool ioctls = false;
    // The shared object whose ioctl() callgrind must leave out of a reader's
    // instructions because it is the device's work, not the reader's; empty
    // when the device lives outside the reader.
    std::string deviceSideIoctlObject;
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
    // The host is a real Linux kernel: slower than the emulator, and a signal
    // does not end a read that waits (usbfs reaps without EINTR).
    bool realKernel = false;
    TransportCounts counts;
};

// Every transport, the default first.
const std::vector<TransportInfo>& transports();
const TransportInfo& transportOf(TransportKind kind);
// The transport whose option or guest option `arg` is; null for none.
const TransportInfo* transportForOption(const std::string& arg);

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

#endif
