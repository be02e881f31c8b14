/*
 * Reduces the side-by-side run to figures and writes them as text and JSON. pairedRound turns one
 * round's per-report costs into a pair of means, which the runner appends to vectors that run in
 * parallel by round index. roundRatios and roundRatiosByBoot divide those vectors element by
 * element, and floorRatio condenses the groups into a median with its interval. controlVerdict
 * puts the control's rounds through the same steps and compares the outcome with its known cost.
 * Both sideBySideSection and sideBySideJson hold back the readers' figures unless that verdict
 * passes. The functions keep no state between calls, so the results and the control must be filled
 * in beforehand.
 */
#include "side_by_side_results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Fixed notation, so the output has no exponent: 1.5 with 4 decimals gives 1.5000.
std::string jsonNumber(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Every name we write is ours (reader ids, fixed keys), but a quote or a
// backslash must still not end the string.
std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// {"median": M, "low": L, "high": H, "rounds": N}; null for nothing measured.
std::string jsonSummary(const Summary& summary, int decimals, const char* countName = "rounds") {
    if (summary.count == 0) {
        // jsonRatios compares against this exact word to tell that nothing was measured, so the
        // two must change together.
        return "null";
    }
    return "{\"median\": " + jsonNumber(summary.median, decimals) + ", \"low\": " + jsonNumber(summary.low, decimals) +
           ", \"high\": " + jsonNumber(summary.high, decimals) + ", \"" + countName +
           "\": " + std::to_string(summary.count) + "}";
}

// The median, its interval and the rounds, then every round's ratio.
std::string jsonRatios(const SideBySideResults& results) {
    // The summary comes back as a closed object, or as null; the lists are spliced into it further
    // down.
    std::string summary = jsonSummary(floorRatio(results), 4);
    if (summary == "null") {
        return summary;
    }
    std::string list;
    // Rounds whose floor figure is not above 0 are absent here, so the list can be shorter than
    // the number of rounds.
    for (double r : roundRatios(results)) {
        list += (list.empty() ? "" : ", ") + jsonNumber(r, 4);
    }
    std::string boots;
    for (size_t i = 0; i < results.boots.size() && i < results.floorCpuMicros.size(); ++i) {
        // The same test as in roundRatios, so that entry k of round_boots belongs to entry k of
        // ratios. With boots 1, 1, 2 and floor figures 20, 0, 25 the list is 1, 2, beside two
        // ratios. This relies on the reader's and the floor's vectors being of equal length, as
        // runSideBySide leaves them by appending to both at once.
        if (results.floorCpuMicros[i] > 0) {
            boots += (boots.empty() ? "" : ", ") + std::to_string(results.boots[i]);
        }
    }
    // Cuts off the summary's closing brace, appends the lists and closes the object again. Rounds
    // without boot tags leave the round_boots key out altogether.
    return summary.substr(0, summary.size() - 1) + ", \"ratios\": [" + list + "]" +
           (boots.empty() ? "" : ", \"round_boots\": [" + boots + "]") + "}";
}

}  // namespace

// Works in two passes: the means over all the reports set the limits, then the reports within them
// are averaged anew. A report is kept or dropped for both sides together, so the two means cover
// the same reports and their ratio compares like with like. When no report is kept, the means stay
// at PairedRound's initial values, and runPair counts a round whose means are not above 0 as
// incomplete.
PairedRound pairedRound(const std::vector<ReportPair>& reports) {
    PairedRound round;
    std::vector<double> reader, floor;
    for (const ReportPair& r : reports) {
        reader.push_back(r.reader);
        floor.push_back(r.floor);
    }
    // Must come before the means, which divide by the number of reports.
    if (reports.empty()) {
        return round;
    }
    // Of the mean, not the median: a reader whose turn runs past the moment
    // its CPU is read has its costs split, half of them near 0.
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) {
            sum += x;
        }
        return sum / double(v.size());
    };
    // The mean includes the stalls themselves, so a stall also raises its own limit. No single
    // cost can exceed the sum of all, which is n times the mean, so in a round of no more than
    // kStalledReport reports nothing is left out for its cost.
    const double readerLimit = kStalledReport * mean(reader);
    const double floorLimit = kStalledReport * mean(floor);
    double readerSum = 0, floorSum = 0;
    size_t kept = 0;
    for (const ReportPair& r : reports) {
        // The limits are inclusive, so a side whose costs are all 0 has a limit of 0 and still
        // passes it. A pair sent too close together goes whatever it cost.
        if (r.apart && r.reader <= readerLimit && r.floor <= floorLimit) {
            readerSum += r.reader;
            floorSum += r.floor;
            ++kept;
        }
    }
    round.leftOut = reports.size() - kept;
    if (kept > 0) {
        round.readerMicros = readerSum / double(kept);
        round.floorMicros = floorSum / double(kept);
    }
    return round;
}

