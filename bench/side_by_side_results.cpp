#include "side_by_side_results.h"

#include <algorithm>
#include <cstdio>

namespace {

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
        return "null";
    }
    return "{\"median\": " + jsonNumber(summary.median, decimals) + ", \"low\": " + jsonNumber(summary.low, decimals) +
           ", \"high\": " + jsonNumber(summary.high, decimals) + ", \"" + countName +
           "\": " + std::to_string(summary.count) + "}";
}

Summary summarizeField(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) {
        if (sample.*field >= 0) {
            values.push_back(sample.*field);
        }
    }
    return summarize(values);
}

bool allComplete(const std::vector<Sample>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.complete; });
}

}  // namespace

std::vector<double> roundRatios(const SideBySideResults& results) {
    std::vector<double> ratios;
    for (size_t i = 0; i < results.readerCpuMicros.size() && i < results.floorCpuMicros.size(); ++i) {
        if (results.floorCpuMicros[i] > 0) {
            ratios.push_back(results.readerCpuMicros[i] / results.floorCpuMicros[i]);
        }
    }
    return ratios;
}

Summary floorRatio(const SideBySideResults& results) {
    return medianWithInterval(roundRatios(results));
}

Table sideBySideTable(const std::vector<SideBySideResults>& results) {
    Table table({"reader", "rounds", "CPU per report × floor's", "90 % interval", "rounds' range",
                 "CPU µs/report", "floor's", "incomplete rounds"});
    for (const SideBySideResults& r : results) {
        Summary ratio = floorRatio(r);
        Summary spread = summarize(roundRatios(r));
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

std::string sideBySideSection(const RunDescription& run, const std::vector<SideBySideResults>& results,
                              const Options& options, TableStyle style) {
    const bool markdown = style == TableStyle::Markdown;
    const std::string quote = markdown ? "`" : "";
    std::string text = markdown ? "# usbbench: side by side\n\n" : "usbbench: side by side\n\n";
    text += "Made with " + quote + run.command + quote + " on " + run.device + ".\n";
    text += "Machine: " + run.machine + ".\n";
    text += std::to_string(options.rounds) + (options.rounds == 1 ? " round" : " rounds") + "; in each, every reader reads " + std::to_string(options.paced) +
            " reports paced at 1,000/s at the same time as the floor loop, each on a device of its own on the same "
            "clock, the two readers on one of the guest's CPUs and the devices' server on the other; the two devices "
            "swap their ports every round. A round's ratio is the reader's CPU per report "
            "over the floor's in that round; the figure is the median of the rounds' ratios, with its bootstrap "
            "90 % interval.\n";
    double least = -1;
    for (const SideBySideResults& r : results) {
        for (const std::vector<double>* micros : {&r.readerCpuMicros, &r.floorCpuMicros}) {
            for (double m : *micros) {
                least = least < 0 || m < least ? m : least;
            }
        }
    }
    if (least > 0) {
        text += "CPU time is the run time of the reader's threads from /proc/PID/task/*/schedstat, in nanoseconds; "
                "the least a reader spent in a round was " +
                fixed(least * options.paced / 1e6, 2) + " s.\n";
    }
    text += markdown ? "\n## CPU per report against the floor loop, side by side\n\n"
                     : "\nCPU per report against the floor loop, side by side:\n\n";
    text += sideBySideTable(results).render(style) + "\n";
    return text;
}

bool everyRoundComplete(const std::vector<SideBySideResults>& results) {
    return !results.empty() && std::all_of(results.begin(), results.end(), [](const SideBySideResults& r) {
        return r.incompleteRounds == 0 && !r.readerCpuMicros.empty();
    });
}

std::string sideBySideJson(const std::vector<SideBySideResults>& results) {
    std::string text = "{\"side_by_side\": {";
    for (size_t i = 0; i < results.size(); ++i) {
        text += (i == 0 ? "\n  " : ",\n  ") + jsonString(results[i].reader.id) + ": " +
                jsonSummary(floorRatio(results[i]), 4);
    }
    return text + "\n}}\n";
}

std::string readersJson(const std::vector<ReaderResults>& results, const ReportmonAlone& alone) {
    // Here low and high are the range of the rounds, as in the tables.
    std::string text = "{\"readers\": {";
    for (size_t i = 0; i < results.size(); ++i) {
        const ReaderResults& r = results[i];
        text += (i == 0 ? "\n  " : ",\n  ") + jsonString(r.reader.id) + ": {";
        text += "\"complete\": " + std::string(allComplete(r.fast) && allComplete(r.paced) ? "true" : "false");
        text += ", \"reports_per_s\": " + jsonSummary(summarizeField(r.fast, &Sample::rate), 1);
        text += ", \"cpu_us_per_report\": " + jsonSummary(summarizeField(r.fast, &Sample::cpuMicros), 2);
        text += ", \"paced_cpu_us_per_report\": " + jsonSummary(summarizeField(r.paced, &Sample::cpuMicros), 2);
        text += ", \"idle_cpu_percent\": " + jsonSummary(summarizeField(r.paced, &Sample::idleCpu), 3);
        text += ", \"instructions_per_report\": " + (r.instructions < 0 ? "null" : jsonNumber(r.instructions, 0));
        text += "}";
    }
    text += "\n},\n\"reportmon_alone\": {";
    text += "\"reconnect_ms\": " + jsonSummary(summarize(alone.reconnectMillis), 1, "trials");
    text += ", \"shutdown_ms\": " + jsonSummary(summarize(alone.shutdownMillis), 1, "trials");
    text += ", \"resident_kib\": [" + std::to_string(alone.footprint.residentKiBBefore) + ", " +
            std::to_string(alone.footprint.residentKiBAfter) + "]";
    text += ", \"descriptors\": [" + std::to_string(alone.footprint.descriptorsBefore) + ", " +
            std::to_string(alone.footprint.descriptorsAfter) + "]";
    text += "}}\n";
    return text;
}
