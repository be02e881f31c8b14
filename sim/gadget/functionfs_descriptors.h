// What FunctionFS takes on ep0 before the function can be bound: the
// interface's descriptors (the interface, HID and endpoint descriptors of
// the device's configuration, as they are) and its strings (none).
#ifndef GADGET_FUNCTIONFS_DESCRIPTORS_H
#define GADGET_FUNCTIONFS_DESCRIPTORS_H

#include <cstdint>
#include <vector>

#include "descriptors.h"

// The full-speed set only: the gadget runs at full speed, the device's own.
// The controller numbers the endpoints: the host sees its numbers. (With
// FUNCTIONFS_VIRTUAL_ADDR the host would see the descriptors' own, but
// Linux 6.1 then fails SET_CONFIGURATION wherever the two differ, as OUT
// does on dummy_udc: its first OUT endpoint that takes interrupt transfers
// is 2.)
std::vector<uint8_t> functionfsDescriptors(const Descriptors& descriptors);

// A strings block with no strings, as the device has none.
std::vector<uint8_t> functionfsStrings();

// The descriptors of the configuration after its own 9 bytes: what the
// function serves.
std::vector<uint8_t> interfaceDescriptors(const Descriptors& descriptors);

#endif
