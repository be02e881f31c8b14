/*
 * Turns the collected measurements into the text of the report: a header, a table of readers for
 * each pace, a table for reportmon alone and a closing verdict. A table first decides from the
 * data or the options which optional columns it has, then builds its headers and, row by row, its
 * cells under the same conditions in the same order. A change to one side therefore needs the same
 * change on the other. Ratios are taken to the reader marked as floor, which is looked up in the
 * results and may be absent.
 */
#include "results_tables.h"

#include <algorithm>
#include <cstdio>

#include "descriptors.h"
#include "device_ids.h"
#include "statistics.h"

namespace {

// Points into `results`, so it is valid only while that vector is unchanged; null when no floor
// reader is there.
const ReaderResults* floorOf(const std::vector<ReaderResults>& results) {
    auto floor = std::find_if(results.begin(), results.end(), [](const ReaderResults& r) { return r.reader.floor; });
    return floor == results.end() ? nullptr : &*floor;
}

// Judges by the first reader's fast runs alone, relying on the readers having had the same number
// of rounds.
bool severalRounds(const std::vector<ReaderResults>& results) {
    return !results.empty() && results.front().fast.size() > 1;
}

// The columns of one figure: median, its range over the rounds when there
// were several, its ratio to the floor's median.
void addFigureHeaders(std::vector<std::string>& headers, const std::string& name, bool withRange) {
    headers.push_back(name);
    if (withRange) {
        headers.push_back("range");
    }
    headers.push_back("× floor");
}

// Adds the cells for the headers of addFigureHeaders(): two, or three with the range. Both calls
// need the same `withRange`, or the later columns slip. A null `floor` puts a dash in place of the
// ratio.
void addFigure(std::vector<std::string>& cells, const Summary& figure, const Summary* floor, bool withRange,
               int decimals = 0) {
    cells.push_back(fixed(figure.median, decimals));
    if (withRange) {
        cells.push_back(range(figure, decimals));
    }
    cells.push_back(floor == nullptr ? "–" : ratio(figure.median, floor->median));
}

bool idleMeasured(const std::vector<ReaderResults>& results) {
    return std::any_of(results.begin(), results.end(), [](const ReaderResults& r) {
        // Idle CPU is looked for in the paced runs. One run that has it is enough to give the
        // whole table the column.
        return std::any_of(r.paced.begin(), r.paced.end(), [](const Sample& s) { return s.idleCpu >= 0; });
    });
}

bool instructionsMeasured(const std::vector<ReaderResults>& results) {
    return std::any_of(results.begin(), results.end(), [](const ReaderResults& r) { return r.instructions >= 0; });
}

bool ioctlsCounted(const std::vector<ReaderResults>& results) {
    return std::any_of(results.begin(), results.end(), [](const ReaderResults& r) {
        // Looked for in the fast runs, since the column belongs to their table.
        return std::any_of(r.fast.begin(), r.fast.end(), [](const Sample& s) { return s.ioctls >= 0; });
    });
}

// Under each table of readers: what its ratios are taken to.
std::string floorNote(const std::vector<ReaderResults>& results) {
    const ReaderResults* floor = floorOf(results);
    if (floor == nullptr) {
        return "× floor: no ratios, the floor reader did not run.\n";
    }
    return "× floor: the reader's median over that of \"" + floor->reader.name +
           "\", the bare libusb loop that writes its line as reportmon must, the least this design can cost.\n";
}

std::string rounds(unsigned count) {
    return std::to_string(count) + (count == 1 ? " round" : " rounds");
}

std::string caption(const std::string& text, TableStyle style) {
    // "Paced" becomes "## Paced" in Markdown and "Paced:" in plain text, with a blank line after
    // either.
    return (style == TableStyle::Markdown ? "## " + text : text + ":") + "\n\n";
}

}  // namespace

std::string resultsHeader(const RunDescription& run, const Options& options, TableStyle style) {
    std::string text = style == TableStyle::Markdown ? "# usbbench\n\n" : "usbbench\n\n";
    const std::string quote = style == TableStyle::Markdown ? "`" : "";
    text += "Made with " + quote + run.command + quote + " on " + run.device + ".\n";
    text += "Machine: " + run.machine + ".\n";
    text += rounds(options.rounds) + " of every reader: " + std::to_string(options.reports) +
            " reports a run as fast as asked, " + std::to_string(options.paced) + " paced at 1,000/s";
    if (run.callgrind) {
        // Two run lengths are named, the second twice the first: with callgrind at 500 the text
        // says 500 and 1000 reports.
        text += "; callgrind over " + std::to_string(options.callgrind) + " and " +
                std::to_string(2 * options.callgrind) + " reports";
    }
    if (options.onRealKernel()) {
        text += "; the paced run after " + std::to_string(options.idle) + " s of a waiting read";
    }
    text += ".\nreportmon alone: " + std::to_string(options.trials) + " trials of each timing, memory over " +
            std::to_string(options.memory) + " reports and over " + std::to_string(options.replugs) + " replugs.\n\n";
    return text;
}

