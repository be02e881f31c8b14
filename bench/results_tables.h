// The results as text: a header that states how the run was made, the tables
// of the readers and of reportmon alone, and the closing line.
#ifndef BENCH_RESULTS_TABLES_H
#define BENCH_RESULTS_TABLES_H

#include <string>
#include <vector>

#include "options.h"
#include "results.h"
#include "table.h"

struct RunDescription {
    std::string command;  // as typed, from commandLine()
    std::string machine;
    std::string device;
    bool callgrind = false;  // whether instructions were counted
};

std::string resultsHeader(const RunDescription& run, const Options& options, TableStyle style);

// Ratios are to the reader flagged as the floor, wherever it stands. A range
// column follows each median only when there was more than one round. With
// a bus limit (reports a second), a column of each rate over it.
Table fastTable(const std::vector<ReaderResults>& results, double busLimit = 0);
Table pacedTable(const std::vector<ReaderResults>& results);
Table reportmonAloneTable(const ReportmonAlone& alone);

// The reports a second IN 0x81 can carry where the run's transport runs the
// bus at the device's own speed: one per bInterval 1 ms frames; 0 elsewhere.
double busLimit(const Options& options);

// Both reader tables with the captions that state their counts and rounds.
std::string readerSection(const std::vector<ReaderResults>& results, const Options& options, TableStyle style);
std::string reportmonAloneSection(const ReportmonAlone& alone, TableStyle style);

// Under a quick run's tables: that its figures mean nothing; "" for another run.
std::string quickRunNote(const Options& options);

bool everyRunComplete(const std::vector<ReaderResults>& results, const ReportmonAlone& alone);
std::string closingLine(bool complete);

#endif
