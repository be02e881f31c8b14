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

// Each line of a run's standard output, with when it arrived, in order.
using Arrivals = std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>;

// The lines of `sim`'s standard output as they arrive, until the recording's
// last report line or the end of `sim`; false when neither came in time.
inline bool untilTheLastLine(ChildProcess& sim, std::chrono::milliseconds timeout, Arrivals& arrived) {
    size_t seen = 0;
    return sim.waitUntil(
        [&](const ChildOutput& output) {
            for (size_t end; (end = output.out.find('\n', seen)) != std::string::npos; seen = end + 1) {
                arrived.emplace_back(output.out.substr(seen, end - seen), std::chrono::steady_clock::now());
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
// them. Only gaps that reportmon saw as they came count: a report sent
// before reportmon had the device open again waited for it and came out with
// the others that waited, at once, however late reportmon was. A gap counts
// when reportmon had the device open (its "Kernel Driver Detached!") before
// its first line was due, as told by its second line: had that line waited,
// a late second line, which the slack is for, would show it late too.
inline void expectTheRecordedRun(const std::string& out, const Arrivals& arrived,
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
    using Millis = std::chrono::duration<double, std::milli>;
    for (const auto& gap : gaps) {
        if (gap.asRecordedOnly && speed != 1) {
            continue;
        }
        auto line = [&](const char* text) {
            return std::find_if(arrived.begin(), arrived.end(), [&](const auto& a) { return a.first == text; });
        };
        auto from = line(gap.from);
        auto to = line(gap.to);
        ASSERT_TRUE(from != arrived.end() && to != arrived.end() && from < to) << gap.from << " or " << gap.to;
        const double expected = gap.recordedMicros / 1000.0 / speed;
        const double slack = slackMs + expected * slackShare;
        auto opened = std::find_if(std::make_reverse_iterator(from), arrived.rend(),
                                   [](const auto& a) { return a.first == "Kernel Driver Detached!"; });
        ASSERT_TRUE(opened != arrived.rend()) << "no open before " << gap.from;
        const double openedBeforeDue = Millis(to->second - opened->second).count() - expected;
        if (openedBeforeDue <= 0) {
            std::printf("the gap from \"%s\" is not counted: reportmon opened the device %.0f ms before its "
                        "first line was due\n", gap.from, openedBeforeDue);
            continue;
        }
        const double measured = Millis(to->second - from->second).count();
        EXPECT_NEAR(measured, expected, slack) << gap.from << " to " << gap.to;
    }
}

}  // namespace recorded

#endif