Table fastTable(const std::vector<ReaderResults>& results, double busLimit) {
    const bool withRange = severalRounds(results);
    std::vector<std::string> headers = {"reader", "all in order"};
    addFigureHeaders(headers, "reports/s", withRange);
    addFigureHeaders(headers, "CPU µs/report", withRange);
    // Columns that a run did not measure (callgrind left out, a device that
    // cannot count ioctls) are left out.
    const bool withInstructions = instructionsMeasured(results);
    const bool withIoctls = ioctlsCounted(results);
    if (withInstructions) {
        // Added by hand because instructions are a single figure per reader, with no rounds to
        // give a range.
        headers.insert(headers.end(), {"instr./report", "× floor"});
    }
    if (withIoctls) {
        headers.push_back("ioctls/report");
    }
    // 0 stands for no limit, and the same test guards the division by it further down.
    if (busLimit > 0) {
        headers.push_back("× bus limit");
    }
    headers.push_back("peak RSS KiB");
    Table table(headers);

    const ReaderResults* floor = floorOf(results);
    // Summarised once for the rows below. Without a floor reader they keep their initial values,
    // which are never used because the rows then pass null.
    Summary floorRate, floorCpu;
    if (floor != nullptr) {
        floorRate = summarizeField(floor->fast, &Sample::rate);
        floorCpu = summarizeField(floor->fast, &Sample::cpuMicros);
    }
    for (const ReaderResults& r : results) {
        // "NO" does not take a run out of the figures: summarizeField() skips values that were not
        // measured, not runs that were incomplete.
        std::vector<std::string> cells = {r.reader.name, allComplete(r.fast) ? "yes" : "NO"};
        addFigure(cells, summarizeField(r.fast, &Sample::rate), floor ? &floorRate : nullptr, withRange);
        addFigure(cells, summarizeField(r.fast, &Sample::cpuMicros), floor ? &floorCpu : nullptr, withRange);
        if (withInstructions) {
            cells.push_back(fixed(r.instructions, 0));
            cells.push_back(floor == nullptr ? "–" : ratio(r.instructions, floor->instructions));
        }
        if (withIoctls) {
            cells.push_back(fixed(summarizeField(r.fast, &Sample::ioctls).median, 1));
        }
        if (busLimit > 0) {
            // A median of 950 reports a second under a limit of 1000 is a ratio of 0.95.
            cells.push_back(ratio(summarizeField(r.fast, &Sample::rate).median, busLimit));
        }
        cells.push_back(fixed(summarizeField(r.fast, &Sample::peakRssKiB).median, 0));
        table.addRow(cells);
    }
    return table;
}

Table pacedTable(const std::vector<ReaderResults>& results) {
    const bool withRange = severalRounds(results);
    const bool withIdle = idleMeasured(results);
    std::vector<std::string> headers = {"reader", "all in order"};
    // There is no rate column here because the benchmark sets the pace; what differs between
    // readers is the CPU time they need for it.
    addFigureHeaders(headers, "CPU µs/report", withRange);
    if (withIdle) {
        // Idle CPU has no ratio to the floor, so its one or two columns are added here and not
        // through addFigureHeaders().
        headers.push_back("idle CPU %");
        if (withRange) {
            headers.push_back("range");
        }
    }
    Table table(headers);

    const ReaderResults* floor = floorOf(results);
    Summary floorCpu;
    if (floor != nullptr) {
        floorCpu = summarizeField(floor->paced, &Sample::cpuMicros);
    }
    for (const ReaderResults& r : results) {
        std::vector<std::string> cells = {r.reader.name, allComplete(r.paced) ? "yes" : "NO"};
        addFigure(cells, summarizeField(r.paced, &Sample::cpuMicros), floor ? &floorCpu : nullptr, withRange);
        if (withIdle) {
            Summary idle = summarizeField(r.paced, &Sample::idleCpu);
            // Two decimals, where the other figures of this table have none: a waiting read may
            // use well under one percent.
            cells.push_back(fixed(idle.median, 2));
            if (withRange) {
                cells.push_back(range(idle, 2));
            }
        }
        table.addRow(cells);
    }
    return table;
}

