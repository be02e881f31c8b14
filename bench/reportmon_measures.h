// What only reportmon is measured for: how it comes back, how it stops, and
// what it holds after a long stream.
#ifndef BENCH_REPORTMON_MEASURES_H
#define BENCH_REPORTMON_MEASURES_H

#include <chrono>
#include <vector>

#include "device.h"
#include "progress.h"
#include "results.h"

// Milliseconds from the device's return after an unplug (at a random moment
// of reportmon's reconnect period) to the first report read, one reportmon
// through `trials` unplugs. Fewer values than trials when a trial failed.
std::vector<double> reconnectMillis(VirtualDevice& device, const TransportCounts& counts, unsigned trials, Progress& progress);

// Milliseconds from SIGINT to exit while a 1,000/s stream runs, a fresh
// reportmon per trial: sent to it, or with atATerminal typed as Ctrl-C at
// the pseudo-terminal it runs on. `clean` tells whether every one exited
// with status 0.
std::vector<double> shutdownMillis(VirtualDevice& device, const TransportCounts& counts, unsigned trials, bool atATerminal, bool& clean,
                                   Progress& progress);

// Resident memory and open descriptors before and after `reports` reports.
Footprint footprintOver(VirtualDevice& device, const TransportCounts& counts, unsigned reports, Progress& progress);
// The same before and after `replugs` unplugs, each followed by a report
// read once the device is back.
Footprint footprintOverReplugs(VirtualDevice& device, const TransportCounts& counts, unsigned replugs, Progress& progress);

// Percent of one core that reportmon spends over `window` while the device
// is away: after an unplug (afterUnplug), or after a failed first open. -1
// when the run did not get that far. The device is plugged in afterwards.
double awayCpuPercent(VirtualDevice& device, const TransportCounts& counts, std::chrono::seconds window, bool afterUnplug, Progress& progress);

#endif
