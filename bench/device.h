// The device the benchmark drives: the emulated device's VirtualDevice,
// whichever transport carries it to the readers, and what that transport
// lets the benchmark count. Readers and measures never know which transport
// it is; a transport adds a BenchTransport of its own, and main picks one.
#ifndef BENCH_DEVICE_H
#define BENCH_DEVICE_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "virtual_device.h"

// What the benchmark can count of a transport's work.
struct TransportCounts {
    // The transport answers the readers' usbfs ioctls itself, so their
    // count is the device's to give.
    bool ioctls = false;
    // The shared object whose ioctl() callgrind must leave out of a reader's
    // instructions because it is the device's work, not the reader's; empty
    // when the device lives outside the reader.
    std::string deviceSideIoctlObject;
};

struct BenchTransport {
    // How the results name the device, e.g. "the emulated device (umockdev 0.17.16)".
    std::string description;
    // Runs first thing in main; may start the process again.
    std::function<void(int argc, char** argv)> prepare;
    // The device, unplugged.
    std::function<std::unique_ptr<VirtualDevice>()> makeDevice;
    TransportCounts counts;
};

// Reports that reached a reader since the device was made.
long reportsDelivered(VirtualDevice& device);
bool waitForDelivered(VirtualDevice& device, long total, std::chrono::milliseconds timeout);
// usbfs ioctls answered since the device was made; -1 where the transport
// cannot count them.
long ioctlsAnswered(VirtualDevice& device, const TransportCounts& counts);

#endif
