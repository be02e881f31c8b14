// What FunctionFS takes on ep0 before the function can be bound: the
// interface's descriptors (the interface, HID and endpoint descriptors of
// the device's configuration, as they are) and its strings (none).
#ifndef GADGET_FUNCTIONFS_DESCRIPTORS_H
#define GADGET_FUNCTIONFS_DESCRIPTORS_H

#include <cstdint>
#include <vector>

#include "descriptors.h"

// The full-speed set only: the gadget runs at full speed, the device's own.
// The controller numbers the endpoints: the host sees its numbers, so the
// controller must give OUT its endpoint 1 (see functionfsHeldOutEndpoints).
// (With FUNCTIONFS_VIRTUAL_ADDR the host would see the descriptors' own
// numbers whatever the controller chose, but Linux 6.1 then fails
// SET_CONFIGURATION wherever the two differ.)
std::vector<uint8_t> functionfsDescriptors(const Descriptors& descriptors);

// The descriptors of a function with no interface and `count` OUT
// endpoints, in the high-speed set only: bound ahead of the device's own
// function it takes up the controller's first `count` OUT endpoints, and at
// full speed the host sees nothing of it. The kernel gives each endpoint
// descriptor the first free endpoint of the controller's list that fits it;
// on dummy_udc OUT endpoints 2, 7 and 12 come before 1 there.
std::vector<uint8_t> functionfsHeldOutEndpoints(int count);

// A strings block with no strings, as the device has none.
std::vector<uint8_t> functionfsStrings();

// The descriptors of the configuration after its own 9 bytes: what the
// function serves.
std::vector<uint8_t> interfaceDescriptors(const Descriptors& descriptors);

#endif
