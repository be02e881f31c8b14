// The device the benchmark drives: the emulated device's VirtualDevice,
// whichever transport carries it to the readers, and what that transport
// lets the benchmark count (TransportCounts, transports/transports.h).
// Readers and measures never know which transport it is.
#ifndef BENCH_DEVICE_H
#define BENCH_DEVICE_H

#include <chrono>

#include "transports.h"
#include "virtual_device.h"

// Reports that reached a reader since the device was made.
long reportsDelivered(VirtualDevice& device);
bool waitForDelivered(VirtualDevice& device, long total, std::chrono::milliseconds timeout);
// usbfs ioctls answered since the device was made; -1 where the transport
// cannot count them.
long ioctlsAnswered(VirtualDevice& device, const TransportCounts& counts);
// Once no reader runs: plugs the device in afresh where the transport's side
// may still hold reports (TransportCounts::reportsAhead), so that the next
// reader finds none of them.
void startAfresh(VirtualDevice& device, const TransportCounts& counts);

#endif
