// The machine a run was made on, for the results' header.
#ifndef BENCH_MACHINE_H
#define BENCH_MACHINE_H

#include <string>

// "AMD EPYC …, 15 cores; Debian GNU/Linux 12 (bookworm); libusb 1.0.26"
std::string machineDescription();

#endif
