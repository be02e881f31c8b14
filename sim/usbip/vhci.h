// Plugging a device socket into vhci_hcd, the kernel's USB/IP host controller:
// the kernel then enumerates the device and talks USB/IP to it on the socket.
#ifndef USBIP_VHCI_H
#define USBIP_VHCI_H

#include <cstdint>
#include <string>

namespace vhci {

constexpr int kFullSpeed = 2;

// True when vhci_hcd is loaded (its controller 0 is there).
bool available();

// The first free port of controller 0's high-speed hub, or -1 (with `error`).
int freePort(std::string& error);

// Hands `kernelEnd`, one end of a connected stream socket, to vhci at `port`;
// the kernel keeps its own reference, so the caller closes it afterwards.
bool attach(int port, int kernelEnd, uint32_t devid, int speed, std::string& error);

// Pulls the cable at `port`: the kernel drops the device and ends what it
// had in flight. Close the device's socket afterwards.
bool detach(int port, std::string& error);

// Waits until `port` is free again (vhci frees it shortly after a detach or
// a closed socket); false after `timeoutMs`.
bool waitUntilFree(int port, int timeoutMs);

}  // namespace vhci

#endif