// One ratio for each round with a floor figure above 0: 30 µs against 20 µs gives 1.5. Skipped
// rounds close up, so an index into the result is not a round number; code that needs the round's
// boot must apply the same test itself.
std::vector<double> roundRatios(const SideBySideResults& results) {
    std::vector<double> ratios;
    for (size_t i = 0; i < results.readerCpuMicros.size() && i < results.floorCpuMicros.size(); ++i) {
        if (results.floorCpuMicros[i] > 0) {
            ratios.push_back(results.readerCpuMicros[i] / results.floorCpuMicros[i]);
        }
    }
    return ratios;
}

// Groups the ratios by boot, with boot 1 at index 0. Boots tagged 1 and 3 give three groups, the
// second of them empty.
std::vector<std::vector<double>> roundRatiosByBoot(const SideBySideResults& results) {
    std::vector<std::vector<double>> byBoot;
    for (size_t i = 0; i < results.readerCpuMicros.size() && i < results.floorCpuMicros.size(); ++i) {
        // A round without a tag counts as boot 1, as in a run that never left its guest. Raising a
        // tag of 0 to 1 keeps boot - 1 below from wrapping around.
        const unsigned boot = i < results.boots.size() ? std::max(1u, results.boots[i]) : 1;
        // Done before the floor figure is tested, so a boot whose rounds all drop out still has
        // its group, an empty one.
        if (byBoot.size() < boot) {
            byBoot.resize(boot);
        }
        if (results.floorCpuMicros[i] > 0) {
            byBoot[boot - 1].push_back(results.readerCpuMicros[i] / results.floorCpuMicros[i]);
        }
    }
    return byBoot;
}

// Passes on the groups rather than the flat list, because the interval is to hold the spread from
// boot to boot as well as from round to round.
Summary floorRatio(const SideBySideResults& results) {
    return medianWithRepeatInterval(roundRatiosByBoot(results));
}

// The expected ratio is worked out round by round and its median taken, as the found one is. A
// floor of 20 µs with 1 µs extra expects 1.05; with a tolerance of 0.02 below and 0.10 above, a
// found median from 1.03 to 1.15 passes.
ControlVerdict controlVerdict(const SideBySideControl& control) {
    ControlVerdict verdict;
    verdict.found = floorRatio(control.rounds);
    std::vector<double> expected;
    for (size_t i = 0; i < control.rounds.floorCpuMicros.size(); ++i) {
        // The cost that the copy timed during this very round comes first, as it was paid under
        // the same load; the estimate from the start of the run stands in only where the round has
        // no entry.
        double extra = i < control.roundExtraMicros.size() ? control.roundExtraMicros[i] : control.extraMicros;
        // An entry of -1 means that the copy did not state its cost. Such a round gives no
        // expectation, though its ratio still counts in the found median.
        if (control.extraMicros >= 0 && extra >= 0 && control.rounds.floorCpuMicros[i] > 0) {
            expected.push_back(1 + extra / control.rounds.floorCpuMicros[i]);
        }
    }
    // Returns with pass and expected untouched; callers read a negative expected as not measured.
    if (expected.empty()) {
        return verdict;
    }
    verdict.expected = medianWithInterval(expected).median;
    // A single incomplete round fails the control, however close its median came.
    verdict.pass = control.rounds.incompleteRounds == 0 && verdict.found.count > 0 &&
                   verdict.found.median >= verdict.expected - control.tolerance &&
                   verdict.found.median <= verdict.expected + control.toleranceAbove;
    return verdict;
}

