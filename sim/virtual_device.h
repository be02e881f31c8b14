// An emulated 2833:0002 HID device for libusb: the device model carried by a
// transport. The tests, usbsim and the benchmark drive it through this class
// whichever transport carries it.
//
// The default transport is umockdev's (see umockdev_transport.h): the process
// that owns such a VirtualDevice must run under umockdev-wrapper.
#ifndef SIM_VIRTUAL_DEVICE_H
#define SIM_VIRTUAL_DEVICE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device_model.h"
#include "transport.h"

class VirtualDevice {
public:
    using Bytes = DeviceModel::Bytes;
    using Counters = DeviceModel::Counters;

    // False when the process does not run under umockdev-wrapper.
    static bool inMockEnvironment();
    // Unless the process already runs under umockdev-wrapper, starts it again
    // under it, with the same arguments; exits with status 127 when that fails.
    static void enterMockEnvironment(int argc, char** argv);

    VirtualDevice();  // on umockdev; the device starts unplugged
    explicit VirtualDevice(const TransportFactory& transport);
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // Plugs the device in as bus 1, address `address`. With kernelDriver, an
    // "usbhid" driver holds interface 0 until a client detaches it.
    void plug(bool kernelDriver = false, int address = 1);
    // Unplugs: removes the device and fails the transfers in flight with -ENODEV.
    void unplug();
    bool isPlugged();

    // Queues an input report for the next IN transfer (0 to 64 bytes).
    void sendReport(Bytes report);
    // Answers the next `count` IN transfers at once, the moment they are
    // submitted, with generator(0), generator(1), ... (after queued reports).
    void serveReports(unsigned count, std::function<Bytes(unsigned)> generator);
    // Forgets queued reports and ends serveReports().
    void dropReports();
    // The next IN transfer completes with this URB status (a negative errno,
    // for example -EPIPE, -EOVERFLOW or -EPROTO) instead of a report.
    void failNextTransfer(int urbStatus);
    void refuseNextClaim();
    void failNextDetach();
    // The next claim of interface 0 gets no answer until releaseHeldClaim():
    // the client stays inside libusb_claim_interface() meanwhile.
    void holdNextClaim();
    // Answers the held claim: granted, or refused with ENODEV when the device
    // was unplugged while it was held.
    void releaseHeldClaim();
    bool waitForHeldClaim(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Called, without the lock, for every OUT transfer the device receives.
    void setWriteObserver(std::function<void(const Bytes&)> observer);
    std::vector<Bytes> writes();
    Counters counters();
    bool interfaceClaimed();

    // Waits until pred(counters) holds, or the timeout passes.
    bool waitFor(const std::function<bool(const Counters&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a read is waiting on the device with no report queued.
    bool waitForIdleReader(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    DeviceModel model_;
    std::unique_ptr<Transport> transport_;  // declared after the model: destroyed first
};

#endif
