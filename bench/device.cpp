/*
 * Lets measures drive one VirtualDevice the same way on either kind of transport: wait for a
 * reader, push reports, read the counters. Waiting turns on whether the model sees a reader's
 * reads. Pushing and resetting turn on how many reports the transport may hold ahead of the host.
 */
#include "device.h"

#include <thread>

#include "report_counter.h"
#include "usb_sysfs.h"

long reportsDelivered(VirtualDevice& device) {
    return device.counters().reportsDelivered;
}

bool waitForDelivered(VirtualDevice& device, long total, std::chrono::milliseconds timeout) {
    return device.waitFor([total](const VirtualDevice::Counters& c) { return c.reportsDelivered >= total; }, timeout);
}

long ioctlsAnswered(VirtualDevice& device, const TransportCounts& counts) {
    return counts.ioctls ? device.counters().ioctls : -1;
}

bool waitForReader(VirtualDevice& device, const TransportCounts& counts, std::chrono::milliseconds timeout) {
    if (counts.whyNoSubmittedReads.empty()) {
        return device.waitForIdleReader(timeout);
    }
    const uint16_t vendorId = vendorIdOf(device.descriptors());
    const uint16_t productId = productIdOf(device.descriptors());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // The claim is tested first, and the idle check with a zero timeout only polls, so this
        // loop keeps the deadline itself. Even a zero timeout gets one try.
        if (interfaceZeroDriver(findUsbDevice(vendorId, productId)) == "usbfs" &&
            device.waitForIdleReader(std::chrono::milliseconds(0))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

unsigned reportsHandedOnFor(const TransportCounts& counts, unsigned n) {
    return n + counts.reportsAhead;
}

long sendPushed(VirtualDevice& device, const TransportCounts& counts, std::vector<uint8_t> report) {
    device.sendReport(std::move(report));
    // With reportsAhead 2, one report needs 3 handed on: 2 pads follow it and 3 is returned.
    const unsigned pads = reportsHandedOnFor(counts, 1) - 1;
    for (unsigned i = 0; i < pads; ++i) {
        device.sendReport(counterReport(kUncountedCounter));
    }
    return 1 + long(pads);
}

void startAfresh(VirtualDevice& device, const TransportCounts& counts) {
    device.dropReports();
    if (counts.reportsAhead > 0) {
        device.unplug();
        device.plug(true);
    }
}
