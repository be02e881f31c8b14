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
// Waits until a reader waits on the device with no report queued: as the
// device model sees the reader's reads, or, where it cannot see them
// (TransportCounts::whyNoSubmittedReads), once a program has claimed
// interface 0 through usbfs, as a reader does right before its first read.
bool waitForReader(VirtualDevice& device, const TransportCounts& counts, std::chrono::milliseconds timeout);
// How many reports the device hands on before the host has read `n`: more
// where the transport's side holds reports ahead of the host
// (TransportCounts::reportsAhead).
unsigned reportsHandedOnFor(const TransportCounts& counts, unsigned n);
// Sends `report`, then as many pads (reports whose counter printedCounters()
// leaves out) as the transport's side may hold ahead of the host: the host
// has read `report` once the device has delivered the number returned.
long sendPushed(VirtualDevice& device, const TransportCounts& counts, std::vector<uint8_t> report);
// Once no reader runs: plugs the device in afresh where the transport's side
// may still hold reports (TransportCounts::reportsAhead), so that the next
// reader finds none of them.
void startAfresh(VirtualDevice& device, const TransportCounts& counts);

#endif
