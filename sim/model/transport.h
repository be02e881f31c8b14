// What carries the device model to a host: it shows the device to the host
// and hands the host's requests to the model (see device_model.h).
#ifndef SIM_TRANSPORT_H
#define SIM_TRANSPORT_H

#include <functional>
#include <memory>
#include <string>

class DeviceModel;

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
    // A transport to a real kernel makes the next claim fail there (another
    // process holds the interface) and returns true; false leaves it to the model.
    virtual bool refuseNextClaim() { return false; }
};

// Builds a transport on the model it is to carry; the model outlives it.
using TransportFactory = std::function<std::unique_ptr<Transport>(DeviceModel&)>;

#endif
