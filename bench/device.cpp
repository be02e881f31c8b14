#include "device.h"

long reportsDelivered(VirtualDevice& device) {
    return device.counters().reportsDelivered;
}

bool waitForDelivered(VirtualDevice& device, long total, std::chrono::milliseconds timeout) {
    return device.waitFor([total](const VirtualDevice::Counters& c) { return c.reportsDelivered >= total; }, timeout);
}

long ioctlsAnswered(VirtualDevice& device, const TransportCounts& counts) {
    return counts.ioctls ? device.counters().ioctls : -1;
}

void startAfresh(VirtualDevice& device, const TransportCounts& counts) {
    device.dropReports();
    if (counts.reportsAhead > 0) {
        device.unplug();
        device.plug(true);
    }
}
