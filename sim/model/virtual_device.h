// An emulated HID device for libusb: the device model carried by a
// transport. The tests, usbsim and the benchmark drive it through this class
// whichever transport carries it; transports/transports.h names the
// transports and makes the factory a VirtualDevice is built with.
#ifndef SIM_VIRTUAL_DEVICE_H
#define SIM_VIRTUAL_DEVICE_H

#include <memory>

#include "device_model.h"
#include "transport.h"

// The device is the model's (see device_model.h); plug(), unplug() and the
// host's faults go through the transport.
class VirtualDevice : private DeviceModel {
public:
    using Bytes = DeviceModel::Bytes;
    using Counters = DeviceModel::Counters;

    // The device starts unplugged.
    explicit VirtualDevice(const TransportFactory& transport);
    // A device of other ids, for a host that is to tell two devices apart.
    VirtualDevice(const TransportFactory& transport, uint16_t vendorId, uint16_t productId);
    // A device that answers with these descriptors.
    VirtualDevice(const TransportFactory& transport, Descriptors descriptors);
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // Plugs the device in as bus 1, address `address`. With kernelDriver, an
    // "usbhid" driver holds interface 0 until a client detaches it. False,
    // the device still unplugged, when the transport could not show it; the
    // reason is then in `error` when given.
    bool plug(bool kernelDriver = false, int address = 1, std::string* error = nullptr);
    // Unplugs: removes the device and fails the transfers in flight with -ENODEV.
    void unplug();
    using DeviceModel::isPlugged;
    using DeviceModel::descriptors;

    using DeviceModel::sendReport;
    using DeviceModel::serveReports;
    using DeviceModel::dropReports;
    using DeviceModel::setInQueueObserver;
    using DeviceModel::failNextTransfer;
    using DeviceModel::haltInEndpoint;
    using DeviceModel::haltOutEndpoint;
    // The next claim of interface 0 fails as busy: another process holds it.
    // The transport's to make (see TransportInfo::faults for which can).
    void refuseNextClaim();

    using DeviceModel::setWriteObserver;
    using DeviceModel::writes;
    using DeviceModel::counters;
    // See Transport::waitUntilTheHostHasTheReports.
    bool waitUntilTheHostHasTheReports(std::chrono::milliseconds timeout);
    using DeviceModel::waitFor;
    using DeviceModel::waitForIdleReader;

private:
    // A member, so it is destroyed before the model it carries.
    std::unique_ptr<Transport> transport_;
};

#endif
