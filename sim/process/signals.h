// Signals for programs that read the device, on any transport.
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

// How a Ctrl-C is sent to a program that may be waiting in a read of the
// device: to the process, as kill(1) sends it, or beside the reader (see
// signalBesideTheReader) where a signal inside the read would end it. Which
// one a program needs is a fact of the transport its device is on.
enum class SignalRoute {
    ToTheProcess,
    BesideTheReader,
};

// Sends `number` to process `pid` the way `route` says.
int sendSignal(pid_t pid, int number, SignalRoute route);

#endif
