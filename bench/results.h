// What the benchmark measured, as the tables print it.
#ifndef BENCH_RESULTS_H
#define BENCH_RESULTS_H

#include <vector>

#include "readers.h"
#include "statistics.h"

// One run of one reader over N reports.
struct Sample {
    bool complete = false;  // every report once, in order, and the expected exit status
    double rate = 0;        // reports a second
    double cpuMicros = 0;   // CPU time of the reader per report, user and system, while it reads them
    double peakRssKiB = -1; // the reader's peak resident memory, up to its last report
    double idleCpu = -1;    // percent of a core while a read waits with no report; -1 when not measured
    double ioctls = -1;     // usbfs ioctls per report; -1 where the device cannot count them
};

// The figures of `field` over the runs that measured it; a negative value
// stands for "not measured" and is left out. When no run measured it, count
// is 0 and the figures are -1, which the tables print as not measured.
Summary summarizeField(const std::vector<Sample>& samples, double Sample::*field);

// Every run read every report once, in order, and exited as expected.
bool allComplete(const std::vector<Sample>& samples);

struct ReaderResults {
    Reader reader;
    std::vector<Sample> fast;   // a run per round, served as fast as asked
    std::vector<Sample> paced;  // a run per round, paced at 1,000 reports a second
    double instructions = -1;   // per report, from callgrind; -1 when not measured
};

// One reader and the floor loop reading at the same time, each its own
// device, both paced by one clock: a round each.
struct SideBySideResults {
    Reader reader;
    std::vector<double> readerCpuMicros;  // per report, a complete round each
    std::vector<double> floorCpuMicros;   // the floor's in the same rounds
    unsigned incompleteRounds = 0;        // left out of both
    // The boot of the guest each of those rounds ran in, from 1; empty when
    // the run had one boot.
    std::vector<unsigned> boots;
};

struct Footprint {
    unsigned reports = 0;  // between the two readings
    unsigned replugs = 0;  // between the two readings, each followed by a report
    long residentKiBBefore = -1, residentKiBAfter = -1;
    int descriptorsBefore = -1, descriptorsAfter = -1;
    bool complete = false;
};

struct ReportmonAlone {
    unsigned trials = 0;
    std::vector<double> reconnectMillis;  // device back → first report read
    std::vector<double> shutdownMillis;   // SIGINT during a paced stream → exit
    bool atATerminal = false;             // the SIGINT was a Ctrl-C typed at its terminal
    bool shutdownsClean = false;          // every shutdown exited with status 0
    Footprint footprint;  // over reports
    Footprint replugged;  // over replugs; replugs 0 when not measured
    // Percent of one core while the device is away, over awaySeconds: after
    // an unplug, and after a failed first open; -1 when not measured.
    double awaySeconds = 0;
    double awayCpuAfterUnplug = -1;
    double awayCpuAfterFailedOpen = -1;
};

#endif
