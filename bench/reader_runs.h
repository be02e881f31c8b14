// Timed runs of the readers: each reads N counter reports from the device,
// served as fast as it asks or paced at 1,000 a second.
#ifndef BENCH_READER_RUNS_H
#define BENCH_READER_RUNS_H

#include "child_process.h"
#include "device.h"
#include "progress.h"
#include "results.h"

enum class Pace { AsFastAsAsked, ThousandPerSecond };

// Starts the reader, waits for its first read, serves n reports, stops it.
// With idleSeconds, first measures its CPU while that read waits so long.
// CPU per report is counted from the first report served to the reader
// waiting again after the last (its whole life where /proc cannot tell).
Sample runReader(VirtualDevice& device, const TransportCounts& counts, const Reader& reader, unsigned n, Pace pace, unsigned idleSeconds,
                 Progress& progress);

// Every reader, `rounds` times over, as fast as asked (`reports` a run) and
// paced (`pacedReports` a run, after `idleSeconds` of waiting when that is
// not 0). Each round starts with another reader, so that
// no reader always runs right after the same neighbour.
std::vector<ReaderResults> runRounds(VirtualDevice& device, const TransportCounts& counts,
                                     const std::vector<Reader>& readers, unsigned reports,
                                     unsigned pacedReports, unsigned rounds, unsigned idleSeconds,
                                     Progress& progress);

// Stops a reader: SIGINT, then, while it still waits in a read, one more
// report every few milliseconds, counting on from `nextIndex` (a report that
// arrives before the signal is handled is read as an ordinary one). Returns
// its exit status, -1 if it still runs after a minute. The device is then
// left as startAfresh() leaves it.
int stopReader(VirtualDevice& device, const TransportCounts& counts, ChildProcess& child, unsigned nextIndex);

#endif
