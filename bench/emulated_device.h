// The benchmark's device on umockdev: the emulator of the tests.
#ifndef BENCH_EMULATED_DEVICE_H
#define BENCH_EMULATED_DEVICE_H

#include "device.h"

// Preparing starts the process again under umockdev-wrapper; readers then
// inherit the emulated device from the environment.
BenchTransport emulatedTransport();

#endif
