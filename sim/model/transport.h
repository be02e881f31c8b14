// What carries the device model to a host: it shows the device to the host
// and hands the host's requests to the model (see device_model.h).
#ifndef SIM_TRANSPORT_H
#define SIM_TRANSPORT_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class DeviceModel;

// A fault that a script makes happen through VirtualDevice: of the host's
// own part (refuseNextClaim) or of a transfer (failNextTransfer).
enum class HostFault {
    RefuseClaim,  // another process holds interface 0
    FailTransfer, // one transfer ends with an error status (a script's `fail`)
};

class Transport {
public:
    virtual ~Transport() = default;

    // Shows the device to the host; the model is plugged already, so every
    // request that arrives from here on is answered. With kernelDriver, a HID
    // driver of the host holds interface 0. `address` is the device number a
    // transport that picks its own may ignore. False, with the reason in
    // `error`, when the host was not shown the device; nothing of the plug is
    // left then.
    virtual bool plug(bool kernelDriver, int address, std::string& error) = 0;
    // Takes the device away from the host. The model then answers what
    // waits with -ENODEV, after this returns: a transport whose host has
    // already failed those transfers itself (a USB/IP detach) drops them.
    virtual void unplug() = 0;

    // The next claim of interface 0 fails as busy (HostFault::RefuseClaim),
    // on a transport whose TransportInfo::faults name it
    // (transports/transports.h); elsewhere it does nothing.
    virtual void refuseNextClaim() {}
    // Waits until the host has every report the transport handed on, for
    // a transport whose device controller takes a report before the host
    // reads it (the model counts it delivered then); true at once where the
    // model's view is the host's. False when `timeout` passed first.
    virtual bool waitUntilTheHostHasTheReports(std::chrono::milliseconds) { return true; }
};

// Builds a transport on the model it is to carry; the model outlives it.
using TransportFactory = std::function<std::unique_ptr<Transport>(DeviceModel&)>;

#endif
