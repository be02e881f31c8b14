// The run recorded in tests/captures (record.sh there): what the guest's
// kernel saw, and reportmon's lines, checked against a replay of it on
// either transport.
#ifndef TESTS_RECORDED_RUN_H
#define TESTS_RECORDED_RUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace recorded {

// Read off recorded.usbmon, in µs: the device described at 1:002, its first
// report, the last of the first stream, the report 0a 0b 0c 0d 0e, the unplug
// (-108), the device described again at 1:003, its first report there, the
// report 0f 0e 0d 0c 0b, the last report.
constexpr long kPlugged = 12110257;
constexpr long kFirstReport = 12554032;
constexpr long kEndOfFirstStream = 13330604;
constexpr long kMarkedReport = 13652763;
constexpr long kUnplugged = 15814898;
constexpr long kReplugged = 17949939;
constexpr long kFirstReportAgain = 18578519;
constexpr long kMarkedReportAgain = 19568426;
constexpr long kLastReport = 21101300;
const std::string kLastLine = "Data read: 1 2 3 4 5 ";

inline std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// reportmon's lines without those that depend on when a reconnect attempt
// falls: one query line stands for each run of them.
inline std::vector<std::string> withoutAttempts(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        const bool query = line == "[INFO] Query mode,Device disconnected, try to connect.";
        if (line != "Cannot open device" && !(query && !kept.empty() && kept.back() == line)) {
            kept.push_back(line);
        }
    }
    return kept;
}

// When each line of `sim`'s standard output arrived, until the recording's
// last report line or the end of `sim`; false when neither came in time.
inline bool untilTheLastLine(ChildProcess& sim, std::chrono::milliseconds timeout,
                             std::map<std::string, std::chrono::steady_clock::time_point>& arrived) {
    size_t seen = 0;
    return sim.waitUntil(
        [&](const ChildOutput& output) {
            for (size_t end; (end = output.out.find('\n', seen)) != std::string::npos; seen = end + 1) {
                arrived.emplace(output.out.substr(seen, end - seen), std::chrono::steady_clock::now());
            }
            return output.out.find(kLastLine + "\n") != std::string::npos || output.ended;
        },
        std::chrono::steady_clock::now() + timeout);
}

// reportmon's lines of the recorded run (in the file at
// `recordedOutputPath`) and of a replay's output (`out`), each up to the last
// report, without the reconnect attempts.
inline void expectTheRecordedLines(const std::string& out, const std::string& recordedOutputPath) {
    std::vector<std::string> recordedLines = linesOf(fileText(recordedOutputPath));
    ASSERT_FALSE(recordedLines.empty()) << recordedOutputPath;
    ASSERT_EQ(recordedLines.back(), "[INFO] HIDDev event thread exit...");
    recordedLines.pop_back();  // the recorded run ended with Ctrl-C, which a capture does not show
    std::vector<std::string> lines = linesOf(out);
    auto last = std::find(lines.begin(), lines.end(), kLastLine);
    ASSERT_NE(last, lines.end()) << out;
    lines.erase(last + 1, lines.end());
    EXPECT_EQ(withoutAttempts(lines), withoutAttempts(recordedLines));
}

// The replay's output up to the last report is the recorded run's (in the
// file at `recordedOutputPath`), and the gaps between pairs of its lines are
// the recorded ones (divided by `speed`) within `slackMs` and `slackShare` of
// them. Only lines that come once reportmon reads count: reports that the
// device sent before it did waited for it, and come at once.
inline void expectTheRecordedRun(const std::string& out,
                                 const std::map<std::string, std::chrono::steady_clock::time_point>& arrived,
                                 const std::string& recordedOutputPath, double speed, double slackMs,
                                 double slackShare) {
    expectTheRecordedLines(out, recordedOutputPath);

    const struct {
        const char* from;
        const char* to;
        long recordedMicros;
        // After the replug reportmon's reconnect thread, which tries once a
        // second, opens the device up to a second late: faster than
        // recorded, this gap's first report comes before that.
        bool asRecordedOnly;
    } gaps[] = {
        {"Data read: 27 0 4f 6e 8d ", "Data read: a b c d e ", kMarkedReport - kEndOfFirstStream, false},
        {"Data read: a b c d e ", "Device not connected error...", kUnplugged - kMarkedReport, false},
        {"Data read: f e d c b ", "Data read: 1 2 3 4 5 ", kLastReport - kMarkedReportAgain, true},
    };
    for (const auto& gap : gaps) {
        if (gap.asRecordedOnly && speed != 1) {
            continue;
        }
        auto from = arrived.find(gap.from);
        auto to = arrived.find(gap.to);
        ASSERT_TRUE(from != arrived.end() && to != arrived.end()) << gap.from << " or " << gap.to;
        const double measured = std::chrono::duration<double, std::milli>(to->second - from->second).count();
        const double expected = gap.recordedMicros / 1000.0 / speed;
        EXPECT_NEAR(measured, expected, slackMs + expected * slackShare) << gap.from << " to " << gap.to;
    }
}

}  // namespace recorded

#endif