// Both thresholds must be met: 8 rounds of 1999 reports still get the second set. runSideBySide
// passes its rounds times the boots, so 4 rounds in each of 2 boots count as 8.
ControlSize controlSize(unsigned rounds, unsigned reports) {
    return rounds >= 8 && reports >= 2000 ? ControlSize{0.05, 0.02, 0.10} : ControlSize{0.25, 0.15, 0.75};
}

Table sideBySideTable(const std::vector<SideBySideResults>& results) {
    Table table({"reader", "rounds", "CPU per report × floor's", "90 % interval", "rounds' range",
                 "CPU µs/report", "floor's", "incomplete rounds"});
    for (const SideBySideResults& r : results) {
        // Two different spreads stand side by side in the row: the interval expected of a repeat
        // run's median, and the plain range of the rounds' ratios.
        Summary ratio = floorRatio(r);
        Summary spread = summarize(roundRatios(r));
        // These medians are taken separately for each side, so dividing one by the other need not
        // give the ratio in the same row.
        Summary reader = summarize(r.readerCpuMicros);
        Summary floor = summarize(r.floorCpuMicros);
        bool measured = ratio.count > 0;
        table.addRow({r.reader.name, std::to_string(ratio.count), measured ? fixed(ratio.median, 3) + "×" : "–",
                      measured ? fixed(ratio.low, 3) + "–" + fixed(ratio.high, 3) : "–", range(spread, 3),
                      measured ? fixed(reader.median, 0) : "–", measured ? fixed(floor.median, 0) : "–",
                      std::to_string(r.incompleteRounds)});
    }
    return table;
}

namespace {

// States the extra cost as the median of what the copy reported, or as the estimate when no round
// reported any. The verdict then ends the line in one of four ways: not measured, passed, off in a
// quick run, or failed.
std::string controlLine(const SideBySideControl& control, bool quick) {
    ControlVerdict verdict = controlVerdict(control);
    std::vector<double> extras;
    for (double extra : control.roundExtraMicros) {
        if (extra >= 0) {
            extras.push_back(extra);
        }
    }
    std::string text = "Control: the floor beside a copy of itself that spends " +
                       fixed(extras.empty() ? control.extraMicros : summarize(extras).median, 1) +
                       " µs more CPU a report (" + std::to_string(control.iterations) + " steps of a loop, about +" +
                       fixed(100 * control.share, 0) + " % of the floor's, timed in the guest by the thread's CPU clock): ";
    // Tested before the quick wording, so a control without figures reads as failed in a quick run
    // too.
    if (verdict.expected < 0 || verdict.found.count == 0) {
        return text + "not measured (" + std::to_string(control.rounds.incompleteRounds) +
               " incomplete rounds). FAILED: this run's figures are not results.\n";
    }
    text += "found " + fixed(verdict.found.median, 3) + "× (90 % interval " + range(verdict.found, 3) +
            ", " + std::to_string(verdict.found.count) + (verdict.found.count == 1 ? " round" : " rounds") + "), expected " + fixed(verdict.expected, 3) + "× − " +
            fixed(control.tolerance, 3) + " / +" + fixed(control.toleranceAbove, 3);
    if (control.rounds.incompleteRounds > 0) {
        text += ", " + std::to_string(control.rounds.incompleteRounds) + " incomplete rounds";
    }
    if (verdict.pass) {
        return text + ": passed.\n";
    }
    return text + (quick ? ": off by more than its tolerance, which a quick run is too short to hold to; its figures "
                           "are not results.\n"
                         : ": FAILED, off by more than its tolerance: this run cannot be trusted to see such "
                           "a cost, and its figures are not results.\n");
}

}  // namespace

