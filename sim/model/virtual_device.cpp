#include "virtual_device.h"

VirtualDevice::VirtualDevice(const TransportFactory& transport) : transport_(transport(*this)) {}

VirtualDevice::VirtualDevice(const TransportFactory& transport, uint16_t vendorId, uint16_t productId)
    : DeviceModel(vendorId, productId), transport_(transport(*this)) {}

VirtualDevice::VirtualDevice(const TransportFactory& transport, Descriptors descriptors)
    : DeviceModel(std::move(descriptors)), transport_(transport(*this)) {}

VirtualDevice::~VirtualDevice() {
    unplug();
}

// Answerable before the host can see it, and gone from the host's view before
// it stops answering: a client never meets a device it cannot talk to.
bool VirtualDevice::plug(bool kernelDriver, int address, std::string* error) {
    if (isPlugged()) {
        return true;
    }
    DeviceModel::plug();
    std::string why;
    if (!transport_->plug(kernelDriver, address, why)) {
        // Takes back the model's half, so that isPlugged() is false again and a later plug()
        // starts afresh.
        DeviceModel::unplug();
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    return true;
}

void VirtualDevice::unplug() {
    if (!isPlugged()) {
        return;
    }
    transport_->unplug();
    DeviceModel::unplug();
}

void VirtualDevice::refuseNextClaim() {
    transport_->refuseNextClaim();
}

bool VirtualDevice::waitUntilTheHostHasTheReports(std::chrono::milliseconds timeout) {
    return transport_->waitUntilTheHostHasTheReports(timeout);
}
