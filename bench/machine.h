// The machine a run was made on, for the results' header.
#ifndef BENCH_MACHINE_H
#define BENCH_MACHINE_H

#include <string>

// "AMD EPYC …, 15 cores; Debian GNU/Linux 12 (bookworm); libusb 1.0.26"
std::string machineDescription();

// Set by the host's usbbench for its run in the guest: the host's description.
constexpr char kHostMachineVariable[] = "USBBENCH_HOST_MACHINE";
// The host's description and the guest's, "host; in a QEMU guest: guest",
// when running in the guest; machineDescription() elsewhere.
std::string runMachineDescription();

#endif
