// The fuzz targets: each takes one input, any bytes, and aborts with a line
// on standard error when what must hold does not. libFuzzer drives them in a
// clang build (-DFUZZ=ON); fuzz_replay runs them on the kept inputs in every
// build.
#ifndef FUZZ_TARGETS_H
#define FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

// The whole text of a script, parsed.
void fuzzScript(const uint8_t* data, size_t size);
// What vhci_hcd sends on a USB/IP connection, after one byte that sets up
// the device (see usbip_target.cpp), cut where the input ends.
void fuzzUsbip(const uint8_t* data, size_t size);
// A program's usbfs requests to the emulator's usbfs (see usbfs_target.cpp).
void fuzzUsbfs(const uint8_t* data, size_t size);
// A capture file, after one byte that picks the replay's options (see
// capture_target.cpp), read and turned into a replay's steps.
void fuzzCapture(const uint8_t* data, size_t size);

struct FuzzTarget {
    const char* name;  // also the name of its corpus folder
    void (*entry)(const uint8_t* data, size_t size);
};
constexpr FuzzTarget kFuzzTargets[] = {
    {"script", fuzzScript},
    {"usbip", fuzzUsbip},
    {"usbfs", fuzzUsbfs},
    {"capture", fuzzCapture},
};

// Ends the run as a finding when `holds` is false.
void fuzzCheck(bool holds, const char* what);

#endif
