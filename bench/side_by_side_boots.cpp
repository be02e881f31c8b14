/*
 * Turns one boot's rounds into tab-separated lines and merges such lines back into running totals.
 * The writer puts the control line and its rounds first, then a line for each reader followed by
 * that reader's rounds. The parser depends on that order: a round line carries no id and belongs
 * to the last control or reader line above it. The field layout is spelled out in both
 * bootRoundsText and addBootRounds, so a change to one needs the same change in the other.
 */
#include "side_by_side_boots.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Compared whole by addBootRounds, so text written under a different wording is refused.
constexpr char kFirstLine[] = "usbbench side-by-side rounds, one boot";

// Seventeen significant digits bring a double back unchanged through strtod: 0.1 is written as
// 0.10000000000000001.
std::string exact(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// With `extras` a round line has four fields, without it three, and the parser tells control
// rounds from reader rounds by that count. A control round that has no extra gets -1, which keeps
// the count at four.
void addRounds(std::string& text, const SideBySideResults& results, const std::vector<double>* extras) {
    for (size_t i = 0; i < results.readerCpuMicros.size() && i < results.floorCpuMicros.size(); ++i) {
        text += "round\t" + exact(results.readerCpuMicros[i]) + "\t" + exact(results.floorCpuMicros[i]);
        if (extras != nullptr) {
            text += "\t" + exact(i < extras->size() ? (*extras)[i] : -1);
        }
        text += "\n";
    }
}

// The fields of a tab-separated line, its keyword first.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    // getline yields no field after a final tab, so a line whose last value is empty comes out one
    // field short and fails the size checks.
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(field);
    }
    return fields;
}

// The whole field must be a number: "1.5x" stops at the x and fails. Empty text needs its own
// test, since strtod then stops at the terminator too. `into` is overwritten even on failure.
bool number(const std::string& text, double& into) {
    char* end = nullptr;
    into = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

}  // namespace

std::string bootRoundsText(const std::vector<SideBySideResults>& results, const SideBySideControl& control,
                           const BootRun& run) {
    std::string text = std::string(kFirstLine) + "\n";
    text += "machine\t" + run.machine + "\ndevice\t" + run.device + "\n";
    text += "control\t" + exact(control.extraMicros) + "\t" + std::to_string(control.iterations) + "\t" +
            exact(control.share) + "\t" + exact(control.tolerance) + "\t" + exact(control.toleranceAbove) + "\t" +
            std::to_string(control.rounds.incompleteRounds) + "\t" + control.rounds.reader.name + "\n";
    addRounds(text, control.rounds, &control.roundExtraMicros);
    for (const SideBySideResults& r : results) {
        text += "reader\t" + r.reader.id + "\t" + std::to_string(r.incompleteRounds) + "\t" + r.reader.name + "\n";
        addRounds(text, r, nullptr);
    }
    return text;
}

bool addBootRounds(const std::string& text, unsigned boot, std::vector<SideBySideResults>& results,
                   SideBySideControl& control, BootRun& run) {
    std::stringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFirstLine) {
        return false;
    }
    // Taken before anything is merged; it relies on the caller handing in a control whose
    // extraMicros is still negative.
    const bool first = control.rounds.readerCpuMicros.empty() && control.rounds.incompleteRounds == 0 &&
                       control.extraMicros < 0;
    // Parsing works on copies, so a bad line far down the text leaves the caller's totals
    // untouched.
    std::vector<SideBySideResults> readers = results;
    SideBySideControl withThis = control;
    BootRun described = run;
    SideBySideResults* into = nullptr;
    bool controlSeen = false;
    while (std::getline(in, line)) {
        std::vector<std::string> f = fieldsOf(line);
        double a = 0, b = 0, c = 0, d = 0, e = 0;
        if (f.size() == 2 && (f[0] == "machine" || f[0] == "device")) {
            if (first) {
                (f[0] == "machine" ? described.machine : described.device) = f[1];
            }
        } else if (f.size() == 8 && f[0] == "control" && !controlSeen && number(f[1], a) && number(f[3], b) &&
                   number(f[4], c) && number(f[5], d)) {
            controlSeen = true;
            if (first) {
                withThis.extraMicros = a;
                withThis.iterations = std::strtoul(f[2].c_str(), nullptr, 10);
                withThis.share = b;
                withThis.tolerance = c;
                withThis.toleranceAbove = d;
                withThis.rounds.reader.name = f[7];
                withThis.rounds.reader.id = "control";
            }
            // Summed over boots: 1 incomplete round, then 2, gives 3.
            withThis.rounds.incompleteRounds += static_cast<unsigned>(std::strtoul(f[6].c_str(), nullptr, 10));
            into = &withThis.rounds;
        } else if (f.size() == 4 && f[0] == "reader" && controlSeen) {
            into = nullptr;
            for (SideBySideResults& r : readers) {
                if (r.reader.id == f[1]) {
                    into = &r;
                }
            }
            if (into == nullptr) {
                // push_back may move the entries, so `into` is taken afresh from back().
                readers.push_back({});
                into = &readers.back();
                into->reader.id = f[1];
                into->reader.name = f[3];
            }
            into->incompleteRounds += static_cast<unsigned>(std::strtoul(f[2].c_str(), nullptr, 10));
        } else if (into != nullptr && f.size() == (into == &withThis.rounds ? 4u : 3u) && f[0] == "round" &&
                   number(f[1], a) && number(f[2], b) && (f.size() == 3 || number(f[3], e))) {
            // Every round before this boot's was tagged with its own boot.
            into->boots.resize(into->readerCpuMicros.size(), 1);
            into->readerCpuMicros.push_back(a);
            into->floorCpuMicros.push_back(b);
            into->boots.push_back(boot);
            if (into == &withThis.rounds) {
                // Keeps extras in step with rounds: at the third round the list is brought to 2
                // entries, padded with -1 if short, before its own is added.
                withThis.roundExtraMicros.resize(withThis.rounds.readerCpuMicros.size() - 1, -1);
                withThis.roundExtraMicros.push_back(e);
            }
        } else {
            // An unknown keyword, a wrong field count or even a blank line rejects the whole text.
            return false;
        }
    }
    if (!controlSeen) {
        return false;
    }
    results = std::move(readers);
    control = std::move(withThis);
    run = described;
    return true;
}
