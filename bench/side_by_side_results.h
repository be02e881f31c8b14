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

// The reader's CPU per report over the floor's, a complete round each.
std::vector<double> roundRatios(const SideBySideResults& results);
// Their median and its bootstrap 90 % interval.
Summary floorRatio(const SideBySideResults& results);

Table sideBySideTable(const std::vector<SideBySideResults>& results);
// The header that states how the run was made, then the table.
std::string sideBySideSection(const RunDescription& run, const std::vector<SideBySideResults>& results,
                              const Options& options, TableStyle style);
bool everyRoundComplete(const std::vector<SideBySideResults>& results);

// {"side_by_side": {"reportmon": {"median": 1.01, "low": 0.98, "high": 1.03, "rounds": 8}, ...}}
std::string sideBySideJson(const std::vector<SideBySideResults>& results);
// The figures of a full run: every reader's medians and ranges, reportmon alone.
std::string readersJson(const std::vector<ReaderResults>& results, const ReportmonAlone& alone);

#endif
