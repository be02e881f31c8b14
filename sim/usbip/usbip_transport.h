// The device model served over USB/IP to the kernel's vhci_hcd, on a machine
// with a real USB stack (the QEMU guest of run-in-guest): the kernel
// enumerates the device, binds usbhid or not, makes its node in /dev/bus/usb,
// and libusb reaches it through the real usbfs.
//
// Needs root: it writes vhci_hcd's attach and detach files and loads usbhid.
// The kernel's part is the kernel's own here: claims, the bound driver and
// its detach, device nodes, permissions, udev. Of their faults only a refused
// claim can be made to happen there (see TransportInfo::faults).
#ifndef USBIP_TRANSPORT_H
#define USBIP_TRANSPORT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "claim_holder.h"
#include "device_model.h"
#include "transport.h"
#include "usb_sysfs.h"
#include "usbip_connection.h"

class UsbipTransport : public Transport {
public:
    // False, with the reason, when this machine cannot serve a device to the
    // kernel (not root, no vhci_hcd).
    static bool available(std::string& why);

    explicit UsbipTransport(DeviceModel& model);
    ~UsbipTransport() override;

    // Attaches the device to a free port of vhci_hcd and returns once the
    // kernel has configured it. With kernelDriver usbhid binds to interface
    // 0; without, usbhid is loaded to ignore the device, so no driver binds.
    bool plug(bool kernelDriver, int address, std::string& error) override;
    // Detaches it from vhci_hcd with its transfers in flight, then closes
    // the connection.
    void unplug() override;
    // A claim of interface 0 by this process, so that the next claim of
    // another fails as busy (made now, or once the device is plugged).
    void refuseNextClaim() override;

    // Where the kernel shows the device; empty while it is unplugged.
    UsbDeviceInSysfs inSysfs();

private:
    void onAnswer(DeviceModel::ClientId client, DeviceModel::RequestId request, const DeviceModel::Answer& answer);
    void claimAsAnotherProgram();

    DeviceModel& model_;
    uint16_t vendorId_;
    uint16_t productId_;
    std::mutex mutex_;
    std::unique_ptr<UsbipConnection> connection_;
    std::thread reader_;  // the connection's serve()
    DeviceModel::ClientId plugs_ = 0;  // each connection is a client of its own: the plug's number
    int port_ = -1;
    UsbDeviceInSysfs sysfs_;
    bool refuseClaim_ = false;
    ClaimHolder claim_;
};

#endif
