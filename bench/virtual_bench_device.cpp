/*
 * Passes the benchmark's device calls on to an emulated device that it owns, and answers questions
 * about progress from that device's counters.
 */
#include "virtual_bench_device.h"

#include <utility>

// Takes over `device`, which must not be null, since the methods below use it unchecked.
VirtualBenchDevice::VirtualBenchDevice(std::unique_ptr<VirtualDevice> device, bool countsIoctls,
                                       std::string deviceSideIoctlObject)
    : device_(std::move(device)), countsIoctls_(countsIoctls), deviceSideIoctlObject_(std::move(deviceSideIoctlObject)) {}

// With a kernel driver holding interface 0, as a device just plugged in.
void VirtualBenchDevice::plug() {
    device_->plug(true);
}

void VirtualBenchDevice::unplug() {
    device_->unplug();
}

void VirtualBenchDevice::sendReport(Report report) {
    device_->sendReport(std::move(report));
}

void VirtualBenchDevice::serveReports(unsigned count, ReportGenerator generator) {
    device_->serveReports(count, std::move(generator));
}

void VirtualBenchDevice::dropReports() {
    device_->dropReports();
}

bool VirtualBenchDevice::waitForIdleReader(std::chrono::milliseconds timeout) {
    return device_->waitForIdleReader(timeout);
}

long VirtualBenchDevice::reportsDelivered() {
    return device_->counters().reportsDelivered;
}

// `total` is compared with the counter itself, not with its rise since the call: at 200 delivered,
// waiting for 50 more takes a total of 250.
bool VirtualBenchDevice::waitForDelivered(long total, std::chrono::milliseconds timeout) {
    return device_->waitFor([total](const VirtualDevice::Counters& c) { return c.reportsDelivered >= total; },
                            timeout);
}

// -1 means the ioctls are not counted here, which keeps it apart from a real count of 0.
long VirtualBenchDevice::ioctls() {
    return countsIoctls_ ? device_->counters().ioctls : -1;
}