std::string sideBySideSection(const RunDescription& run, const std::vector<SideBySideResults>& results,
                              const SideBySideControl& control, const Options& options, TableStyle style) {
    const bool markdown = style == TableStyle::Markdown;
    const std::string quote = markdown ? "`" : "";
    std::string text = markdown ? "# usbbench: side by side\n\n" : "usbbench: side by side\n\n";
    text += "Made with " + quote + run.command + quote + " on " + run.device + ".\n";
    text += "Machine: " + run.machine + ".\n";
    text += std::to_string(options.rounds) + (options.rounds == 1 ? " round" : " rounds") + "; in each, every reader reads " + std::to_string(options.paced) +
            " reports paced at 1,000/s in turns with the floor loop, each on a device of its own: every report goes "
            "to the one and half a millisecond later to the other, each reader on a guest CPU of its own and the "
            "devices' server on a third; which goes first swaps every other round, the readers' CPUs every fourth, "
            "the devices' ports every round. Each one's CPU is read after each of its turns: a round's ratio is the reader's CPU per "
            "report over the floor's, both over the reports where neither spent more than " +
            fixed(kStalledReport, 0) +
            " times its mean nor came within a third of a millisecond of the other (the emulation's stalls); "
            "the figure is the median of the rounds' ratios, with the 90 % interval that a repeat run's median "
            "falls in (the median plus the 5th to 95th percentile of the difference of two bootstrap medians)" +
            (options.boots > 1 ? ". The rounds ran in " + std::to_string(options.boots) +
                                     " boots of the guest, one after the other, each with its own control's cost; "
                                     "the bootstrap resamples the boots as well as the rounds within each, so that "
                                     "the interval holds the spread from boot to boot.\n"
                               : ", over the rounds of one boot of the guest, which holds nothing of the spread "
                                 "from boot to boot.\n");
    // -1 stands for no figure yet, so the first one replaces it whatever its size. The control's
    // rounds are not searched.
    double least = -1;
    for (const SideBySideResults& r : results) {
        for (const std::vector<double>* micros : {&r.readerCpuMicros, &r.floorCpuMicros}) {
            for (double m : *micros) {
                least = least < 0 || m < least ? m : least;
            }
        }
    }
    // Scales the mean of the kept reports to a whole round: 20 µs over 2000 reports is 40,000 µs,
    // printed as 0.04 s.
    if (least > 0) {
        text += "CPU time is the run time of the reader's threads from /proc/PID/task/*/schedstat, in nanoseconds; "
                "the least a reader spent in a round was " +
                fixed(least * options.paced / 1e6, 2) + " s.\n";
    }
    text += controlLine(control, options.quick);
    // The text so far, with the control line that tells why, is still returned; just the table is
    // withheld.
    if (!controlVerdict(control).pass) {
        return text + "\n";
    }
    text += markdown ? "\n## CPU per report against the floor loop, side by side\n\n"
                     : "\nCPU per report against the floor loop, side by side:\n\n";
    text += sideBySideTable(results).render(style) + "\n";
    return text;
}

// A quick run may miss the tolerance and still count as complete, provided that the control was
// measured in full. Its section then still lacks the table, which depends on the verdict alone.
bool sideBySideComplete(const std::vector<SideBySideResults>& results, const SideBySideControl& control, bool quick) {
    const ControlVerdict verdict = controlVerdict(control);
    const bool measured = verdict.expected >= 0 && verdict.found.count > 0 && control.rounds.incompleteRounds == 0;
    return everyRoundComplete(results) && (verdict.pass || (quick && measured));
}

bool everyRoundComplete(const std::vector<SideBySideResults>& results) {
    // The emptiness test is needed because all_of is true of an empty range, and a run without
    // readers must not count as complete.
    return !results.empty() && std::all_of(results.begin(), results.end(), [](const SideBySideResults& r) {
        return r.incompleteRounds == 0 && !r.readerCpuMicros.empty();
    });
}

