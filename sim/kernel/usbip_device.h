// The emulated 2833:0002 device served over USB/IP to the kernel's vhci_hcd,
// in a machine with a real USB stack (the QEMU guest of run-in-guest): the
// kernel enumerates it, binds usbhid or not, makes its node in /dev/bus/usb,
// and libusb reaches it through the real usbfs.
//
// Must run as root (it writes vhci_hcd's attach and detach files and loads or
// unloads usbhid). The kernel's own parts are not emulated: claims, the bound
// driver and its detach, device nodes, permissions, udev.
#ifndef USBSIM_USBIP_DEVICE_H
#define USBSIM_USBIP_DEVICE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usbip_server.h"

class UsbipDevice : private UsbipServer::Handler {
public:
    using Bytes = std::vector<uint8_t>;

    // False, with the reason, when this machine cannot serve a device to the
    // kernel (vhci_hcd not loaded, not root).
    static bool available(std::string& why);

    // Unplugged; a device of other ids shows the kernel and udev a device
    // that is not ours.
    explicit UsbipDevice(uint16_t vendorId = 0x2833, uint16_t productId = 0x0002);
    ~UsbipDevice() override;
    UsbipDevice(const UsbipDevice&) = delete;
    UsbipDevice& operator=(const UsbipDevice&) = delete;

    // Attaches the device to vhci_hcd. With kernelDriver usbhid is loaded and
    // binds to interface 0; without it usbhid is unloaded, so that no driver
    // binds. Returns once the kernel has made the device node.
    bool plug(bool kernelDriver = false);
    // Detaches the device from vhci_hcd with its transfers in flight, then
    // closes the connection.
    void unplug();
    bool isPlugged();
    // The node the kernel made, such as /dev/bus/usb/003/002; empty when unplugged.
    std::string devnode();
    // The kernel driver bound to interface 0 ("usbhid", "usbfs" while a
    // program has claimed it), or empty.
    std::string interfaceDriver();

    void sendReport(Bytes report);
    void serveReports(unsigned count, std::function<Bytes(unsigned)> generator);
    void dropReports();
    // The next IN transfer completes with this status (a negative errno).
    void failNextTransfer(int status);
    // Interface 0 is claimed through usbfs by this process, so that the next
    // claim of the command fails as busy; held until the command has closed
    // the device once, or until the unplug.
    void refuseNextClaim();

    void setWriteObserver(std::function<void(const Bytes&)> observer);
    std::vector<Bytes> writes();
    // Waits until an IN transfer waits on the device with no report queued.
    bool waitForIdleReader(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Transfer {
        uint32_t seqnum;
        uint32_t length;
    };

    void submit(const usbip::Command& command, Bytes outData) override;
    bool cancel(uint32_t seqnum) override;
    void answerControl(const usbip::Command& command, const Bytes& outData);
    void deliverLocked();
    std::string sysfsNameCopy();
    void loadUsbhid(bool bindToTheDevice);

    uint8_t deviceDescriptor_[18];
    std::string vendor_;   // as sysfs shows the ids: "2833"
    std::string product_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<UsbipServer> server_;
    int port_ = -1;
    unsigned generation_ = 0;
    std::string devnode_;
    std::string sysfsName_;  // such as "3-1"
    int claimHolder_ = -1;  // usbfs descriptor that holds interface 0 for refuseNextClaim()
    std::deque<Transfer> pendingIn_;
    std::deque<Bytes> reports_;
    unsigned serveCount_ = 0;
    unsigned served_ = 0;
    std::function<Bytes(unsigned)> generator_;
    std::deque<int> faults_;
    std::vector<Bytes> writes_;
    std::function<void(const Bytes&)> writeObserver_;
};

#endif
