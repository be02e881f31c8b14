// The counter every benchmark report carries in bytes 0 to 3, and reading it
// back from what a reader printed.
#ifndef BENCH_REPORT_COUNTER_H
#define BENCH_REPORT_COUNTER_H

#include <cstdint>
#include <string>
#include <vector>

enum class PrintedFormat {
    DataReadLines,  // "Data read: 0 1 0 0 d " per report, as reportmon prints
    HexDump,        // usbhid-dump: a ":STREAM" header line, then indented hex bytes
    InOrderCount,   // the null reader checks the counters itself: "in order: N" at its end
};

// 64 bytes: `index` little-endian in bytes 0 to 3, then bytes that change with it.
std::vector<uint8_t> counterReport(unsigned index);

// The counter of a report that printedCounters() leaves out.
constexpr unsigned kUncountedCounter = 0xffffffff;

// The counters of the reports a reader printed, in the order it printed them.
std::vector<unsigned> printedCounters(const std::string& output, PrintedFormat format);

// Whether reports 0 to n - 1 all arrived, once each and in order. Counters
// past n are allowed: a reader stopped by SIGINT also prints the reports that
// ended its last reads.
bool inOrderOnce(const std::vector<unsigned>& counters, unsigned n);

#endif
