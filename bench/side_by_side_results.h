// The side-by-side figures as text and as JSON: per reader, the median of
// the rounds' ratios of its CPU per report to the floor's, with an interval.
#ifndef BENCH_SIDE_BY_SIDE_RESULTS_H
#define BENCH_SIDE_BY_SIDE_RESULTS_H

#include <string>
#include <vector>

#include "options.h"
#include "results.h"
#include "results_tables.h"
#include "statistics.h"
#include "table.h"

// One report's CPU, in µs, for the reader and for the floor, which read it
// in turn on the same CPU; `apart` when the second got it at least a third
// of a period after the first, so that neither ran while the other did.
struct ReportPair {
    double reader = 0;
    double floor = 0;
    bool apart = true;
};

// A round's CPU per report of each over the reports that a stall of the
// emulation hit neither of, and how many it left out: those that came
// together, and those where either side spent more than
// kStalledReport times its mean, which the reader's own work does not
// and a host thread's stall of some milliseconds does. Left out of both,
// they move neither side's figure against the other.
struct PairedRound {
    double readerMicros = -1;
    double floorMicros = -1;
    size_t leftOut = 0;
};
constexpr double kStalledReport = 3;
PairedRound pairedRound(const std::vector<ReportPair>& reports);

// The known answer of a run: the floor beside a copy of itself that spends
// `extraMicros` more CPU a report, measured like every reader.
struct SideBySideControl {
    double extraMicros = -1;       // timed in the guest at the start of the run; -1: not timed
    // Timed again before each complete round, in step with its rounds: the
    // emulation runs slower or faster as the machine's load changes, the
    // loop with it.
    std::vector<double> roundExtraMicros;
    unsigned long iterations = 0;  // of the copy's loop a report
    double share = 0;              // the extra cost aimed at, of the floor's CPU a report
    double tolerance = 0;          // how far below the expected ratio the one found may lie
    double toleranceAbove = 0;     // and how far above it
    SideBySideResults rounds;      // the copy as the reader, against the floor
};

// The control's verdict: the ratio it should have, the one found.
struct ControlVerdict {
    double expected = -1;  // the median over its rounds of 1 + that round's extra / the floor's CPU; -1: nothing to expect
    Summary found;         // the median of its rounds' ratios, with its interval
    bool pass = false;     // every round complete and found within its tolerances of expected
};

// The reader's CPU per report over the floor's, a complete round each.
std::vector<double> roundRatios(const SideBySideResults& results);
// The same, a list for each boot of the guest, in the order of the boots.
std::vector<std::vector<double>> roundRatiosByBoot(const SideBySideResults& results);
// Their median, and the 90 % interval that a repeat run's median falls in,
// from a bootstrap that resamples the boots as well as the rounds within each.
Summary floorRatio(const SideBySideResults& results);

ControlVerdict controlVerdict(const SideBySideControl& control);
// The control's extra cost, as a share of the floor's CPU a report, and the
// tolerances that a run of `rounds` rounds of `reports` reports holds. A full
// run: +5 %, found at least 0.02 below what it should be, so that it sees
// 5 % as at least 3 %, and at most 0.10 above: through the emulated guest a
// cost comes out at up to about two and a half times its size (see
// bench/README.md), which overstates a reader's cost but hides none of it. A short run (CI's) is too
// noisy for that: +25 %, within 0.15 below, which a set-up blind to the
// cost, or one that hides most of it, still fails, and 0.75 above (held to
// two cores a short run has shown a cost at twice its size).
struct ControlSize {
    double share;
    double below;
    double above;
};
ControlSize controlSize(unsigned rounds, unsigned reports);

Table sideBySideTable(const std::vector<SideBySideResults>& results);
// The header that states how the run was made, the control's verdict, then
// the table, which a failed control leaves out: such a run's figures are no
// results.
std::string sideBySideSection(const RunDescription& run, const std::vector<SideBySideResults>& results,
                              const SideBySideControl& control, const Options& options, TableStyle style);
bool everyRoundComplete(const std::vector<SideBySideResults>& results);
// Every reader measured in every round, and the control passed. A quick
// run's control is only measured: its four short rounds under emulation
// spread too widely to hold a tolerance on a busy machine (one such run's
// rounds came out from 0.84× to 2.04× for an expected 1.47×).
bool sideBySideComplete(const std::vector<SideBySideResults>& results, const SideBySideControl& control, bool quick);

// {"control": {"extra_us": 12.1, "iterations": 3400, "share": 0.05, "round_extra_us": [11.9, ...],
//  "expected": 1.05, "measured": {"median": 1.049, ...,
//  "ratios": [...]}, "tolerance_below": 0.02,
//  "tolerance_above": 0.10, "verdict": "pass"},
//  "side_by_side": {"reportmon": {"median": 1.01, "low": 0.98, "high": 1.03, "rounds": 8, "ratios": [...]}, ...}}
// with "side_by_side": null when the control failed.
std::string sideBySideJson(const std::vector<SideBySideResults>& results, const SideBySideControl& control);
// The figures of a full run: every reader's medians and ranges, reportmon alone.
std::string readersJson(const std::vector<ReaderResults>& results, const ReportmonAlone& alone);

#endif
