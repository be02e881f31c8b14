#include "callgrind.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "report_counter.h"

using namespace std::chrono_literals;

namespace {

// A transport that answers the reader's usbfs ioctls in the reader's own
// process (the emulator) does it in umockdev's preloaded library, whose
// ioctl() is the device's work, not the reader's.
const char kInReaderIoctlObject[] = "libumockdev-preload";

// The number a callgrind_annotate line starts with, commas between its digits.
double leadingNumber(const std::string& line) {
    std::string digits;
    for (char c : line) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ',') {
            break;
        }
    }
    return digits.empty() ? 0.0 : std::stod(digits);
}

std::string annotate(const std::string& file) {
    ChildOptions options;
    options.searchPath = true;
    return ChildProcess::run({"callgrind_annotate", "--inclusive=yes", "--threshold=100", file}, options, 600s).out;
}

// One run under callgrind in which the reader never waits: reports are served
// from before it starts until after SIGINT, as fast as it asks, so that no
// idle polling enters the count. Returns the reports it printed, or -1 with
// the reason in `why`.
long profiledRun(VirtualDevice& device, const TransportCounts& counts, const Reader& reader, unsigned n, const std::string& file, std::string& why) {
    long delivered = reportsDelivered(device);
    device.serveReports(100 * n, counterReport);
    std::vector<std::string> argv = {VALGRIND, "--tool=callgrind", "--fair-sched=yes", "--callgrind-out-file=" + file};
    argv.insert(argv.end(), reader.argv.begin(), reader.argv.end());
    ChildProcess child(argv);
    // The host has read n reports once the device has delivered this many.
    bool served = waitForDelivered(device, delivered + reportsHandedOnFor(counts, n), 600s);
    if (reader.diesBySigint) {
        // usbhid-dump cancels its transfer on SIGINT and aborts inside libusb
        // if that transfer has already completed; let it be waiting instead.
        device.dropReports();
        waitForReader(device, counts, 60s);
    }
    child.signal(SIGINT);
    int status = child.waitExit(120s);
    startAfresh(device, counts);
    std::vector<unsigned> counters = printedCounters(child.stdoutText(), reader.format);
    bool ended = status == (reader.diesBySigint ? 128 + SIGINT : 0);
    if (served && ended && inOrderOnce(counters, n)) {
        return long(counters.size());
    }
    why = !served ? "not all reports were read"
          : !ended ? (status == -1 ? "still running after SIGINT" : "exit status " + std::to_string(status))
                   : std::to_string(counters.size()) + " printed, not 0 to " + std::to_string(n - 1) + " in order";
    return -1;
}

}  // namespace

bool callgrindAvailable() {
    return std::strlen(VALGRIND) > 0;
}

double instructionsOutside(const std::string& annotateOutput, const std::string& excludedObject) {
    double total = -1;
    double excluded = 0;
    std::istringstream lines(annotateOutput);
    for (std::string line; std::getline(lines, line);) {
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        line = line.substr(first);
        if (line.find("PROGRAM TOTALS") != std::string::npos) {
            total = leadingNumber(line);
        } else if (!excludedObject.empty() && line.find(":ioctl ") != std::string::npos &&
                   line.find(excludedObject) != std::string::npos) {
            excluded = std::max(excluded, leadingNumber(line));
        }
    }
    return total < 0 ? -1 : total - excluded;
}

// callgrind's output files, in a folder of this measurement's own under
// $TMPDIR, removed with it.
class OutputFolder {
public:
    OutputFolder() : path_(makeTempFolder("usbbench-callgrind.")) {}
    ~OutputFolder() {
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

double instructionsPerReport(VirtualDevice& device, const TransportCounts& counts, const Reader& reader, unsigned n, Progress& progress) {
    OutputFolder folder;
    if (folder.path().empty()) {
        progress.note(reader.name + ": no folder for callgrind's output: " + std::strerror(errno));
        return -1;
    }
    double instructions[2];
    long reports[2];
    for (int run = 0; run < 2; ++run) {
        progress.step("callgrind, " + reader.name + ", run " + std::to_string(run + 1) + "/2");
        std::string file = folder.path() + "/callgrind.out." + std::to_string(run);
        std::string why = "callgrind_annotate found no total";
        reports[run] = profiledRun(device, counts, reader, n * (run + 1), file, why);
        instructions[run] = reports[run] > 0 ? instructionsOutside(annotate(file), counts.ioctls ? kInReaderIoctlObject : "") : -1;
        std::remove(file.c_str());
        if (instructions[run] < 0) {
            progress.note(reader.name + ": the callgrind run failed: " + why);
            return -1;
        }
    }
    return (instructions[1] - instructions[0]) / double(reports[1] - reports[0]);
}