Table reportmonAloneTable(const ReportmonAlone& alone) {
    // Makes a whole row. The label says how to read the figure: "one trial" for a single value,
    // otherwise the minimum, median and maximum of so many.
    auto timing = [](const std::string& what, const std::vector<double>& millis) {
        Summary summary = summarize(millis);
        std::string how = summary.count == 1 ? "one trial" : "min / median / max of " + std::to_string(summary.count);
        return std::vector<std::string>{what + ", ms (" + how + ")", minMedianMax(summary, 0)};
    };
    const Footprint& f = alone.footprint;
    Table table({"measure", "figure"});
    table.addRow(timing("device back → first report read", alone.reconnectMillis));
    table.addRow(timing(alone.atATerminal ? "Ctrl-C at its terminal during a 1,000/s stream → exit"
                                          : "SIGINT during a 1,000/s stream → exit",
                        alone.shutdownMillis));
    // Readings that were never taken appear as -1 in the footprint rows.
    table.addRow({"resident memory before / after " + std::to_string(f.reports) + " reports, KiB",
                  std::to_string(f.residentKiBBefore) + " / " + std::to_string(f.residentKiBAfter)});
    table.addRow({"open descriptors before / after " + std::to_string(f.reports) + " reports",
                  std::to_string(f.descriptorsBefore) + " / " + std::to_string(f.descriptorsAfter)});
    // Makes a row from a percentage, where a negative one reads "not measured".
    auto away = [&](const char* when, double percent) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f", percent);
        // Both labels passed below fit in 96 characters with an ordinary number of seconds;
        // snprintf would cut a longer one short, not overrun the buffer.
        char what[96];
        std::snprintf(what, sizeof what, "CPU while the device is away %g s %s, %% of a core", alone.awaySeconds, when);
        return std::vector<std::string>{what, percent < 0 ? "not measured" : figure};
    };
    // 0 seconds means that this was not measured, and both rows are left out.
    if (alone.awaySeconds > 0) {
        table.addRow(away("after an unplug", alone.awayCpuAfterUnplug));
        table.addRow(away("after a failed first open", alone.awayCpuAfterFailedOpen));
    }
    const Footprint& r = alone.replugged;
    if (r.replugs > 0) {
        table.addRow({"resident memory before / after " + std::to_string(r.replugs) + " replugs, KiB",
                      std::to_string(r.residentKiBBefore) + " / " + std::to_string(r.residentKiBAfter)});
        table.addRow({"open descriptors before / after " + std::to_string(r.replugs) + " replugs",
                      std::to_string(r.descriptorsBefore) + " / " + std::to_string(r.descriptorsAfter)});
    }
    return table;
}

double busLimit(const Options& options) {
    // The limit applies only where the transport keeps to the device's speed; elsewhere 0 tells
    // the callers to leave out the column and its note.
    if (!transportOf(options.transport).counts.atTheDevicesSpeed) {
        return 0;
    }
    const int interval = endpointInterval(buildDescriptors(kDeviceVendorId, kDeviceProductId), kInEndpoint);
    // The interval is counted in frames of 1 ms: 1 gives 1000 reports a second, 4 gives 250. An
    // interval of 0 or less gives no limit, which also keeps the division away from zero.
    return interval > 0 ? 1000.0 / interval : 0;
}

std::string readerSection(const std::vector<ReaderResults>& results, const Options& options, TableStyle style) {
    const std::string over = severalRounds(results) ? "median and range of " + rounds(options.rounds)
                                                    : rounds(options.rounds);
    // One value decides both the column in fastTable() and the note under it, so neither appears
    // without the other.
    const double limit = busLimit(options);
    const std::string limitNote =
        limit > 0 ? "× bus limit: the rate over the " + fixed(limit, 0) +
                        " reports a second that IN 0x81 carries at most at full speed, the device's own (one a "
                        "frame of 1 ms per bInterval); a controller that does not keep to the frame clock lets "
                        "a reader pass it.\n"
                  : "";
    // Each table carries its own floor note and quick-run note, so that it can be read alone; the
    // bus limit is explained under the fast table, the one that has the column.
    return caption("As fast as asked, " + std::to_string(options.reports) + " reports a run, " + over, style) +
           fastTable(results, limit).render(style) + "\n" + floorNote(results) + limitNote + "\n" +
           quickRunNote(options) +
           caption("Paced at 1,000 reports a second, " + std::to_string(options.paced) + " reports a run, " + over, style) +
           pacedTable(results).render(style) + "\n" + floorNote(results) + "\n" + quickRunNote(options);
}

std::string quickRunNote(const Options& options) {
    return options.quick ? "A quick run checks only that every reader gets every report: from so few reports,\n"
                           "its figures mean nothing.\n\n"
                         : "";
}

std::string reportmonAloneSection(const ReportmonAlone& alone, TableStyle style) {
    return caption("reportmon alone", style) + reportmonAloneTable(alone).render(style) + "\n";
}

bool everyRunComplete(const std::vector<ReaderResults>& results, const ReportmonAlone& alone) {
    bool readers = std::all_of(results.begin(), results.end(), [](const ReaderResults& r) {
        return allComplete(r.fast) && allComplete(r.paced);
    });
    // A reconnect or shutdown that fails to get through ends its loop, so fewer times than trials
    // reveal it. An exit with another status still leaves a time, hence the separate check of
    // `shutdownsClean`. Replugs count only if they were measured, and the CPU figures have no part
    // in the verdict.
    return readers && alone.reconnectMillis.size() == alone.trials && alone.shutdownMillis.size() == alone.trials &&
           alone.shutdownsClean && alone.footprint.complete &&
           (alone.replugged.replugs == 0 || alone.replugged.complete);
}

std::string closingLine(bool complete) {
    return complete ? "every run complete\n" : "INCOMPLETE RUNS: see standard error\n";
}
