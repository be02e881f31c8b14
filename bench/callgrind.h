// User-space instructions a reader spends per report, counted by callgrind.
#ifndef BENCH_CALLGRIND_H
#define BENCH_CALLGRIND_H

#include <string>

#include "device.h"
#include "progress.h"
#include "readers.h"

// False when this build found no valgrind.
bool callgrindAvailable();

// Instructions per report outside the device's own ioctl work: the difference
// of two runs of about n and 2n reports, so that start-up and shutdown cancel.
// -1 when a run fails.
double instructionsPerReport(VirtualDevice& device, const TransportCounts& counts, const Reader& reader, unsigned n, Progress& progress);

// The instructions of a callgrind profile, less the inclusive cost of
// `excludedObject`'s ioctl(), read from callgrind_annotate's output. -1 when
// the output has no program total.
double instructionsOutside(const std::string& annotateOutput, const std::string& excludedObject);

#endif
