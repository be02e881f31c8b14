// The benchmark's own logic: reading counters back from what readers print,
// the figures, the tables and the command line.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <tuple>

#include "options.h"
#include "proc.h"
#include "readers.h"
#include "report_counter.h"
#include "results_tables.h"
#include "side_by_side_boots.h"
#include "side_by_side_control.h"
#include "side_by_side_results.h"
#include "statistics.h"
#include "table.h"

namespace {

// What the host's usbbench gives the one it starts in the guest for --kernel.
const char* const kInGuestOption = transportForOption("--kernel")->guestOption.c_str();

// A report's line as reportmon prints it: five bytes in hex, each followed by a space.
std::string dataReadLine(const std::vector<uint8_t>& report) {
    // The longest line is 28 bytes with its end mark: 11 for "Data read: ", five times "ff " and
    // the newline, so 64 holds it. The report needs at least five bytes, as the first five are
    // read without a check of its size.
    char text[64];
    // %x pads nothing: a byte of 0 prints as "0" and one of 26 as "1a". The counter stands lowest
    // byte first, so counter 256 starts "0 1 0 0"; the fifth byte printed is not part of it.
    std::snprintf(text, sizeof text, "Data read: %x %x %x %x %x \n", report[0], report[1], report[2], report[3],
                  report[4]);
    return text;
}

// A report as usbhid-dump's stream dump shows it: a header, then the bytes in
// two-digit hex, 32 to a line, each line indented.
std::string hexDump(const std::vector<uint8_t>& report) {
    // The header starts in the first column while the byte lines start with a space. That indent
    // is what tells bytes from other text when the dump is read back.
    std::string text = "001:002:000:STREAM             1766390000.123456\n";
    for (size_t i = 0; i < report.size(); ++i) {
        // Exactly filled: a space, two hex digits and the end mark.
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", report[i]);
        text += byte;
        // The line ends after 32 bytes or after the last byte, whichever comes first. For a
        // 64-byte report that is at i = 31 and i = 63; at 63 both conditions hold, yet they add
        // one newline between them.
        if (i % 32 == 31 || i + 1 == report.size()) {
            text += "\n";
        }
    }
    // The second newline leaves a blank line between this report and the next one's header.
    return text + "\n";
}

TEST(ReportCounter, EveryCounterComesBackFromBothPrintedFormats) {
    // The values go over the edges where one byte of the counter gives way to the next: 255 to 256
    // carries into the second byte, and 65537 sets the first and the third. 0x01020304 has four
    // different bytes, so bytes read in a wrong order give another number, and 0xfffffffe needs
    // the full 32 bits unsigned.
    const std::vector<unsigned> indices = {0, 1, 13, 255, 256, 65537, 0x01020304, 0xfffffffe};
    // Both texts open with what a reader says before its first report. The parser has to pass over
    // it without taking a counter from it.
    std::string lines = "[INFO] Kernel Driver Active\nKernel Driver Detached!\n";
    std::string dump = "Starting dumping interrupt transfer stream\n";
    for (unsigned index : indices) {
        std::vector<uint8_t> report = counterReport(index);
        // dataReadLine reads five bytes without a check, so a short report has to end the test
        // here.
        ASSERT_EQ(report.size(), 64u);
        lines += dataReadLine(report);
        dump += hexDump(report);
    }
    // One call per format over the whole text: the counters have to come back complete and in the
    // order in which they were printed, with nothing added from the opening lines.
    EXPECT_EQ(printedCounters(lines, PrintedFormat::DataReadLines), indices);
    EXPECT_EQ(printedCounters(dump, PrintedFormat::HexDump), indices);
}

// A pad pushes the reports before it to the host; a reader that prints it
// has not read one report more.
TEST(ReportCounter, PadsAreLeftOutOfThePrintedCounters) {
    // A pad is built by the same function as a counted report and differs from it in its counter.
    // So it prints like any other report, and the parser can tell it by that value alone.
    const std::vector<uint8_t> pad = counterReport(kUncountedCounter);
    // One pad stands between two counted reports and two stand at the end, so that neither place
    // lets a pad through or costs a counted report.
    const std::vector<uint8_t> reports[] = {counterReport(0), pad, counterReport(1), pad, pad};
    std::string lines;
    std::string dump;
    for (const std::vector<uint8_t>& report : reports) {
        lines += dataReadLine(report);
        dump += hexDump(report);
    }
    EXPECT_EQ(printedCounters(lines, PrintedFormat::DataReadLines), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(printedCounters(dump, PrintedFormat::HexDump), (std::vector<unsigned>{0, 1}));
}

// The per-reader rounds and the side-by-side ones judge a reader's end by
// one rule: usbhid-dump's abort in libusb when SIGINT finds its transfer
// completed comes after its last report, and its run still counts.
TEST(Readers, AReaderStoppedBySigintEndsAsItsKindDoes) {
    // The two kinds differ in the fourth field, true for the reader that SIGINT is expected to
    // kill and false for the one that catches it and returns 0.
    Reader dumper{"usbhid-dump", {}, PrintedFormat::HexDump, true, false, "usbhid-dump"};
    Reader loop{"libusb loop", {}, PrintedFormat::DataReadLines, false, false, "printf"};
    const struct {
        const Reader& reader;
        // A death by signal is written as 128 plus the signal's number, as a shell does: 130 for
        // SIGINT, 134 for SIGABRT. The two kinds accept disjoint statuses: 0 is right for the loop
        // and wrong for the dumper, 130 and 134 the other way round. SIGSEGV and -1 are no proper
        // end for the dumper.
        int status;
        bool stopped;
    } cases[] = {
        {dumper, 128 + SIGINT, true}, {dumper, 128 + SIGABRT, true}, {dumper, 0, false},
        {dumper, 128 + SIGSEGV, false}, {dumper, -1, false},        {loop, 0, true},
        {loop, 128 + SIGINT, false},   {loop, 128 + SIGABRT, false}, {loop, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stoppedAsItShould(c.reader, c.status), c.stopped) << c.reader.name << ", status " << c.status;
    }
}

TEST(ReportCounter, TheNullReadersLineStandsForTheCountersItChecked) {
    struct Case {
        const char* output;
        // The reader prints a count instead of its reports, and the parser unrolls it: "in order:
        // 3" stands for 0, 1, 2. A count of 0, a line that reports a break in the order and no
        // output at all give no counters, so a run that went wrong cannot pass for a complete one.
        std::vector<unsigned> counters;
    };
    const Case cases[] = {
        {"in order: 3\n", {0, 1, 2}},
        {"in order: 0\n", {}},
        {"out of order after 3 reports\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printedCounters(c.output, PrintedFormat::InOrderCount), c.counters) << c.output;
    }
}

TEST(ReportCounter, ReportsWithoutAWholeCounterAreNotCounted) {
    struct Case {
        const char* output;
        PrintedFormat format;
        // A counter needs four bytes from one report. "Data read: 9" has one byte and is dropped,
        // while the next line still counts. In the dump, "03 00" must not be completed with the
        // bytes after the next header: joined, they would read 03 00 04 00, a counter that no
        // report held.
        std::vector<unsigned> counters;
    };
    const Case cases[] = {
        {"Data read: 9 \nData read: 2 0 0 0 1a \n", PrintedFormat::DataReadLines, {2}},
        {"Data read: 1 0 0\n", PrintedFormat::DataReadLines, {}},
        {"x:STREAM 1\n 03 00\nx:STREAM 2\n 04 00 00 00 ff\n", PrintedFormat::HexDump, {4}},
        // Unindented lines are not bytes of the report.
        {"x:STREAM 1\n05 00 00 00\n 06 00 00 00\n", PrintedFormat::HexDump, {6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printedCounters(c.output, c.format), c.counters) << c.output;
    }
}

TEST(ReportCounter, InOrderOnceWantsEveryCounterFromZeroInOrder) {
    struct Case {
        std::vector<unsigned> counters;
        unsigned n;
        // The rows agree with one rule: the counter at position i is i, right to the end of the
        // list, and the list has at least n entries. More than n is fine as long as the order goes
        // on, so 0 to 4 passes for n = 3, but 0, 1, 2, 2 does not.
        bool inOrder;
    };
    const Case cases[] = {
        {{0, 1, 2}, 3, true},
        {{0, 1, 2, 3, 4}, 3, true},  // the reports that ended the last reads after SIGINT
        {{}, 0, true},
        {{0, 1}, 3, false},          // one missing at the end
        {{0, 2, 3}, 3, false},       // one missing inside
        {{0, 1, 1, 2}, 3, false},    // one twice
        {{0, 2, 1}, 3, false},       // out of order
        {{1, 2, 3}, 3, false},       // the first missing
        {{0, 1, 2, 2}, 3, false},    // a repeat past n
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inOrderOnce(c.counters, c.n), c.inOrder) << ::testing::PrintToString(c.counters) << " of " << c.n;
    }
}

TEST(Statistics, MedianIsTheMiddleOrTheUpperMiddleAndTheRangeSpansAll) {
    struct Case {
        std::vector<double> values;
        double median, low, high;
    };
    // The values come unsorted, so summarize has to order them itself. For an even count it takes
    // the upper of the two middle values, not their mean: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives
    // 3. The median is thus a value that was really measured.
    const Case cases[] = {
        {{7}, 7, 7, 7},
        {{3, 1, 2}, 2, 1, 3},
        {{4, 1, 3, 2}, 3, 1, 4},
        {{5, 9, 1, 9, 2}, 5, 1, 9},
    };
    for (const Case& c : cases) {
        Summary summary = summarize(c.values);
        EXPECT_EQ(summary.count, c.values.size());
        EXPECT_EQ(summary.median, c.median) << ::testing::PrintToString(c.values);
        EXPECT_EQ(summary.low, c.low);
        EXPECT_EQ(summary.high, c.high);
    }
    // No values is a valid input; a count of 0 is how the caller tells it from a measured summary.
    EXPECT_EQ(summarize({}).count, 0u);
}

TEST(Statistics, FiguresNotMeasuredPrintAsADash) {
    // A negative figure is the mark for "not measured", so fixed prints a dash for it instead of a
    // number. The second argument is the number of decimals.
    EXPECT_EQ(fixed(1234.5678, 1), "1234.6");
    EXPECT_EQ(fixed(-1, 0), "–");
    EXPECT_EQ(ratio(3, 4), "0.75×");
    // A ratio needs both of its sides: an unmeasured one on top, an unmeasured one below and a
    // zero below all give the dash, so that no division by zero reaches a table.
    EXPECT_EQ(ratio(-1, 4), "–");
    EXPECT_EQ(ratio(3, 0), "–");
    EXPECT_EQ(ratio(3, -1), "–");
    EXPECT_EQ(range(summarize({3, 9, 5}), 0), "3–9");
    EXPECT_EQ(range(summarize({}), 0), "–");
    // The three figures are printed in order of size whatever the order of the input. With a
    // single value they would be the same, so it is printed once, and with none there is the dash.
    EXPECT_EQ(minMedianMax(summarize({264, 979, 677}), 0), "264 / 677 / 979");
    EXPECT_EQ(minMedianMax(summarize({264}), 0), "264");
    EXPECT_EQ(minMedianMax(summarize({}), 0), "–");
}

TEST(Statistics, MedianWithIntervalGivesTheKnownAnswers) {
    // The bounds are the 5th and 95th percentiles of the bootstrap medians.
    // For samples this small their exact distribution is known by counting
    // all n^n resamples: of {1, 2, 3, 4, 5} the resample's median is 1 in
    // 5.8 % of them, at most 4 in 94.2 %, so 1 to 5 (the 90th percentile
    // would be 4); of {0, 0, 1, 1, 1, 2}, at most 0 in 10.0 %, at most 1 in
    // 94.1 %, at most 1.5 in 99.1 %, so 0 to 1.5 (the 90th: 1); of
    // {1, ..., 6}, at most 1.5 in 3.5 %, at most 2 in 11.6 %, at most 4.5 in
    // 88.4 %, at most 5 in 96.5 %, so 2 to 5; of {1, ..., 7}, at most 1 in
    // 1.0 %, at most 2 in 10.8 %, at most 5 in 89.2 %, at most 6 in 99.0 %,
    // so 2 to 6. Every bound lies at least 3 standard errors of 10,000
    // resamples from the next value's share, so the fixed seed plays no part.
    struct Case {
        const char* what;
        std::vector<double> values;
        // Here the median of an even count is the mean of the two middle values, unlike in
        // summarize: 0.9 and 1.1 give 1.0. A resample of those two has the median 0.9, 1.0 or 1.1
        // with chances of a quarter, a half and a quarter, so the bounds are 0.9 and 1.1.
        double median, low, high;
    };
    const Case cases[] = {
        {"one value", {1.02}, 1.02, 1.02, 1.02},
        {"a constant sample", {1.5, 1.5, 1.5, 1.5}, 1.5, 1.5, 1.5},
        {"two values: their mean", {0.9, 1.1}, 1.0, 0.9, 1.1},
        {"an odd count, shuffled", {4, 2, 5, 1, 3}, 3, 1, 5},
        {"an even count with ties", {1, 0, 2, 1, 0, 1}, 1, 0, 1.5},
        {"an even count: the mean of the middle two", {6, 5, 4, 3, 2, 1}, 3.5, 2, 5},
        {"an odd count of seven", {1, 2, 3, 4, 5, 6, 7}, 4, 2, 6},
    };
    for (const Case& c : cases) {
        Summary estimate = medianWithInterval(c.values);
        EXPECT_EQ(estimate.count, c.values.size()) << c.what;
        EXPECT_DOUBLE_EQ(estimate.median, c.median) << c.what;
        EXPECT_DOUBLE_EQ(estimate.low, c.low) << c.what;
        EXPECT_DOUBLE_EQ(estimate.high, c.high) << c.what;
    }
    EXPECT_EQ(medianWithInterval({}).count, 0u);
}

TEST(Statistics, MedianWithIntervalIsTheTrueMedianAndABootstrapIntervalAroundIt) {
    struct Case {
        std::vector<double> values;
        double median;
    };
    // The medians can be checked by hand. The last row sorts to 0.5, 0.97, 0.98, 0.99, 1.00, 1.01,
    // 1.02, 1.03, 1.04, 1.5, whose middle two are 1.00 and 1.01: 1.005. The two outliers at its
    // ends do not move it.
    const Case cases[] = {
        {{1.02}, 1.02},
        {{0.9, 1.1}, 1.0},
        {{1.3, 0.9, 1.0, 1.1, 0.95}, 1.0},
        {{1, 1, 1, 1, 1, 1}, 1},
        {{0.97, 1.01, 1.04, 0.99, 1.00, 1.02, 0.98, 1.03, 1.5, 0.5}, 1.005},
    };
    for (const Case& c : cases) {
        Summary estimate = medianWithInterval(c.values);
        EXPECT_EQ(estimate.count, c.values.size());
        EXPECT_DOUBLE_EQ(estimate.median, c.median) << ::testing::PrintToString(c.values);
        // A resample draws from the sample's own values, so its median cannot lie outside their
        // smallest and largest. The interval therefore has to sit inside the plain range, with the
        // median inside the interval.
        Summary range = summarize(c.values);
        EXPECT_LE(range.low, estimate.low);
        EXPECT_LE(estimate.low, estimate.median);
        EXPECT_LE(estimate.median, estimate.high);
        EXPECT_LE(estimate.high, range.high);
        // The resampling starts from a fixed seed, so a second call has to give the same bounds to
        // the last bit. Without that, the same results would print a different interval from one
        // report to the next.
        Summary again = medianWithInterval(c.values);
        EXPECT_EQ(again.low, estimate.low) << "the same values give the same interval";
        EXPECT_EQ(again.high, estimate.high);
    }
    // One wild round among ten moves neither end of the interval to it: what
    // the 10th-90th percentile of the rounds would not withstand.
    Summary robust = medianWithInterval({1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 1.01, 0.99, 1.00, 1.60});
    EXPECT_LT(robust.high, 1.03);
    EXPECT_GT(robust.low, 0.97);
    // Values far apart: the interval is wide, not a point.
    Summary spread = medianWithInterval({0.5, 0.7, 0.9, 1.1, 1.3, 1.5});
    EXPECT_GT(spread.high - spread.low, 0.3);
    EXPECT_EQ(medianWithInterval({}).count, 0u);
}

TEST(Statistics, TheGroupedIntervalResamplesTheGroupsAsWellAsTheirValues) {
    // Three boots of 20 rounds, each boot's rounds all alike: 1, 2 and 3.
    // Of the 27 equally likely draws of three boots, 7 hold the first at
    // least twice, whose pooled median is then 1, and 7 the third, whose is
    // 3: the 5th percentile is 1 and the 95th 3. Resampling the 60 rounds
    // alone, a median other than 2 needs 30 of them from one boot, a chance
    // of about 0.3 %: the interval would be 2 to 2.
    const std::vector<double> first(20, 1.0), second(20, 2.0), third(20, 3.0);
    struct Case {
        const char* what;
        std::vector<std::vector<double>> groups;
        // The count is that of the pooled values over the groups, not the number of groups: three
        // boots of 20 rounds make 60, and an empty boot adds nothing.
        size_t count;
        double median, low, high;
    };
    const Case cases[] = {
        {"three boots", {first, second, third}, 60, 2, 1, 3},
        {"the same rounds as one boot", {[&] {
             // The same 60 values in a single group. With no second boot to draw, the spread
             // between the boots no longer shows, and the interval shrinks from 1 to 3 down to 2
             // to 2. The median, taken from the pooled values, stays the same.
             std::vector<double> all = first;
             all.insert(all.end(), second.begin(), second.end());
             all.insert(all.end(), third.begin(), third.end());
             return all;
         }()},
         60, 2, 2, 2},
        {"a boot without rounds counts for nothing", {first, {}, third}, 40, 2, 1, 3},
        {"one boot: the one-level bootstrap", {{4, 2, 5, 1, 3}}, 5, 3, 1, 5},
    };
    // With the empty boot dropped, two boots remain, and the 40 pooled values have 1 and 3 in the
    // middle: median 2. Two draws of two boots are both the first in a quarter of the cases and
    // both the third in another quarter, so the bounds are 1 and 3.
    for (const Case& c : cases) {
        Summary estimate = medianWithGroupedInterval(c.groups);
        EXPECT_EQ(estimate.count, c.count) << c.what;
        EXPECT_DOUBLE_EQ(estimate.median, c.median) << c.what;
        EXPECT_DOUBLE_EQ(estimate.low, c.low) << c.what;
        EXPECT_DOUBLE_EQ(estimate.high, c.high) << c.what;
    }
    // Groups that are there but hold no values count as no data, just like an empty list.
    EXPECT_EQ(medianWithGroupedInterval({{}, {}}).count, 0u);
}

TEST(Statistics, TheRepeatRunsIntervalAddsTheRepeatsErrorToTheRunsOwn) {
    // The same three boots: a resample's median is 1, 2 or 3 with chances
    // 7, 13 and 7 in 27, so the difference of two is -2 with a chance of
    // 49/729 = 6.7 % and at most +1 with 93.3 %: the interval is 2 - 2 to
    // 2 + 2, where the median's own interval is 1 to 3.
    const std::vector<double> first(20, 1.0), second(20, 2.0), third(20, 3.0);
    struct Case {
        const char* what;
        std::vector<std::vector<double>> groups;
        // low and high are the median plus the 5th and the 95th percentile of the difference
        // between two resampled medians. They may therefore lie outside the values measured: three
        // boots of 1, 2 and 3 give 0 to 4. A constant sample has no differences and stays a point.
        double median, low, high;
    };
    const Case cases[] = {
        {"three boots", {first, second, third}, 2, 0, 4},
        {"a constant sample", {{1.5, 1.5, 1.5}, {1.5}}, 1.5, 1.5, 1.5},
        // Two rounds: a resample's median is 1.04, 1.045 or 1.05 (a quarter,
        // a half, a quarter); the difference of two is -0.01 in 6.25 %.
        {"two rounds in one boot", {{1.05, 1.04}}, 1.045, 1.035, 1.055},
    };
    for (const Case& c : cases) {
        Summary estimate = medianWithRepeatInterval(c.groups);
        EXPECT_DOUBLE_EQ(estimate.median, c.median) << c.what;
        // The bounds are sums of a median and a difference, where rounding can leave a last-digit
        // error, so they are compared with a small allowance. In the last row -0.01 has a chance
        // of 6.25 %, more than the 5 % cut off, which makes the bound 1.045 - 0.01 = 1.035.
        EXPECT_NEAR(estimate.low, c.low, 1e-12) << c.what;
        EXPECT_NEAR(estimate.high, c.high, 1e-12) << c.what;
    }
    EXPECT_EQ(medianWithRepeatInterval({}).count, 0u);
}

TEST(Table, TerminalStyleAlignsByCharactersNotBytes) {
    Table table({"reader", "µs", "× floor"});
    table.addRow({"reportmon", "196", "1.12×"});
    table.addRow({"hidapi", "18", "–"});
    // "µs" is two characters but three bytes, and the dash is one character of three bytes.
    // Padding by bytes would shift these cells to the left. A column is as wide as its longest
    // cell or header, the first is set left and the others right, and no spaces trail a left-set
    // last cell.
    EXPECT_EQ(table.render(TableStyle::Terminal),
              "reader      µs  × floor\n"
              "---------  ---  -------\n"
              "reportmon  196    1.12×\n"
              "hidapi      18        –\n");
}

TEST(Table, MarkdownStylePadsCellsAndAlignsFiguresRight) {
    Table table({"reader", "µs", "× floor"});
    table.addRow({"reportmon", "196", "1.12×"});
    table.addRow({"hidapi", "18", "–"});
    // The colon at the end of the rule is Markdown's mark for a column set right. The cells are
    // padded as well, by characters, so that the raw text lines up too; the rule spans the cell's
    // width plus the space on either side of it.
    EXPECT_EQ(table.render(TableStyle::Markdown),
              "| reader    |  µs | × floor |\n"
              "|-----------|----:|--------:|\n"
              "| reportmon | 196 |   1.12× |\n"
              "| hidapi    |  18 |       – |\n");
}

Sample sample(double rate, double cpu, bool complete = true) {
    // The fields not set here keep Sample's defaults. The idle CPU is among them and has to count
    // as not measured, since the tests below expect its column to be missing until they fill it
    // in.
    Sample s;
    s.complete = complete;
    s.rate = rate;
    s.cpuMicros = cpu;
    s.ioctls = 3;
    s.peakRssKiB = 4000;
    return s;
}

ReaderResults readerResults(const std::string& name, bool floor, std::vector<Sample> samples, double instructions) {
    ReaderResults r;
    r.reader = {name, {name}, PrintedFormat::DataReadLines, false, floor, name};
    // The fast and the paced runs get the same samples, so one set of figures feeds both tables.
    // Tests that need the two to differ change one of them afterwards. An instruction count of -1
    // stands for a reader that was not counted.
    r.fast = samples;
    r.paced = samples;
    r.instructions = instructions;
    return r;
}

// The cells under every column named `header`, row by row.
std::vector<std::string> cellsUnder(const Table& table, const std::string& header) {
    // A header may occur more than once, as "range" and "× floor" do, so the columns are compared
    // by name and not looked up once. The cells come row by row: with two "range" columns, the
    // first row's two stand before the second row's two. An unknown header gives an empty list.
    std::vector<std::string> cells;
    for (const auto& row : table.rows()) {
        for (size_t i = 0; i < table.headers().size(); ++i) {
            if (table.headers()[i] == header) {
                cells.push_back(row[i]);
            }
        }
    }
    return cells;
}

TEST(ResultsTables, RatiosAreToTheReaderFlaggedAsFloorWhereverItStands) {
    // The floor stands second: a table that takes any fixed position for it
    // gives other ratios.
    std::vector<ReaderResults> results = {
        readerResults("fast one", false, {sample(3000, 50), sample(1000, 300), sample(2000, 100)}, 6000),
        readerResults("floor", true, {sample(1000, 100), sample(1000, 200), sample(1000, 400)}, 12000),
        readerResults("slow one", false, {sample(500, 800), sample(500, 800), sample(500, 800, false)}, -1),
    };
    // The floor's medians are 1000 reports a second, 200 µs and 12000 instructions. The fast
    // reader's are 2000, 100 and 6000, which makes its ratios 2.00, 0.50 and 0.50.
    Table fast = fastTable(results);
    EXPECT_EQ(fast.headers(),
              (std::vector<std::string>{"reader", "all in order", "reports/s", "range", "× floor", "CPU µs/report",
                                        "range", "× floor", "instr./report", "× floor", "ioctls/report",
                                        "peak RSS KiB"}));
    EXPECT_EQ(fast.rows()[0], (std::vector<std::string>{"fast one", "yes", "2000", "1000–3000", "2.00×", "100",
                                                        "50–300", "0.50×", "6000", "0.50×", "3.0", "4000"}));
    EXPECT_EQ(fast.rows()[1], (std::vector<std::string>{"floor", "yes", "1000", "1000–1000", "1.00×", "200",
                                                        "100–400", "1.00×", "12000", "1.00×", "3.0", "4000"}));
    // One incomplete round of three is enough for "NO", yet the round's figures still go into the
    // median and the range. The instructions were not counted, so both the figure and its ratio
    // are dashes.
    EXPECT_EQ(fast.rows()[2], (std::vector<std::string>{"slow one", "NO", "500", "500–500", "0.50×", "800",
                                                        "800–800", "4.00×", "–", "–", "3.0", "4000"}));

    Table paced = pacedTable(results);
    // The paced table has a single ratio column, for the CPU: 100, 200 and 800 µs over the floor's
    // 200. The rate is set by the pacing there and says nothing about a reader.
    EXPECT_EQ(cellsUnder(paced, "× floor"), (std::vector<std::string>{"0.50×", "1.00×", "4.00×"}));
    EXPECT_EQ(cellsUnder(paced, "all in order"), (std::vector<std::string>{"yes", "yes", "NO"}));
}

TEST(ResultsTables, OneRoundHasNoRangeColumn) {
    std::vector<ReaderResults> results = {
        readerResults("floor", true, {sample(1000, 100)}, 12000),
        readerResults("other", false, {sample(1500, 150)}, 6000),
    };
    // A range over one round would repeat the median, so both tables have to leave the column out.
    for (const Table& table : {fastTable(results), pacedTable(results)}) {
        for (const std::string& header : table.headers()) {
            EXPECT_NE(header, "range");
        }
    }
    EXPECT_EQ(fastTable(results).rows()[1],
              (std::vector<std::string>{"other", "yes", "1500", "1.50×", "150", "1.50×", "6000", "0.50×", "3.0", "4000"}));
}

TEST(ResultsTables, IdleCpuIsAColumnOnlyWhereItWasMeasured) {
    std::vector<ReaderResults> results = {
        readerResults("floor", true, {sample(1000, 100), sample(1000, 100), sample(1000, 100)}, 1),
        readerResults("other", false, {sample(1000, 100), sample(1000, 100), sample(1000, 100)}, 1),
    };
    EXPECT_TRUE(cellsUnder(pacedTable(results), "idle CPU %").empty());

    // 0.0 is a measured value and has to count; a negative one would mean not measured. The first
    // row sorts to 0.0, 0.02, 0.5 with the median 0.02, the second to 0.75, 1.5, 3.25 with the
    // median 1.50.
    const double idle[2][3] = {{0.0, 0.5, 0.02}, {3.25, 1.5, 0.75}};
    for (size_t r = 0; r < results.size(); ++r) {
        for (size_t round = 0; round < 3; ++round) {
            results[r].paced[round].idleCpu = idle[r][round];
        }
    }
    Table paced = pacedTable(results);
    EXPECT_EQ(cellsUnder(paced, "idle CPU %"), (std::vector<std::string>{"0.02", "1.50"}));
    // Ranges: the CPU per report's, then the idle CPU's.
    EXPECT_EQ(cellsUnder(paced, "range"), (std::vector<std::string>{"100–100", "0.00–0.50", "100–100", "0.75–3.25"}));
    EXPECT_TRUE(cellsUnder(fastTable(results), "idle CPU %").empty()) << "the runs as fast as asked never wait";
}

// A figure that some rounds did not measure (-1) is the median and range of
// the rounds that did, in the tables and in the JSON alike; one that no round
// measured is a dash, or null.
TEST(ResultsTables, RoundsThatDidNotMeasureAFigureAreLeftOutOfIt) {
    std::vector<ReaderResults> results = {
        readerResults("floor", true, {sample(1000, 100), sample(1000, 100), sample(1000, 100)}, 1),
        readerResults("other", false, {sample(1000, 100), sample(1000, 100), sample(1000, 100)}, 1),
    };
    // Two rounds remain in the second row, 1.5 and 3.25, and the upper of the two is the median:
    // 3.25. If -1 were taken for a value, the median would be 1.5 and the range would start at -1.
    const double idle[2][3] = {{-1, -1, -1}, {3.25, -1, 1.5}};
    const double peak[2][3] = {{-1, -1, -1}, {5000, -1, 4000}};
    for (size_t r = 0; r < results.size(); ++r) {
        for (size_t round = 0; round < 3; ++round) {
            // The idle CPU is shown by the paced table and the peak memory by the fast one, so
            // each goes into the runs that its table reads.
            results[r].paced[round].idleCpu = idle[r][round];
            results[r].fast[round].peakRssKiB = peak[r][round];
        }
    }
    Table paced = pacedTable(results);
    EXPECT_EQ(cellsUnder(paced, "idle CPU %"), (std::vector<std::string>{"–", "3.25"}));
    EXPECT_EQ(cellsUnder(paced, "range"), (std::vector<std::string>{"100–100", "–", "100–100", "1.50–3.25"}));
    EXPECT_EQ(cellsUnder(fastTable(results), "peak RSS KiB"), (std::vector<std::string>{"–", "5000"}));

    // The field is named by a pointer to member, so one function serves them all and drops the
    // rounds where it is negative. With no round left, the median itself is a value that fixed
    // prints as a dash.
    const Summary none = summarizeField(results[0].paced, &Sample::idleCpu);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(fixed(none.median, 2), "–");
    const Summary some = summarizeField(results[1].paced, &Sample::idleCpu);
    EXPECT_EQ(some.count, 2u);
    EXPECT_EQ(some.low, 1.5);
    EXPECT_EQ(some.high, 3.25);

    const std::string json = readersJson(results, ReportmonAlone{});
    EXPECT_NE(json.find("\"floor\": {\"complete\": true, \"reports_per_s\": {\"median\": 1000.0, \"low\": 1000.0, "
                        "\"high\": 1000.0, \"rounds\": 3}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"idle_cpu_percent\": null"), std::string::npos) << json;
    // "rounds" says how many rounds the figure rests on, not how many were run: 2 here, while the
    // rate above, measured in each round, says 3.
    EXPECT_NE(json.find("\"idle_cpu_percent\": {\"median\": 3.250, \"low\": 1.500, \"high\": 3.250, \"rounds\": 2}"),
              std::string::npos)
        << json;
}

TEST(ResultsTables, WithoutAFloorRatiosAreDashes) {
    std::vector<ReaderResults> results = {readerResults("only", false, {sample(1000, 100)}, 5000)};
    // Three dashes, for the rate, the CPU and the instructions: the columns stay although there is
    // nothing to divide by.
    EXPECT_EQ(cellsUnder(fastTable(results), "× floor"), (std::vector<std::string>{"–", "–", "–"}));
}

TEST(ResultsTables, ColumnsThatARunDidNotMeasureAreLeftOut) {
    // As through the kernel with --quick: no callgrind, no ioctl counts.
    std::vector<ReaderResults> results = {
        readerResults("floor", true, {sample(1000, 100)}, -1),
        readerResults("other", false, {sample(1500, 150)}, -1),
    };
    // With the instructions already at -1, this empties a second column. A column goes if no
    // reader has a figure for it, and the instructions take their ratio column with them.
    for (ReaderResults& r : results) {
        r.fast[0].ioctls = -1;
    }
    EXPECT_EQ(fastTable(results).headers(),
              (std::vector<std::string>{"reader", "all in order", "reports/s", "× floor", "CPU µs/report", "× floor",
                                        "peak RSS KiB"}));
    EXPECT_EQ(fastTable(results).rows()[1],
              (std::vector<std::string>{"other", "yes", "1500", "1.50×", "150", "1.50×", "4000"}));

    // One reader measured is enough for the column; the others show a dash.
    results[0].instructions = 12000;
    results[1].fast[0].ioctls = 2;
    // The two columns are decided one by one: the floor has instructions but no ioctl count, the
    // other reader the reverse. Each column appears, with a dash for the reader that lacks the
    // figure.
    EXPECT_EQ(cellsUnder(fastTable(results), "instr./report"), (std::vector<std::string>{"12000", "–"}));
    EXPECT_EQ(cellsUnder(fastTable(results), "ioctls/report"), (std::vector<std::string>{"–", "2.0"}));
}

// At the device's own speed (the gadget), each rate against the most the
// interrupt endpoint carries: one report per 1 ms frame, as bInterval 1 says.
TEST(ResultsTables, AtTheDevicesOwnSpeedEachRateIsSetAgainstTheBusLimit) {
    std::vector<ReaderResults> results = {readerResults("floor", true, {sample(1200, 100)}, -1),
                                          readerResults("other", false, {sample(250, 150)}, -1)};
    const std::string note = "× bus limit: the rate over the 1000 reports a second that IN 0x81 carries at most";
    // Guards against a test that passes without checking anything: if no transport ran at the
    // device's speed, the loop would skip its second half for each of them.
    bool someAtTheDevicesSpeed = false;
    for (const TransportInfo& transport : transports()) {
        Options options;
        options.transport = transport.kind;
        if (!transport.counts.atTheDevicesSpeed) {
            // 0 stands for no limit. Then neither the column nor the note below the table may
            // appear.
            EXPECT_EQ(busLimit(options), 0) << transport.option;
            EXPECT_EQ(readerSection(results, options, TableStyle::Terminal).find("bus limit"), std::string::npos);
            continue;
        }
        someAtTheDevicesSpeed = true;
        EXPECT_EQ(busLimit(options), 1000) << transport.option;
        // 1200 and 250 reports a second over 1000. A rate above the limit is shown as it is, 1.20,
        // and not cut to 1.
        EXPECT_EQ(cellsUnder(fastTable(results, busLimit(options)), "× bus limit"),
                  (std::vector<std::string>{"1.20×", "0.25×"}));
        EXPECT_NE(readerSection(results, options, TableStyle::Terminal).find(note), std::string::npos);
    }
    EXPECT_TRUE(someAtTheDevicesSpeed) << "no transport runs the bus at the device's speed: nothing was checked";
}

TEST(ResultsTables, UnderEachTableALineSaysWhatTheFloorIs) {
    Options options;
    std::vector<ReaderResults> results = {readerResults("the floor loop", true, {sample(1, 1)}, 1),
                                          readerResults("other", false, {sample(1, 1)}, 1)};
    for (TableStyle style : {TableStyle::Terminal, TableStyle::Markdown}) {
        std::string section = readerSection(results, options, style);
        const std::string note = "× floor: the reader's median over that of \"the floor loop\"";
        // The note has to appear once per table. The first has to lie between the two captions,
        // which proves that it belongs to the fast table; the later ones are looked for from the
        // second caption on.
        size_t first = section.find(note);
        ASSERT_NE(first, std::string::npos) << section;
        EXPECT_GT(first, section.find("As fast as asked")) << section;
        EXPECT_LT(first, section.find("Paced at")) << section;
        EXPECT_GT(section.find(note, section.find("Paced at")), section.find("Paced at")) << section;
        // find returns the largest size_t when it finds nothing, and that passes the "greater
        // than" check above. So the note's presence needs this check of its own.
        EXPECT_NE(section.find(note, section.find("Paced at")), std::string::npos) << section;
    }
    // Without a floor the note has to say that there are no ratios, rather than name a reader that
    // was not flagged.
    results[0].reader.floor = false;
    EXPECT_NE(readerSection(results, options, TableStyle::Terminal).find("× floor: no ratios"), std::string::npos);
}

TEST(ResultsTables, UnderEachTableOfAQuickRunALineSaysItsFiguresMeanNothing) {
    std::vector<ReaderResults> results = {readerResults("the floor loop", true, {sample(1, 1)}, 1)};
    const std::string note = "A quick run checks only that every reader gets every report";
    Options options = quickOptions();
    std::string section = readerSection(results, options, TableStyle::Terminal);
    size_t first = section.find(note);
    ASSERT_NE(first, std::string::npos) << section;
    // The order below a table is fixed: first what the floor is, then the warning about the quick
    // run, then the next table's caption.
    EXPECT_GT(first, section.find("× floor")) << section;
    EXPECT_LT(first, section.find("Paced at")) << section;
    EXPECT_GT(section.find(note, section.find("Paced at")), section.find("× floor", section.find("Paced at"))) << section;
    // A result of 0 means that the note starts with this sentence, not merely that it contains it;
    // more text may follow.
    EXPECT_EQ(quickRunNote(options).find(note), 0u);

    // A run that is not quick has no such note, neither in the section nor from the function
    // itself, which returns an empty string for the kernel run's options.
    EXPECT_EQ(readerSection(results, Options(), TableStyle::Terminal).find(note), std::string::npos);
    EXPECT_EQ(quickRunNote(kernelOptions()), "");
}

TEST(ResultsTables, TheHeaderAndCaptionsStateTheCommandAndTheRounds) {
    Options options;
    // The other counts stay at their defaults, which is where the 5000 reports a run and the 1000
    // and 2000 under callgrind in the expected texts come from.
    options.rounds = 3;
    RunDescription run{"usbbench --markdown --rounds 3", "a machine", "the emulated device", true};
    std::string header = resultsHeader(run, options, TableStyle::Markdown);
    EXPECT_NE(header.find("`usbbench --markdown --rounds 3`"), std::string::npos) << header;
    EXPECT_NE(header.find("3 rounds of every reader"), std::string::npos) << header;
    EXPECT_NE(header.find("callgrind over 1000 and 2000 reports"), std::string::npos) << header;

    std::vector<ReaderResults> three = {readerResults("floor", true, {sample(1, 1), sample(1, 1), sample(1, 1)}, 1)};
    EXPECT_NE(readerSection(three, options, TableStyle::Terminal).find("5000 reports a run, median and range of 3 rounds"),
              std::string::npos);

    // The same header and caption for a single round without callgrind: "round" loses its plural,
    // callgrind is not mentioned, and the word "range" appears neither in the caption nor in the
    // table.
    options.rounds = 1;
    run.callgrind = false;
    header = resultsHeader(run, options, TableStyle::Terminal);
    EXPECT_NE(header.find("1 round of every reader"), std::string::npos) << header;
    EXPECT_EQ(header.find("callgrind"), std::string::npos) << header;
    std::vector<ReaderResults> one = {readerResults("floor", true, {sample(1, 1)}, 1)};
    std::string section = readerSection(one, options, TableStyle::Terminal);
    EXPECT_NE(section.find("5000 reports a run, 1 round:"), std::string::npos) << section;
    EXPECT_EQ(section.find("range"), std::string::npos) << section;
}

TEST(ResultsTables, ReportmonAloneShowsItsCpuWhileTheDeviceIsAway) {
    ReportmonAlone alone;
    alone.reconnectMillis = {500};
    alone.shutdownMillis = {700};
    // awaySeconds is left at its default here, which stands for no measurement. Then the two rows
    // about the device being away are left out altogether.
    std::string without = reportmonAloneTable(alone).render(TableStyle::Terminal);
    EXPECT_EQ(without.find("away"), std::string::npos) << "a row for what was not measured:\n" << without;
    // The length of the measurement brings in both rows and is stated in their labels. Only the
    // CPU after an unplug gets a value, so the row for the failed first open has to say "not
    // measured" instead of vanishing. 0.375 is shown with two decimals, as 0.38.
    alone.awaySeconds = 3;
    alone.awayCpuAfterUnplug = 0.375;
    std::string with = reportmonAloneTable(alone).render(TableStyle::Terminal);
    for (const char* part : {"CPU while the device is away 3 s after an unplug, % of a core", "0.38",
                             "CPU while the device is away 3 s after a failed first open, % of a core",
                             "not measured"}) {
        EXPECT_NE(with.find(part), std::string::npos) << part << " in\n" << with;
    }
}

TEST(ResultsTables, EveryRunCompleteNeedsEveryReaderRunAndEveryTrial) {
    // The starting point passes: two complete rounds, two trials asked for and two times recorded
    // for each kind. From here on each copy breaks one condition, so a failure below can have no
    // other cause.
    std::vector<ReaderResults> readers = {readerResults("floor", true, {sample(1, 1), sample(1, 1)}, 1)};
    ReportmonAlone alone;
    // The number of trials asked for. It is compared with how many times were recorded, so a trial
    // that gave no time shows as a list that is too short.
    alone.trials = 2;
    alone.reconnectMillis = {500, 600};
    alone.shutdownMillis = {700, 800};
    alone.shutdownsClean = true;
    alone.footprint.complete = true;
    EXPECT_TRUE(everyRunComplete(readers, alone));

    auto withIncompletePaced = readers;
    withIncompletePaced[0].paced[1].complete = false;
    EXPECT_FALSE(everyRunComplete(withIncompletePaced, alone));
    ReportmonAlone lostTrial = alone;
    lostTrial.reconnectMillis.pop_back();
    EXPECT_FALSE(everyRunComplete(readers, lostTrial));
    ReportmonAlone shortShutdowns = alone;
    shortShutdowns.shutdownMillis.pop_back();
    EXPECT_FALSE(everyRunComplete(readers, shortShutdowns));
    ReportmonAlone unclean = alone;
    unclean.shutdownsClean = false;
    EXPECT_FALSE(everyRunComplete(readers, unclean));
    ReportmonAlone grown = alone;
    grown.footprint.complete = false;
    EXPECT_FALSE(everyRunComplete(readers, grown));
    // The replugged run was left out above and did not stand in the way. Once it has replugs, its
    // own flag decides as well: complete passes and incomplete fails.
    ReportmonAlone replugged = alone;
    replugged.replugged.replugs = 5;
    replugged.replugged.complete = true;
    EXPECT_TRUE(everyRunComplete(readers, replugged));
    replugged.replugged.complete = false;
    EXPECT_FALSE(everyRunComplete(readers, replugged)) << "a replug that lost its report";
}

ParseOutcome parse(std::vector<const char*> args, Options& options, std::string& error) {
    // parseOptions expects a command line as main gets it, with the program's name first. args is
    // a copy, so the caller's list is unchanged, and the size passed on includes the name.
    args.insert(args.begin(), "usbbench");
    return parseOptions(int(args.size()), args.data(), options, error);
}

SideBySideResults sideBySide(const std::string& id, std::vector<double> reader, std::vector<double> floor,
                             unsigned incomplete = 0, std::vector<unsigned> boots = {}) {
    // The two lists hold the CPU per report of the reader and of the floor, and entry i of both
    // belongs to round i. An empty list of boots means that the rounds are not tagged and count as
    // one boot.
    return {{id + " reader", {id}, PrintedFormat::DataReadLines, false, false, id}, reader, floor, incomplete, boots};
}

TEST(SideBySide, EachRoundsRatioIsASampleAndTheFigureIsTheirMedian) {
    // The floor's CPU moves by half from round to round, as under a loaded
    // machine; the reader's moves with it: the ratio of each round holds.
    std::vector<SideBySideResults> results = {
        sideBySide("reportmon", {300, 450, 600, 330, 606}, {300, 450, 600, 300, 600}),
        sideBySide("hidapi", {500, 900}, {250, 450}, 1),
    };
    // Round by round: 330 over 300 is 1.1 and 606 over 600 is 1.01, while 300, 450 and 600 match
    // the floor. The doubling of the floor's CPU between rounds leaves no trace in the ratios,
    // because each is taken within its own round.
    EXPECT_EQ(roundRatios(results[0]), (std::vector<double>{1.0, 1.0, 1.0, 1.1, 1.01}));
    Summary ratio = floorRatio(results[0]);
    EXPECT_DOUBLE_EQ(ratio.median, 1.0);
    EXPECT_EQ(ratio.count, 5u);

    Table table = sideBySideTable(results);
    ASSERT_EQ(table.rows().size(), 2u);
    EXPECT_EQ(cellsUnder(table, "CPU per report × floor's"), (std::vector<std::string>{"1.000×", "2.000×"}));
    EXPECT_EQ(cellsUnder(table, "rounds"), (std::vector<std::string>{"5", "2"}));
    EXPECT_EQ(cellsUnder(table, "rounds' range"), (std::vector<std::string>{"1.000–1.100", "2.000–2.000"}));
    EXPECT_EQ(cellsUnder(table, "incomplete rounds"), (std::vector<std::string>{"0", "1"}));
    // A round that was given up does not change the figures, which come from the rounds that were
    // kept, but it makes the run incomplete.
    EXPECT_FALSE(everyRoundComplete(results));
    EXPECT_TRUE(everyRoundComplete({results[0]}));
    EXPECT_FALSE(everyRoundComplete({sideBySide("reportmon", {}, {})})) << "no round at all is no figure";
}

TEST(SideBySide, AReportThatAStallHitIsLeftOutOfBothSides) {
    // Reader 110 µs a report, floor 100; one stall of 5 ms hits one side of
    // one report, and once the two came together.
    struct Case {
        const char* what;
        // A pair is the reader's and the floor's CPU for the same report. The optional third
        // value, false, marks a pair that cannot be compared; it is left out even if both its
        // numbers look normal.
        std::vector<ReportPair> reports;
        double reader, floor;
        // Counts pairs, not sides. When one side stalls, the other side's good figure goes too, so
        // that both averages cover the same reports. 5110 is far above three times the median of
        // 110 and is dropped; 300 against a median of 100 is at the limit and stays: (100 + 300 +
        // 100 + 100) / 4 = 150.
        size_t leftOut;
    };
    const Case cases[] = {
        {"no stall", {{110, 100}, {110, 100}, {110, 100}, {110, 100}}, 110, 100, 0},
        {"the reader stalled", {{110, 100}, {5110, 100}, {110, 100}, {110, 100}}, 110, 100, 1},
        {"the floor stalled", {{110, 100}, {110, 5100}, {110, 100}, {110, 100}}, 110, 100, 1},
        {"the two together", {{110, 100}, {110, 100, false}, {110, 100}, {110, 100}}, 110, 100, 1},
        // Up to three times the median is the reader's own: a write every so
        // many lines.
        {"a dear report of its own", {{100, 100}, {300, 100}, {100, 100}, {100, 100}}, 150, 100, 0},
        {"every report in a stall", {{110, 100, false}, {110, 100, false}}, -1, -1, 2},
    };
    for (const Case& c : cases) {
        PairedRound round = pairedRound(c.reports);
        EXPECT_DOUBLE_EQ(round.readerMicros, c.reader) << c.what;
        EXPECT_DOUBLE_EQ(round.floorMicros, c.floor) << c.what;
        EXPECT_EQ(round.leftOut, c.leftOut) << c.what;
    }
    // With no report left there is no average, and the result is the usual mark for "not measured"
    // instead of a division by zero.
    EXPECT_EQ(pairedRound({}).readerMicros, -1);
}

// The control of a run: the floor's copy spending `extra` µs more a report.
SideBySideControl control(double extra, std::vector<double> copy, std::vector<double> floor, double tolerance = 0.02,
                          unsigned incomplete = 0, double above = 0.05) {
    SideBySideControl c;
    // A negative value means that the cost of the loop could not be timed. The costs per round
    // stay empty here; tests that need them fill them in.
    c.extraMicros = extra;
    c.iterations = 1000;
    c.share = 0.05;
    // The two tolerances are separate because the errors mean different things. Below the expected
    // ratio the set-up hides part of a real cost; above it, it exaggerates one. By default 0.02 is
    // allowed below and 0.05 above.
    c.tolerance = tolerance;
    c.toleranceAbove = above;
    c.rounds = sideBySide("control", copy, floor, incomplete);
    return c;
}

TEST(SideBySide, TheControlPassesOnlyWhenItFindsItsKnownCostWithinItsTolerance) {
    // 10 µs more against a floor of 200 and 250: 1.05 and 1.04 expected,
    // their median 1.045.
    struct Case {
        const char* what;
        SideBySideControl control;
        // expected is the median over the rounds of 1 + extra / floor: 10 / 200 and 10 / 250 give
        // 1.05 and 1.04, so 1.045. found is the median of the measured ratios, for instance 206.2
        // / 200 and 255.25 / 250: 1.031 and 1.021, so 1.026. That is 0.019 short, just inside
        // 0.02.
        double expected, found;
        bool pass;
    };
    const Case cases[] = {
        {"found as expected", control(10, {210, 260}, {200, 250}), 1.045, 1.045, true},
        {"just under the tolerance below", control(10, {206.2, 255.25}, {200, 250}), 1.045, 1.026, true},
        {"off by more below: the set-up hides part of it", control(10, {204, 253}, {200, 250}), 1.045, 1.016, false},
        {"a set-up blind to the cost", control(10, {200, 250}, {200, 250}), 1.045, 1.0, false},
        {"shown larger, within the tolerance above", control(10, {218.8, 271}, {200, 250}), 1.045, 1.089, true},
        {"shown far too large", control(10, {220, 275}, {200, 250}, 0.02, 0, 0.04), 1.045, 1.1, false},
        {"a short run's wider tolerance", control(10, {204, 253}, {200, 250}, 0.04), 1.045, 1.016, true},
        {"an incomplete round", control(10, {210, 260}, {200, 250}, 0.02, 1), 1.045, 1.045, false},
    };
    for (const Case& c : cases) {
        ControlVerdict verdict = controlVerdict(c.control);
        EXPECT_NEAR(verdict.expected, c.expected, 1e-9) << c.what;
        EXPECT_NEAR(verdict.found.median, c.found, 1e-9) << c.what;
        EXPECT_EQ(verdict.pass, c.pass) << c.what;
    }
    // The loop ran 20 % slower in the second round: 12 µs more there.
    SideBySideControl slower = control(10, {210, 262}, {200, 250});
    // Costs per round take the place of the single one when they are there: 12 / 250 gives 1.048
    // for the second round. With the one figure of 10 µs the expected ratio would be too low for a
    // machine that slowed down.
    slower.roundExtraMicros = {10, 12};
    EXPECT_NEAR(controlVerdict(slower).expected, (1.05 + 1.048) / 2, 1e-9);
    EXPECT_NEAR(controlVerdict(slower).found.median, (1.05 + 1.048) / 2, 1e-9);
    // Without a timed cost there is nothing to expect. The negative ratio marks that, and the
    // verdict is a failure although the rounds themselves are complete.
    ControlVerdict untimed = controlVerdict(control(-1, {210, 260}, {200, 250}));
    EXPECT_LT(untimed.expected, 0);
    EXPECT_FALSE(untimed.pass);
    EXPECT_FALSE(controlVerdict(control(10, {}, {})).pass) << "no round of the control";

    std::vector<SideBySideResults> readers = {sideBySide("reportmon", {100}, {100})};
    struct Run {
        const char* what;
        std::vector<SideBySideResults> readers;
        SideBySideControl control;
        // A quick run is let off one thing, a ratio outside the tolerance. A round missing on
        // either side, an untimed cost or a control without rounds fails it just as it fails a
        // full run.
        bool complete, quickComplete;
    };
    const Run runs[] = {
        {"every round, the control passed", readers, control(10, {210, 260}, {200, 250}), true, true},
        {"every round, but blind: a quick run only shows it", readers, control(10, {200, 250}, {200, 250}), false, true},
        {"a reader's round incomplete", {sideBySide("reportmon", {100}, {100}, 1)}, control(10, {210, 260}, {200, 250}),
         false, false},
        {"the control's round incomplete", readers, control(10, {210, 260}, {200, 250}, 0.02, 1), false, false},
        {"the control untimed", readers, control(-1, {210, 260}, {200, 250}), false, false},
        {"no round of the control", readers, control(10, {}, {}), false, false},
    };
    for (const Run& r : runs) {
        EXPECT_EQ(sideBySideComplete(r.readers, r.control, false), r.complete) << r.what;
        EXPECT_EQ(sideBySideComplete(r.readers, r.control, true), r.quickComplete) << r.what << ", quick";
    }
}

TEST(SideBySide, TheControlsStatedCostIsReadBackFromItsLastLine) {
    // The copy's loop: 2.5 ns a step, 1,090 steps a report on average
    // (1,000 a report, ten times that once in 100): 2.725 µs a report.
    EXPECT_DOUBLE_EQ(statedMicrosPerReport("libusb says hello\nknown cost, ns a step: 2.5000, steps a report: 1090.0\n"),
                     2.725);
    // Two such lines and the later one wins: 2.0 ns times 1000 steps is 2.0 µs. The first would
    // give 0.009.
    EXPECT_DOUBLE_EQ(statedMicrosPerReport("known cost, ns a step: 9.0, steps a report: 1.0\n"
                                           "known cost, ns a step: 2.0, steps a report: 1000.0\n"),
                     2.0)
        << "the last line counts";
    // Nothing printed, a cost that is no number and a line cut off before the steps all give -1,
    // which the verdict above treats as untimed. None of them may turn into a cost of 0, which
    // would let a blind set-up pass.
    EXPECT_EQ(statedMicrosPerReport(""), -1);
    EXPECT_EQ(statedMicrosPerReport("known cost, ns a step: much\n"), -1);
    EXPECT_EQ(statedMicrosPerReport("known cost, ns a step: 2.5\n"), -1) << "no steps";
}

TEST(SideBySide, AShortRunsControlIsWiderYetStillFailsASetUpBlindToIt) {
    const Options full = sideBySideOptions();
    // The size of the control depends on the rounds and on the reports in each: the fewer there
    // are, the more the ratio scatters and the wider the tolerance has to be.
    const ControlSize fullSize = controlSize(full.rounds, full.paced);
    EXPECT_EQ(fullSize.share, 0.05);
    EXPECT_LE(fullSize.below, 0.02) << "a full run must see 5 % as at least +3 %";
    // CI's: one round of 200, its control 4 rounds of 1,000.
    const ControlSize quickSize = controlSize(4, 1000);
    EXPECT_GT(quickSize.below, fullSize.below);
    // A set-up that sees nothing of the cost, or a third of it, must fail.
    EXPECT_LT(quickSize.below, quickSize.share * 2 / 3);
}

TEST(SideBySide, JsonHasTheControlAndAnEntryPerReaderWithMedianIntervalRoundsAndRatios) {
    std::vector<SideBySideResults> results = {
        sideBySide("reportmon", {100, 100, 100}, {100, 100, 100}),
        sideBySide("usbhid-dump", {200, 210}, {100, 100}),
        sideBySide("hidapi", {}, {}),
    };
    // The intervals are those for a repeat run. usbhid-dump's ratios 2.0 and 2.1 have the median
    // 2.05, and the difference between two resampled medians reaches 0.1 in 6.25 % of cases, hence
    // 1.95 to 2.15. hidapi has no rounds and becomes null, so that its key is still there for
    // whoever reads the file.
    EXPECT_EQ(sideBySideJson(results, control(10, {210, 260}, {200, 250})),
              "{\"control\": {\"extra_us\": 10.00, \"iterations\": 1000, \"share\": 0.05, \"round_extra_us\": [], \"expected\": 1.0450, \"measured\": "
              "{\"median\": 1.0450, \"low\": 1.0350, \"high\": 1.0550, \"rounds\": 2, \"ratios\": [1.0500, 1.0400]}, "
              "\"tolerance_below\": 0.020, \"tolerance_above\": 0.050, \"verdict\": \"pass\"},\n"
              "\"side_by_side\": {\n"
              "  \"reportmon\": {\"median\": 1.0000, \"low\": 1.0000, \"high\": 1.0000, \"rounds\": 3, \"ratios\": "
              "[1.0000, 1.0000, 1.0000]},\n"
              "  \"usbhid-dump\": {\"median\": 2.0500, \"low\": 1.9500, \"high\": 2.1500, \"rounds\": 2, \"ratios\": "
              "[2.0000, 2.1000]},\n"
              "  \"hidapi\": null\n"
              "}}\n");
    // What the copy stated its loop cost, round by round; null where it did not.
    SideBySideControl stated = control(10, {210, 260}, {200, 250});
    stated.roundExtraMicros = {10, -1};
    EXPECT_NE(sideBySideJson(results, stated).find("\"round_extra_us\": [10.00, null]"), std::string::npos);
    // A failed control: its figures, and no reader's.
    EXPECT_EQ(sideBySideJson(results, control(10, {200, 250}, {200, 250})),
              "{\"control\": {\"extra_us\": 10.00, \"iterations\": 1000, \"share\": 0.05, \"round_extra_us\": [], \"expected\": 1.0450, \"measured\": "
              "{\"median\": 1.0000, \"low\": 1.0000, \"high\": 1.0000, \"rounds\": 2, \"ratios\": [1.0000, 1.0000]}, "
              "\"tolerance_below\": 0.020, \"tolerance_above\": 0.050, \"verdict\": \"fail\"},\n"
              "\"side_by_side\": null}\n");
}

TEST(SideBySide, RoundsOfSeveralBootsComeBackTaggedAndTheirIntervalHoldsTheBoots) {
    // A boot's ratios 1, 2 or 3 in all its rounds: over three boots a
    // repeat run's interval is 0 to 4, as the statistics' known answer; over
    // one, 2 to 2. Each boot has 20 rounds.
    std::vector<double> floor(20, 100.0), one(20, 100.0), two(20, 200.0), three(20, 300.0);
    SideBySideControl copy = control(10, {210, 260}, {200, 250});
    copy.roundExtraMicros = {10, 11};
    std::vector<SideBySideResults> merged;
    SideBySideControl control;
    BootRun run{"", ""};
    // merged, control and run are carried from one boot to the next: the first text fills them and
    // the later ones add to them. Each text has one incomplete round, which makes 3 in the sum.
    for (const std::vector<double>* reader : {&one, &two, &three}) {
        std::string text = bootRoundsText({sideBySide("reportmon", *reader, floor, 1)}, copy,
                                          {"a machine; in a QEMU guest: its guest", "a guest's kernel"});
        // The text does not say which boot it came from; the caller gives the number, and the
        // rounds are tagged with it. An assertion is used because the checks below index into the
        // merged rounds.
        ASSERT_TRUE(addBootRounds(text, unsigned(reader == &one ? 1 : reader == &two ? 2 : 3), merged, control, run));
        // Each boot times its own cost.
        copy.extraMicros = 12;
        copy.iterations = 1200;
    }
    ASSERT_EQ(merged.size(), 1u);
    // Three texts with the same reader id make one entry with 60 rounds, in the order in which
    // they were added. Index 20 is therefore the first round of the second boot.
    const SideBySideResults& reportmon = merged[0];
    EXPECT_EQ(reportmon.reader.id, "reportmon");
    EXPECT_EQ(reportmon.reader.name, "reportmon reader");
    EXPECT_EQ(reportmon.incompleteRounds, 3u);
    ASSERT_EQ(reportmon.boots.size(), 60u);
    EXPECT_EQ(reportmon.boots[0], 1u);
    EXPECT_EQ(reportmon.boots[20], 2u);
    EXPECT_EQ(reportmon.boots[59], 3u);
    Summary ratio = floorRatio(reportmon);
    EXPECT_DOUBLE_EQ(ratio.median, 2);
    EXPECT_DOUBLE_EQ(ratio.low, 0);
    EXPECT_DOUBLE_EQ(ratio.high, 4);
    // The same 60 ratios without their tags: they count as one boot, and the interval collapses to
    // the median. This shows that the tags alone widen it.
    SideBySideResults oneBoot = reportmon;
    oneBoot.boots.clear();
    EXPECT_DOUBLE_EQ(floorRatio(oneBoot).low, 2);
    EXPECT_DOUBLE_EQ(floorRatio(oneBoot).high, 2);
    EXPECT_NE(sideBySideJson(merged, control).find("\"round_boots\": [1, 1, "), std::string::npos);

    // The control: every boot's rounds and stated costs, the first boot's cost and tolerances.
    EXPECT_EQ(control.rounds.readerCpuMicros, (std::vector<double>{210, 260, 210, 260, 210, 260}));
    EXPECT_EQ(control.roundExtraMicros, (std::vector<double>{10, 11, 10, 11, 10, 11}));
    EXPECT_EQ(control.rounds.boots, (std::vector<unsigned>{1, 1, 2, 2, 3, 3}));
    // The second and the third text stated 12 µs and 1200 steps, and these have to be ignored: the
    // first boot's values stand for the control. The verdict can still follow the later boots
    // through their costs per round.
    EXPECT_EQ(control.extraMicros, 10);
    EXPECT_EQ(control.iterations, 1000u);
    EXPECT_EQ(control.tolerance, 0.02);
    EXPECT_EQ(control.toleranceAbove, 0.05);
    EXPECT_TRUE(controlVerdict(control).pass);
    EXPECT_EQ(run.machine, "a machine; in a QEMU guest: its guest");
    EXPECT_EQ(run.device, "a guest's kernel");

    // What is not a boot's file adds nothing.
    std::string text = bootRoundsText({sideBySide("hidapi", {1.0 / 3}, {0.1})}, copy, run);
    // Four kinds of damage: no text, the first line missing, a round with too few fields at the
    // end and the text cut off before the control.
    for (const std::string& broken : {std::string(), text.substr(text.find('\n') + 1), text + "round\t1\n",
                                      text.substr(0, text.find("control"))}) {
        // A refusal has to leave the collected rounds as they were. The third text is good up to
        // its last line, so the reader's rounds may not be added before the whole text has been
        // read.
        std::vector<SideBySideResults> before = merged;
        EXPECT_FALSE(addBootRounds(broken, 4, merged, control, run)) << broken;
        EXPECT_EQ(merged.size(), before.size());
        EXPECT_EQ(merged[0].readerCpuMicros, before[0].readerCpuMicros);
    }
    EXPECT_EQ(control.rounds.readerCpuMicros.size(), 6u);
    // Every figure exact.
    ASSERT_TRUE(addBootRounds(text, 4, merged, control, run));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[1].readerCpuMicros, std::vector<double>{1.0 / 3});
    EXPECT_EQ(merged[1].boots, std::vector<unsigned>{4});
}

TEST(SideBySide, TheSectionStatesTheCommandTheRoundsTheControlAndTheLeastCpuOfARound) {
    RunDescription run{"usbbench --kernel --side-by-side", "a machine", "a guest", false};
    Options options = sideBySideOptions();
    // The reader's cheaper round is the second, with 250 µs. That figure times the reports of a
    // run is the least CPU checked below; the floor's 280 does not enter into it.
    std::vector<SideBySideResults> results = {sideBySide("reportmon", {300, 250}, {280, 290})};
    SideBySideControl passed = control(10, {210, 260}, {200, 250});
    std::string text = sideBySideSection(run, results, passed, options, TableStyle::Markdown);
    EXPECT_NE(text.find("Made with `usbbench --kernel --side-by-side` on a guest."), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(options.rounds) + " rounds; in each, every reader reads " +
                        std::to_string(options.paced) + " reports"),
              std::string::npos)
        << text;
    // 250 µs a report over the run's reports: the least CPU a reader spent.
    EXPECT_NE(text.find("the least a reader spent in a round was " + fixed(250e-6 * options.paced, 2) + " s."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("spends 10.0 µs more CPU a report (1000 steps of a loop, about +5 % of the floor's, timed in the guest by the thread's CPU clock): found "
                        "1.045× (90 % interval 1.035–1.055, 2 rounds), expected 1.045× − 0.020 / +0.050: passed."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("| reportmon reader "), std::string::npos) << "the table: " << text;

    std::string failed = sideBySideSection(run, results, control(10, {200, 250}, {200, 250}), options,
                                           TableStyle::Markdown);
    EXPECT_NE(failed.find("found 1.000× (90 % interval 1.000–1.000, 2 rounds), expected 1.045× − 0.020 / +0.050: FAILED"),
              std::string::npos)
        << failed;
    // Neither the table nor its heading may appear, so that a run whose control failed cannot be
    // quoted. The control's sentence remains as the explanation.
    EXPECT_EQ(failed.find("reportmon reader"), std::string::npos) << "a failed control's run shows no figures: " << failed;
    EXPECT_EQ(failed.find("CPU per report against the floor"), std::string::npos) << failed;
    Options quick = options;
    // The same bad ratio in a quick run is stated without the word FAILED, in keeping with a run
    // that may still count as complete. The text says instead that its figures are not results.
    quick.quick = true;
    std::string quickFailed = sideBySideSection(run, results, control(10, {200, 250}, {200, 250}), quick,
                                                TableStyle::Markdown);
    EXPECT_NE(quickFailed.find("expected 1.045× − 0.020 / +0.050: off by more than its tolerance, which a quick run is "
                               "too short to hold to; its figures are not results."),
              std::string::npos)
        << quickFailed;
    EXPECT_EQ(quickFailed.find("FAILED"), std::string::npos) << quickFailed;

    // A control without a cost and without rounds has no ratios to print, so the sentence gives
    // the number of incomplete rounds in their place.
    std::string untimed = sideBySideSection(run, results, control(-1, {}, {}, 0.02, 1), options, TableStyle::Terminal);
    EXPECT_NE(untimed.find("not measured (1 incomplete rounds). FAILED"), std::string::npos) << untimed;

    options.rounds = 1;
    EXPECT_NE(sideBySideSection(run, results, passed, options, TableStyle::Terminal).find("1 round; in each"),
              std::string::npos);
}

TEST(SideBySide, AFullRunsJsonNamesEveryReaderAndReportmonAlone) {
    std::vector<ReaderResults> results = {
        readerResults("reportmon", false, {sample(1000, 300), sample(1200, 320), sample(800, 280, false)}, 6900),
        readerResults("floor", true, {sample(1000, 310)}, -1),
    };
    ReportmonAlone alone;
    alone.reconnectMillis = {60, 800, 1300};
    alone.footprint.residentKiBBefore = 2440;
    alone.footprint.residentKiBAfter = 2448;
    std::string json = readersJson(results, alone);
    // The third sample is incomplete, which makes "complete" false, but its rate of 800 is still
    // the low end of the range and counts among the 3 rounds.
    EXPECT_NE(json.find("\"reportmon\": {\"complete\": false, \"reports_per_s\": {\"median\": 1000.0, \"low\": "
                        "800.0, \"high\": 1200.0, \"rounds\": 3}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"instructions_per_report\": 6900}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"floor\": {\"complete\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"instructions_per_report\": null}"), std::string::npos) << json;
    // Times of trials are summed up like rounds but counted under "trials". No shutdown was timed,
    // so that key is null instead of being left out.
    EXPECT_NE(json.find("\"reconnect_ms\": {\"median\": 800.0, \"low\": 60.0, \"high\": 1300.0, \"trials\": 3}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"shutdown_ms\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"resident_kib\": [2440, 2448]"), std::string::npos) << json;
}

TEST(Options, CountsFlagsAndQuickWhereverItStands) {
    Options options;
    std::string error;
    ASSERT_EQ(parse({"--rounds", "5", "--reports", "700", "--paced", "300", "--callgrind", "50", "--trials", "4",
                     "--memory", "9000", "--markdown", "--output", "out.md"},
                    options, error),
              ParseOutcome::Run)
        << error;
    EXPECT_EQ(options.rounds, 5u);
    EXPECT_EQ(options.reports, 700u);
    EXPECT_EQ(options.paced, 300u);
    EXPECT_EQ(options.callgrind, 50u);
    EXPECT_EQ(options.trials, 4u);
    EXPECT_EQ(options.memory, 9000u);
    EXPECT_TRUE(options.markdown);
    EXPECT_EQ(options.output, "out.md");

    // --quick replaces the defaults and not what was asked for, wherever it stands. If options
    // were simply applied from left to right, "--rounds 4 --quick" would lose the 4.
    for (auto args : {std::vector<const char*>{"--rounds", "4", "--quick"}, {"--quick", "--rounds", "4"}}) {
        Options quick;
        ASSERT_EQ(parse(args, quick, error), ParseOutcome::Run) << error;
        EXPECT_EQ(quick.rounds, 4u);
        EXPECT_EQ(quick.reports, quickOptions().reports);
        EXPECT_EQ(quick.memory, quickOptions().memory);
        EXPECT_FALSE(quick.onRealKernel());
        // A quick run on the emulated device keeps callgrind; only together with the kernel is it
        // dropped.
        EXPECT_TRUE(quick.callgrindRuns);
    }
}

TEST(Options, KernelSetsItsOwnBaseAndQuickStillShortensIt) {
    struct Case {
        std::vector<const char*> args;
        unsigned rounds;
        unsigned reports;
        bool callgrind;  // left out of a quick run, where it would take most of the time
    };
    // Three layers: the kernel's own counts, then the quick run's over them, then what was given
    // by name over both. So 40 reports survive --quick, while the rounds next to them come from
    // the quick run. The reports of a plain kernel run are the general default.
    const Case cases[] = {
        {{"--kernel"}, kernelOptions().rounds, Options().reports, true},
        {{"--rounds", "7", "--kernel"}, 7, Options().reports, true},
        {{"--kernel", "--quick"}, quickOptions().rounds, quickOptions().reports, false},
        {{"--quick", "--kernel", "--reports", "40"}, quickOptions().rounds, 40, false},
        // As the host's usbbench starts itself in the guest.
        {{kInGuestOption, "--quick"}, quickOptions().rounds, quickOptions().reports, false},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        ASSERT_EQ(parse(c.args, options, error), ParseOutcome::Run) << error;
        EXPECT_TRUE(options.onRealKernel()) << c.args[0];
        EXPECT_EQ(options.rounds, c.rounds) << c.args[0];
        EXPECT_EQ(options.reports, c.reports) << c.args[0];
        EXPECT_EQ(options.callgrindRuns, c.callgrind) << c.args[0];
    }
    // Checked on the default itself, since the rows above compare with the same function and would
    // pass with a smaller number too.
    EXPECT_GE(kernelOptions().rounds, 5u) << "medians and ranges through the kernel need five rounds at least";
}

TEST(Options, SideBySideNeedsTheKernelAndSetsItsOwnCounts) {
    struct Case {
        std::vector<const char*> args;
        unsigned rounds;
        unsigned paced;
        // Rows that leave the last two out expect the defaults: six boots and no file for a boot's
        // rounds. A quick run has one boot.
        unsigned boots = 6;
        const char* bootRounds = "";
    };
    const Case cases[] = {
        {{"--kernel", "--side-by-side"}, sideBySideOptions().rounds, sideBySideOptions().paced},
        {{"--side-by-side", kInGuestOption, "--rounds", "3"}, 3, sideBySideOptions().paced},
        {{"--paced", "500", "--side-by-side", "--kernel", "--json", "f.json"}, sideBySideOptions().rounds, 500},
        {{"--kernel", "--side-by-side", "--quick"}, 1, quickOptions().paced, 1},
        {{"--kernel", "--side-by-side", "--rounds", "5", "--boots", "5"}, 5, sideBySideOptions().paced, 5},
        {{"--side-by-side", kInGuestOption, "--rounds=6", "--boots=2", "--boot-rounds", "b 1"}, 6, sideBySideOptions().paced, 2, "b 1"},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        ASSERT_EQ(parse(c.args, options, error), ParseOutcome::Run) << error;
        EXPECT_TRUE(options.sideBySide);
        EXPECT_TRUE(options.onRealKernel());
        EXPECT_EQ(options.rounds, c.rounds);
        EXPECT_EQ(options.paced, c.paced);
        EXPECT_EQ(options.boots, c.boots);
        EXPECT_EQ(options.bootRounds, c.bootRounds);
    }
    Options json;
    std::string error;
    ASSERT_EQ(parse({"--json", "out.json"}, json, error), ParseOutcome::Run) << error;
    EXPECT_EQ(json.json, "out.json");
    // --json works for an ordinary run as well and must not switch the side-by-side mode on.
    EXPECT_FALSE(json.sideBySide);
    for (auto args : {std::vector<const char*>{"--side-by-side"}, {"--quick", "--side-by-side"}, {"--json"},
                      {"--kernel", "--json", ""}, {"--kernel", "--side-by-side", "--rounds", "2"},
                      {"--kernel", "--side-by-side", "--boot-rounds"}, {"--gadget", "--side-by-side"}}) {
        Options refused;
        // The string is shared between the runs, so text left by the one before would hide a
        // refusal that gives no reason.
        error.clear();
        EXPECT_EQ(parse(args, refused, error), ParseOutcome::Invalid) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(Options, EveryValueMayFollowItsOptionAfterAnEqualsSign) {
    // The output's name has an equals sign of its own: "--output=out=1.md" must be split at the
    // first one, leaving "out=1.md" as the value.
    const std::vector<std::pair<std::string, std::string>> valued = {
        {"--rounds", "5"}, {"--reports", "700"}, {"--paced", "300"}, {"--callgrind", "50"}, {"--trials", "4"},
        {"--memory", "9000"}, {"--replugs", "6"}, {"--idle", "2"}, {"--output", "out=1.md"}, {"--json", "f.json"}};
    std::vector<std::string> apart;
    std::vector<std::string> joined;
    for (const auto& [option, value] : valued) {
        apart.insert(apart.end(), {option, value});
        joined.push_back(option + "=" + value);
    }
    joined.push_back("--markdown");  // the value is the option's own: the next argument is not taken as well
    apart.push_back("--markdown");
    auto parsed = [](const std::vector<std::string>& args) {
        std::vector<const char*> pointers;
        // The pointers lead into the strings of args, which live until the call returns; the
        // values wanted are copied into the tuple before that.
        for (const std::string& arg : args) {
            pointers.push_back(arg.c_str());
        }
        Options options;
        std::string error;
        EXPECT_EQ(parse(pointers, options, error), ParseOutcome::Run) << error;
        return std::make_tuple(options.rounds, options.reports, options.paced, options.callgrind, options.trials,
                               options.memory, options.replugs, options.idle, options.output, options.json,
                               options.markdown);
    };
    // Two checks are needed: this one says that both spellings mean the same, and the next one
    // that they mean what was written. Alone, the first would pass if both forms were ignored.
    EXPECT_EQ(parsed(joined), parsed(apart));
    EXPECT_EQ(parsed(joined), std::make_tuple(5u, 700u, 300u, 50u, 4u, 9000u, 6u, 2u, std::string("out=1.md"),
                                              std::string("f.json"), true));
}

// One rule for the whole command line: each option once, one transport at
// most, counts in decimal digits alone.
TEST(Options, EachRefusalSaysWhatIsWrong) {
    struct Case {
        std::vector<const char*> args;
        // Compared as a whole, so a change of wording has to be made here too. The number of 20
        // digits does not fit 64 bits and must be called too big rather than wrap round to a small
        // count; 100000001 is one above the limit. Options that exclude each other are named in
        // the order in which they were typed.
        const char* error;
    };
    const Case cases[] = {
        {{"--rounds", "99999999999999999999"}, "--rounds: 99999999999999999999 is too big; at most 100000000"},
        {{"--paced=100000001"}, "--paced: 100000001 is too big; at most 100000000"},
        {{"--rounds", "0"}, "--rounds needs a whole number from 1 on"},
        {{"--rounds="}, "--rounds needs a whole number from 1 on"},
        {{"--output="}, "--output needs a file name"},
        {{"--rounds", "0x10"}, "--rounds needs a whole number from 1 on"},
        {{"--rounds", " 2"}, "--rounds needs a whole number from 1 on"},
        {{"--rounds", "2 "}, "--rounds needs a whole number from 1 on"},
        {{"--markdown=yes"}, "'--markdown' takes no value"},
        {{"--bogus=3"}, "unknown option '--bogus'"},
        {{"--round", "3"}, "unknown option '--round'"},
        {{"--kernel", "--gadget"}, "'--kernel' and '--gadget' do not go together"},
        {{"--gadget", "--quick", "--kernel"}, "'--gadget' and '--kernel' do not go together"},
        {{"--kernel", "--kernel"}, "'--kernel' is given twice"},
        {{"--side-by-side"}, "--side-by-side needs --kernel"},
        {{"--gadget", "--side-by-side"}, "--side-by-side needs --kernel"},
        {{"--quick", "--quick"}, "'--quick' is given twice"},
        {{"--rounds", "3", "--rounds=4"}, "'--rounds' is given twice"},
        {{"--", "--quick"}, "unexpected argument '--quick' (usbbench takes options only)"},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        EXPECT_EQ(parse(c.args, options, error), ParseOutcome::Invalid) << c.args[0];
        // "--round" is refused rather than taken for a short form of "--rounds". After "--" what
        // follows is no longer an option, so "--quick" is reported as a stray argument.
        EXPECT_EQ(error, c.error);
    }
}

TEST(Options, HelpWinsAndBadArgumentsAreRefused) {
    Options options;
    std::string error;
    EXPECT_EQ(parse({"--rounds", "2", "--help"}, options, error), ParseOutcome::Help);
    // Help wins over an argument that would be refused, and it need not come first: in the call
    // above it follows a valid option.
    EXPECT_EQ(parse({"--help", "--bogus"}, options, error), ParseOutcome::Help);
    EXPECT_EQ(parse({"-h"}, options, error), ParseOutcome::Help);

    const std::vector<std::vector<const char*>> invalid = {
        {"--bogus"}, {"--rounds"},           {"--rounds", "0"},   {"--rounds", "-1"}, {"--rounds", "3x"},
        {"--rounds", ""}, {"--reports", "many"}, {"--output"},       {"--output", ""},   {"rounds"},
    };
    for (const auto& args : invalid) {
        // Fresh options and an empty error for each row, so that nothing carries over, such as an
        // option counted as given twice.
        Options untouched;
        error.clear();
        EXPECT_EQ(parse(args, untouched, error), ParseOutcome::Invalid) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

TEST(Options, EveryDefaultInTheHelpIsSetOffFromItsText) {
    // A default moved to a line of its own must not read as part of the text above it.
    std::string help = helpText();
    size_t defaults = 0;
    // The search goes on one character after each hit, so it cannot stop at the same place and the
    // loop ends.
    for (size_t at = help.find("default "); at != std::string::npos; at = help.find("default ", at + 1)) {
        // Skips the phrase "by default", which is running text and not a stated value. The check
        // of at comes first, as the subtraction would wrap round near the start of the text.
        const bool byDefault = at >= 3 && help.compare(at - 3, 3, "by ") == 0;  // --kernel's prose
        // 8 is the length of "default ", so this looks at the character after it: a digit means a
        // stated value. The cast is needed because isdigit is undefined for negative values, which
        // the bytes of a character such as "µ" can be.
        if (!byDefault && at + 8 < help.size() && std::isdigit(static_cast<unsigned char>(help[at + 8]))) {
            ++defaults;
            // Goes back over spaces and line breaks to the last visible character, so a default on
            // a line of its own is held to the semicolon at the end of the line above.
            size_t before = help.find_last_not_of(" \n", at - 1);
            EXPECT_EQ(help[before], ';') << help.substr(help.rfind('\n', before) + 1, at + 12 - help.rfind('\n', before));
        }
    }
    // The number is fixed so that the loop cannot pass by finding nothing. An option with a new
    // numeric default has to raise it.
    EXPECT_EQ(defaults, 10u) << help;
}

TEST(Options, TheStatedCommandRepeatsTheArguments) {
    const char* argv[] = {"/abs/build/usbbench", "--markdown", "--output", "bench/results.md", "--rounds", "3"};
    // The program's directory is dropped and the arguments are kept as they are, so the line does
    // not depend on where the build lies.
    EXPECT_EQ(commandLine(6, argv), "usbbench --markdown --output bench/results.md --rounds 3");
    const char* spaced[] = {"usbbench", "--output", "my results.md"};
    // An argument with a space is put in quotes, so that the line can be pasted into a shell and
    // gives the same arguments again.
    EXPECT_EQ(commandLine(3, spaced), "usbbench --output 'my results.md'");
    // In the guest, the command is still the one typed on the host.
    const char* inGuest[] = {"usbbench", kInGuestOption, "--rounds", "5"};
    EXPECT_EQ(commandLine(4, inGuest), "usbbench --kernel --rounds 5");
}

TEST(ProcessCpu, CountsTheTimeThisProcessRunsAndNothingForAProcessThatIsNot) {
    // Spins until this thread has run 100 ms by its own CPU clock, so that a
    // loaded machine only makes the test take longer.
    auto threadCpuNanos = [] {
        // Nanoseconds that this thread has spent on a CPU. The clock stands still while the thread
        // waits for its turn, which the time of day would not.
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1000000000LL + now.tv_nsec;
    };
    // Read before the thread's clock starts and again after the loop ends, so the measured span
    // encloses the whole 100 ms. A negative value would mean that the process could not be read.
    long long before = cpuNanosOf(getpid());
    ASSERT_GE(before, 0);
    const long long start = threadCpuNanos();
    while (threadCpuNanos() - start < 100000000) {
    }
    long long spent = cpuNanosOf(getpid()) - before;
    // The lower bound leaves 10 ms for a difference between the two clocks. The upper one is wide,
    // since other work of the process counts too, but it still catches a figure in the wrong unit.
    EXPECT_GE(spent, 90000000) << "100 ms of this thread's CPU";
    EXPECT_LE(spent, 2000000000);
    // No process has the number -1, and the answer has to be -1 rather than 0, which would read as
    // a process that ran and used nothing.
    EXPECT_EQ(cpuNanosOf(-1), -1);
}

}  // namespace
