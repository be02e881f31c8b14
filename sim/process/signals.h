// Signals for programs that run on the emulated device.
#ifndef SIM_SIGNALS_H
#define SIM_SIGNALS_H

#include <sys/types.h>

// Sends `number` to a thread of process `pid` other than its main thread that
// does not block it, when there is one, else to the process. umockdev's
// preloaded ioctl() fails with EINTR when a signal lands inside it, which a
// kernel's non-blocking URB reap never does, and libusb then cancels the
// transfer under way; a program reading on its main thread keeps its read
// when the signal goes elsewhere.
int signalBesideTheReader(pid_t pid, int number);

#endif