// The control's figures are written whether it passed or not, so a failed run still shows by how
// much it was off.
std::string sideBySideJson(const std::vector<SideBySideResults>& results, const SideBySideControl& control) {
    ControlVerdict verdict = controlVerdict(control);
    std::string roundExtras;
    for (double extra : control.roundExtraMicros) {
        // A cost that was not stated becomes null instead of being dropped, so each later entry
        // keeps its round's place.
        roundExtras += (roundExtras.empty() ? "" : ", ") + (extra < 0 ? std::string("null") : jsonNumber(extra, 2));
    }
    std::string text = "{\"control\": {\"extra_us\": " + jsonNumber(control.extraMicros, 2) +
                       ", \"iterations\": " + std::to_string(control.iterations) + ", \"share\": " + jsonNumber(control.share, 2) +
                       ", \"round_extra_us\": [" + roundExtras + "]" +
                       ", \"expected\": " +
                       (verdict.expected < 0 ? "null" : jsonNumber(verdict.expected, 4)) +
                       ", \"measured\": " + jsonRatios(control.rounds) +
                       ", \"tolerance_below\": " + jsonNumber(control.tolerance, 3) +
                       ", \"tolerance_above\": " + jsonNumber(control.toleranceAbove, 3) +
                       ", \"verdict\": " + (verdict.pass ? "\"pass\"" : "\"fail\"") + "},\n\"side_by_side\": ";
    // The key remains with a null value, so a failed control can be told from a run whose readers
    // object is empty.
    if (!verdict.pass) {
        return text + "null}\n";
    }
    text += "{";
    for (size_t i = 0; i < results.size(); ++i) {
        text += (i == 0 ? "\n  " : ",\n  ") + jsonString(results[i].reader.id) + ": " + jsonRatios(results[i]);
    }
    return text + "\n}}\n";
}

std::string readersJson(const std::vector<ReaderResults>& results, const ReportmonAlone& alone) {
    // Here low and high are the range of the rounds, as in the tables.
    std::string text = "{\"readers\": {";
    for (size_t i = 0; i < results.size(); ++i) {
        const ReaderResults& r = results[i];
        text += (i == 0 ? "\n  " : ",\n  ") + jsonString(r.reader.id) + ": {";
        // Needs both the fast and the paced rounds to be complete; the figures that follow are
        // written either way.
        text += "\"complete\": " + std::string(allComplete(r.fast) && allComplete(r.paced) ? "true" : "false");
        text += ", \"reports_per_s\": " + jsonSummary(summarizeField(r.fast, &Sample::rate), 1);
        text += ", \"cpu_us_per_report\": " + jsonSummary(summarizeField(r.fast, &Sample::cpuMicros), 2);
        text += ", \"paced_cpu_us_per_report\": " + jsonSummary(summarizeField(r.paced, &Sample::cpuMicros), 2);
        text += ", \"idle_cpu_percent\": " + jsonSummary(summarizeField(r.paced, &Sample::idleCpu), 3);
        // A negative count stands for instructions that were not counted.
        text += ", \"instructions_per_report\": " + (r.instructions < 0 ? "null" : jsonNumber(r.instructions, 0));
        text += "}";
    }
    text += "\n},\n\"reportmon_alone\": {";
    // These two summaries count trials instead of rounds, and the key is named accordingly.
    text += "\"reconnect_ms\": " + jsonSummary(summarize(alone.reconnectMillis), 1, "trials");
    text += ", \"shutdown_ms\": " + jsonSummary(summarize(alone.shutdownMillis), 1, "trials");
    // Resident size and descriptors are written as pairs, before and then after, so that a reader
    // of the file can work out the growth.
    text += ", \"resident_kib\": [" + std::to_string(alone.footprint.residentKiBBefore) + ", " +
            std::to_string(alone.footprint.residentKiBAfter) + "]";
    text += ", \"descriptors\": [" + std::to_string(alone.footprint.descriptorsBefore) + ", " +
            std::to_string(alone.footprint.descriptorsAfter) + "]";
    text += "}}\n";
    return text;
}
