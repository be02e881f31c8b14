/*
 * Numbers the benchmark's reports and turns a reader's printed text back into those numbers, so
 * that a lost, repeated or reordered report shows. The text is split into byte values by format,
 * four of them make a counter again, and the list of counters is then compared with 0, 1, 2 and so
 * on.
 */
#include "report_counter.h"

#include <sstream>

std::vector<uint8_t> counterReport(unsigned index) {
    std::vector<uint8_t> report(64);
    for (unsigned i = 0; i < report.size(); ++i) {
        // Index 258 gives bytes 2, 1, 0, 0, and byte 4 is 258 * 13 + 4 = 3358 cut to eight bits,
        // 30.
        report[i] = i < 4 ? static_cast<uint8_t>(index >> (8 * i)) : static_cast<uint8_t>(index * 13 + i);
    }
    return report;
}

std::vector<unsigned> printedCounters(const std::string& output, PrintedFormat format) {
    std::vector<unsigned> counters;
    std::vector<unsigned> bytes;
    auto endReport = [&] {
        const unsigned counter = bytes.size() >= 4 ? bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24 : 0;
        if (bytes.size() >= 4 && counter != kUncountedCounter) {
            counters.push_back(counter);
        }
        bytes.clear();
    };
    std::istringstream lines(output);
    if (format == PrintedFormat::InOrderCount) {
        unsigned count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("in order: ", 0) == 0) {
                count = unsigned(std::stoul(line.substr(10)));
            }
        }
        // "in order: 3" becomes 0, 1, 2; an "out of order" line matches nothing and leaves the
        // list empty.
        for (unsigned i = 0; i < count; ++i) {
            counters.push_back(i);
        }
        return counters;
    }
    for (std::string line; std::getline(lines, line);) {
        if (format == PrintedFormat::DataReadLines) {
            if (line.rfind("Data read: ", 0) == 0) {
                std::istringstream fields(line.substr(11));
                unsigned value;
                while (bytes.size() < 4 && fields >> std::hex >> value) {
                    bytes.push_back(value);
                }
                endReport();
            }
        } else if (line.find(":STREAM") != std::string::npos) {
            // A dump header closes the report before it; the call after the loop closes the last
            // one.
            endReport();
        } else if (!line.empty() && line[0] == ' ') {
            std::istringstream fields(line);
            unsigned value;
            while (fields >> std::hex >> value) {
                bytes.push_back(value);
            }
        }
    }
    endReport();
    return counters;
}

bool inOrderOnce(const std::vector<unsigned>& counters, unsigned n) {
    if (counters.size() < n) {
        return false;
    }
    for (unsigned i = 0; i < counters.size(); ++i) {
        // Counters past n must carry on the sequence too.
        if (counters[i] != i) {
            return false;
        }
    }
    return true;
}
