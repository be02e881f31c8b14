// The device model served by Linux's own USB gadget stack: a configfs gadget
// with one FunctionFS function that this process answers. The host is the
// machine at the other end of the device controller's cable, or, on
// dummy_udc (the QEMU guest of run-in-guest), this machine's own kernel.
//
// - ep0 gives the host's requests to the interface (the HID report
//   descriptor, SET_IDLE) to the model; the controller and the composite
//   layer answer the device's standard requests from the same descriptors.
// - IN 0x81 carries the model's queued events one by one: a report is
//   written and waits until the host takes it; a halt halts the endpoint,
//   the reports behind it wait until the host's CLEAR_FEATURE.
// - What the host writes to OUT 0x01 goes to the model.
// - plug()/unplug() bind the gadget to the controller and unbind it.
// - On dummy_udc, whose FIFO takes a short IN packet before the host reads
//   it, the host's completions of IN 0x81 are counted in usbmon, so that a
//   wait for the host to have the reports can see the FIFO emptied.
// The host's side is the kernel's there: a one-shot failure of a transfer
// and a refused or held claim cannot be made from the device's side.
#ifndef GADGET_TRANSPORT_H
#define GADGET_TRANSPORT_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "configfs_gadget.h"
#include "device_model.h"
#include "transport.h"

class GadgetTransport : public Transport {
public:
    // The controller of the QEMU guest: dummy_hcd at full speed.
    static constexpr const char* kDummyUdc = "dummy_udc.0";

    // False, with the reason, when this machine cannot serve a gadget on
    // `udc` (not root, or, for dummy_udc.0, dummy_hcd cannot be loaded).
    static bool available(const std::string& udc, std::string& why);

    // Serves on `udc`. The gadget is made at the first plug and removed with
    // the transport.
    GadgetTransport(DeviceModel& model, std::string udc);
    ~GadgetTransport() override;

    // Binds the gadget. On dummy_udc returns once the host's kernel has
    // configured the device (usbhid bound with kernelDriver); elsewhere the
    // host is another machine, and this returns at once.
    bool plug(bool kernelDriver, int address, std::string& error) override;
    // Unbinds it; on dummy_udc returns once the host has seen it go.
    void unplug() override;
    // On dummy_udc, until the host's kernel has completed as many reads of
    // IN 0x81 as this plug wrote reports; elsewhere the host is another
    // machine, and this returns true at once.
    bool waitUntilTheHostHasTheReports(std::chrono::milliseconds timeout) override;

private:
    bool setUp(std::string& why);
    void tearDown();
    void serveEp0();
    void serveIn();
    void serveOut();
    void countTheHostsReads();
    void answerSetup(const uint8_t setup[8]);
    // Waits until the device is plugged, then gives the plug's client;
    // false when the transport stops.
    bool waitForPlug(DeviceModel::ClientId& client);
    bool isPlugged();
    // Whether the plug that `client` names is still the device's.
    bool isThePlug(DeviceModel::ClientId client);
    bool hostIsHere() const;

    DeviceModel& model_;
    const std::string udc_;
    ConfigfsGadget gadget_;
    bool setUp_ = false;  // only plug() and the destructor, on one thread, touch it
    int ep0_ = -1;
    int in_ = -1;
    int out_ = -1;
    int stopEvent_ = -1;  // an eventfd that wakes ep0's and usbmon's polls
    int usbmon_ = -1;     // dummy_hcd's bus in usbmon's text form, on dummy_udc
    int devnum_ = 0;      // the host's address of this plug; only plug() and unplug() touch it

    std::mutex mutex_;
    std::condition_variable changed_;
    bool plugged_ = false;
    DeviceModel::ClientId plugs_ = 0;  // each plug is a client of the model of its own
    std::optional<DeviceModel::Answer> inAnswer_;  // the answer the model gave later
    // This plug's reports written to IN 0x81, and the reads of it the host
    // completed; usbmon's events of the last plug's address still to be
    // read are not this plug's.
    unsigned reportsWritten_ = 0;
    unsigned hostsReads_ = 0;
    int lastPlugsDevnum_ = 0;
    std::atomic<bool> stopping_{false};
    // Each thread's last step: it has ended, and can be joined.
    std::atomic<bool> ep0Ended_{true};
    std::atomic<bool> inEnded_{true};
    std::atomic<bool> outEnded_{true};
    std::atomic<bool> usbmonEnded_{true};
    std::thread ep0Thread_;
    std::thread inThread_;
    std::thread outThread_;
    std::thread usbmonThread_;
};

#endif
