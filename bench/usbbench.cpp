// usbbench: reportmon beside generic readers of the same emulated device.
//
// Every reader reads N reports of 64 bytes that carry a counter in bytes 0 to
// 3, served as fast as the reader asks and once paced at 1,000 a second. For
// each: whether all N arrived once and in order, reports a second, CPU time per
// report, user-space instructions per report outside the emulated ioctls
// (callgrind, as the difference of two runs of different N), and ioctls per
// report. Then, for reportmon alone: time from the device's return to the
// first report read, time from SIGINT to exit during a stream, and its memory
// and descriptors after many reports.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "device_ids.h"
#include "virtual_device.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
    unsigned reports = 5000;
    unsigned rounds = 3;
    unsigned paced = 1000;
    unsigned callgrind = 1000;  // and twice as many
    unsigned trials = 20;
    unsigned memory = 100000;
};

struct Reader {
    std::string name;
    std::vector<std::string> argv;
    bool dumpFormat;       // usbhid-dump's hex dump instead of "Data read:" lines
    bool diesBySigint;     // ends with the status of a SIGINT death (130) instead of 0
};

struct Sample {
    bool complete = false;
    double rate = 0;
    double cpuMicros = 0;
    double ioctls = 0;
};

VirtualDevice::Bytes counterReport(unsigned index) {
    VirtualDevice::Bytes report(64);
    for (unsigned i = 0; i < report.size(); ++i) {
        report[i] = i < 4 ? static_cast<uint8_t>(index >> (8 * i)) : static_cast<uint8_t>(index * 13 + i);
    }
    return report;
}

// The counters of the reports a reader printed, in the order it printed them.
std::vector<unsigned> printedCounters(const std::string& out, bool dumpFormat) {
    std::vector<unsigned> counters;
    std::istringstream lines(out);
    std::vector<unsigned> bytes;
    auto flush = [&] {
        if (bytes.size() >= 4) {
            counters.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
        }
        bytes.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (!dumpFormat) {
            if (line.rfind("Data read: ", 0) == 0) {
                std::istringstream fields(line.substr(11));
                unsigned value;
                while (bytes.size() < 4 && fields >> std::hex >> value) {
                    bytes.push_back(value);
                }
                flush();
            }
        } else if (line.find(":STREAM") != std::string::npos) {
            flush();
        } else if (!line.empty() && line[0] == ' ') {
            std::istringstream fields(line);
            unsigned value;
            while (fields >> std::hex >> value) {
                bytes.push_back(value);
            }
        }
    }
    flush();
    return counters;
}

bool inOrderOnce(const std::vector<unsigned>& counters, unsigned n) {
    // A reader stopped by SIGINT also prints the reports that ended its last reads.
    if (counters.size() < n) {
        return false;
    }
    for (unsigned i = 0; i < counters.size(); ++i) {
        if (counters[i] != i) {
            return false;
        }
    }
    return true;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Stops a reader: SIGINT, then, while it still waits in a read, one more
// report every few milliseconds (a report that arrives before the signal is
// handled is read as an ordinary one). The wait is short because a reader
// waiting on the emulated device polls at full speed.
int stop(VirtualDevice& device, ChildProcess& child, unsigned lastIndex) {
    child.signal(SIGINT);
    for (unsigned index = lastIndex; child.waitExit(5ms) == -1 && index < lastIndex + 1000; ++index) {
        device.sendReport(counterReport(index));
    }
    int status = child.waitExit(60s);
    device.dropReports();
    return status;
}

Sample runOnce(VirtualDevice& device, const Reader& reader, unsigned n, bool paced) {
    ChildProcess child(reader.argv);
    Sample sample;
    if (!device.waitForIdleReader(120s)) {
        std::fprintf(stderr, "usbbench: %s never read: %s\n", reader.name.c_str(), child.stderrText().c_str());
        return sample;
    }
    VirtualDevice::Counters before = device.counters();
    Clock::time_point start = Clock::now();
    if (paced) {
        for (unsigned i = 0; i < n; ++i) {
            device.sendReport(counterReport(i));
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
    } else {
        device.serveReports(n, counterReport);
    }
    bool all = device.waitFor(
        [&](const VirtualDevice::Counters& c) { return c.reportsDelivered >= before.reportsDelivered + int(n); }, 600s);
    Clock::time_point end = Clock::now();
    device.waitForIdleReader(60s);
    VirtualDevice::Counters after = device.counters();
    int status = stop(device, child, n);

    const rusage& usage = child.usage();
    double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const int expectedStatus = reader.diesBySigint ? 128 + SIGINT : 0;
    sample.complete = all && status == expectedStatus && inOrderOnce(printedCounters(child.stdoutText(), reader.dumpFormat), n);
    sample.rate = n / seconds(end - start);
    sample.cpuMicros = cpu * 1e6 / n;
    sample.ioctls = double(after.ioctls - before.ioctls) / n;
    if (!sample.complete) {
        std::fprintf(stderr, "usbbench: %s: incomplete run (status %d)\n", reader.name.c_str(), status);
    }
    return sample;
}

// Instructions of one callgrind run, less those inside the emulated ioctls.
double instructionsOutsideIoctl(const std::string& file) {
    std::string command = "callgrind_annotate --inclusive=yes --threshold=100 " + file + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    auto number = [](const std::string& line) {
        std::string digits;
        for (char c : line) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                digits += c;
            } else if (c != ',') {
                break;
            }
        }
        return digits.empty() ? 0.0 : std::stod(digits);
    };
    double total = -1;
    double ioctl = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        line = line.substr(first);
        if (line.find("PROGRAM TOTALS") != std::string::npos) {
            total = number(line);
        } else if (line.find(":ioctl ") != std::string::npos && line.find("libumockdev-preload") != std::string::npos) {
            ioctl = std::max(ioctl, number(line));
        }
    }
    pclose(pipe);
    return total < 0 ? -1 : total - ioctl;
}

// One run under callgrind in which the reader never waits: reports are served
// from before it starts until after SIGINT, as fast as it asks, so that no
// idle polling enters the count. Returns the reports it printed, or -1.
long callgrindRun(VirtualDevice& device, const Reader& reader, unsigned n, const std::string& file) {
    VirtualDevice::Counters before = device.counters();
    device.serveReports(100 * n, counterReport);
    std::vector<std::string> argv = {VALGRIND, "--tool=callgrind", "--fair-sched=yes", "--callgrind-out-file=" + file};
    argv.insert(argv.end(), reader.argv.begin(), reader.argv.end());
    ChildProcess child(argv);
    bool served = device.waitFor(
        [&](const VirtualDevice::Counters& c) { return c.reportsDelivered >= before.reportsDelivered + int(n); }, 600s);
    if (reader.diesBySigint) {
        // usbhid-dump cancels its transfer on SIGINT and aborts inside libusb
        // if that transfer has already completed; let it be waiting instead.
        device.dropReports();
        device.waitForIdleReader(60s);
    }
    child.signal(SIGINT);
    int status = child.waitExit(120s);
    device.dropReports();
    std::vector<unsigned> counters = printedCounters(child.stdoutText(), reader.dumpFormat);
    for (unsigned i = 0; i < counters.size(); ++i) {
        if (counters[i] != i) {
            return -1;
        }
    }
    bool ended = status == (reader.diesBySigint ? 128 + SIGINT : 0);
    return served && ended && counters.size() >= n ? long(counters.size()) : -1;
}

// User-space instructions per report outside the emulated ioctls: the
// difference of two runs of about n and 2n reports, so that start-up and
// shutdown cancel.
double instructionsPerReport(VirtualDevice& device, const Reader& reader, unsigned n) {
    double instructions[2];
    long reports[2];
    for (int run = 0; run < 2; ++run) {
        std::string file = "/tmp/usbbench.callgrind." + std::to_string(getpid()) + "." + std::to_string(run);
        reports[run] = callgrindRun(device, reader, n * (run + 1), file);
        instructions[run] = reports[run] > 0 ? instructionsOutsideIoctl(file) : -1;
        std::remove(file.c_str());
        if (instructions[run] < 0) {
            std::fprintf(stderr, "usbbench: %s: the callgrind run failed\n", reader.name.c_str());
            return -1;
        }
    }
    return (instructions[1] - instructions[0]) / double(reports[1] - reports[0]);
}

struct Stats {
    double median, low, high;
};

Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string figure(const Stats& s, const char* format) {
    char text[128];
    std::string f = std::string(format) + " (" + format + "–" + format + ")";
    std::snprintf(text, sizeof text, f.c_str(), s.median, s.low, s.high);
    return text;
}

std::string ratio(double value, double floor) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f×", value / floor);
    return floor > 0 && value >= 0 ? text : "–";
}

unsigned usableCores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : std::thread::hardware_concurrency();
}

std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown CPU";
}

std::string millis(const std::vector<double>& values) {
    Stats s = stats(values);
    char text[96];
    std::snprintf(text, sizeof text, "%.0f / %.0f / %.0f", s.low, s.median, s.high);
    return text;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](unsigned& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            return into > 0;
        };
        bool ok = true;
        if (arg == "--quick") {
            options = Options{300, 1, 200, 100, 3, 2000};
        } else if (arg == "--reports") {
            ok = value(options.reports);
        } else if (arg == "--rounds") {
            ok = value(options.rounds);
        } else if (arg == "--paced") {
            ok = value(options.paced);
        } else if (arg == "--callgrind") {
            ok = value(options.callgrind);
        } else if (arg == "--trials") {
            ok = value(options.trials);
        } else if (arg == "--memory") {
            ok = value(options.memory);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "usage: usbbench [--quick] [--reports N] [--rounds R] [--paced N] [--callgrind N] "
                         "[--trials T] [--memory N]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        return 2;
    }
    VirtualDevice::enterMockEnvironment(argc, argv);

    std::vector<Reader> readers = {
        {"reportmon", {REPORTMON_PATH}, false, false},
        {"libusb loop, printf", {PRINTF_READER}, false, false},
        {"libusb loop, std::cout as reportmon (floor)", {STREAM_READER}, false, false},
    };
    if (std::strlen(USBHID_DUMP) > 0) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", kDeviceVendorId, kDeviceProductId);
        readers.push_back({"usbhid-dump", {USBHID_DUMP, "-m", ids, "-i", "0", "-es", "-t", "0"}, true, true});
    }
    if (std::strlen(HIDAPI_READER) > 0) {
        readers.push_back({"hidapi hid_read loop", {HIDAPI_READER}, false, false});
    }
    const size_t floor = 2;

    VirtualDevice device;
    device.plug(true);
    bool allComplete = true;

    std::printf("# usbbench\n\n%s, %u cores; %u reports a run as fast as asked, %u paced at 1,000/s, "
                "%u rounds; callgrind over %u and %u reports.\n\n",
                cpuModel().c_str(), usableCores(), options.reports, options.paced,
                options.rounds, options.callgrind, 2 * options.callgrind);
    std::fflush(stdout);

    std::map<size_t, std::vector<Sample>> fast, paced;
    // Each round starts with another reader, so that no reader always runs
    // right after the same neighbour.
    for (unsigned round = 0; round < options.rounds; ++round) {
        for (size_t i = 0; i < readers.size(); ++i) {
            size_t r = (i + round) % readers.size();
            fast[r].push_back(runOnce(device, readers[r], options.reports, false));
            paced[r].push_back(runOnce(device, readers[r], options.paced, true));
        }
    }
    std::vector<double> instructions(readers.size(), -1);
    if (std::strlen(VALGRIND) > 0) {
        for (size_t r = 0; r < readers.size(); ++r) {
            instructions[r] = instructionsPerReport(device, readers[r], options.callgrind);
        }
    }

    auto column = [](const std::vector<Sample>& samples, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : samples) {
            values.push_back(s.*field);
        }
        return stats(values);
    };
    auto complete = [&](const std::vector<Sample>& samples) {
        bool all = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.complete; });
        allComplete = allComplete && all;
        return all ? "yes" : "NO";
    };
    double floorRate = column(fast[floor], &Sample::rate).median;
    double floorCpu = column(fast[floor], &Sample::cpuMicros).median;
    double floorPacedCpu = column(paced[floor], &Sample::cpuMicros).median;

    std::printf("| reader | all in order | reports/s | × floor | CPU µs/report | × floor | instr./report | × floor | "
                "ioctls/report |\n|---|---|---|---|---|---|---|---|---|\n");
    for (size_t r = 0; r < readers.size(); ++r) {
        Stats rate = column(fast[r], &Sample::rate);
        Stats cpu = column(fast[r], &Sample::cpuMicros);
        char instr[32] = "–";
        if (instructions[r] >= 0) {
            std::snprintf(instr, sizeof instr, "%.0f", instructions[r]);
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %.1f |\n", readers[r].name.c_str(), complete(fast[r]),
                    figure(rate, "%.0f").c_str(), ratio(rate.median, floorRate).c_str(), figure(cpu, "%.0f").c_str(),
                    ratio(cpu.median, floorCpu).c_str(), instr, ratio(instructions[r], instructions[floor]).c_str(),
                    column(fast[r], &Sample::ioctls).median);
    }
    std::printf("\nPaced at 1,000 reports a second:\n\n| reader | all in order | CPU µs/report | × floor |\n"
                "|---|---|---|---|\n");
    for (size_t r = 0; r < readers.size(); ++r) {
        Stats cpu = column(paced[r], &Sample::cpuMicros);
        std::printf("| %s | %s | %s | %s |\n", readers[r].name.c_str(), complete(paced[r]), figure(cpu, "%.0f").c_str(),
                    ratio(cpu.median, floorPacedCpu).c_str());
    }
    std::fflush(stdout);

    // reportmon alone.
    std::mt19937 random(12345);
    std::vector<double> reconnect;
    {
        ChildProcess reportmon({REPORTMON_PATH});
        for (unsigned trial = 0; trial < options.trials; ++trial) {
            if (!device.waitForIdleReader(30s)) {
                break;
            }
            device.unplug();
            if (!reportmon.waitForStderr("Cannot open device\n", int(trial) + 1, 30s)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
            int delivered = device.counters().reportsDelivered;
            device.plug(true);
            Clock::time_point back = Clock::now();
            device.sendReport(counterReport(trial));
            if (!device.waitFor([&](const VirtualDevice::Counters& c) { return c.reportsDelivered > delivered; }, 30s)) {
                break;
            }
            reconnect.push_back(seconds(Clock::now() - back) * 1000);
        }
        device.waitForIdleReader(30s);
        stop(device, reportmon, options.trials);
    }
    allComplete = allComplete && reconnect.size() == options.trials;

    std::vector<double> shutdown;
    for (unsigned trial = 0; trial < options.trials; ++trial) {
        ChildProcess reportmon({REPORTMON_PATH});
        if (!device.waitForIdleReader(30s)) {
            break;
        }
        std::atomic<bool> streaming{true};
        std::thread feeder([&] {
            Clock::time_point start = Clock::now();
            for (unsigned i = 0; streaming; ++i) {
                device.sendReport(counterReport(i));
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
        Clock::time_point interrupted = Clock::now();
        reportmon.signal(SIGINT);
        int status = reportmon.waitExit(30s);
        shutdown.push_back(seconds(Clock::now() - interrupted) * 1000);
        streaming = false;
        feeder.join();
        device.dropReports();
        allComplete = allComplete && status == 0;
    }

    long rssBefore = -1, rssAfter = -1;
    int fdsBefore = -1, fdsAfter = -1;
    {
        ChildProcess reportmon({REPORTMON_PATH});
        if (device.waitForIdleReader(30s)) {
            rssBefore = reportmon.residentKiB();
            fdsBefore = reportmon.openDescriptors();
            int delivered = device.counters().reportsDelivered;
            device.serveReports(options.memory, counterReport);
            device.waitFor(
                [&](const VirtualDevice::Counters& c) { return c.reportsDelivered >= delivered + int(options.memory); },
                900s);
            device.waitForIdleReader(30s);
            rssAfter = reportmon.residentKiB();
            fdsAfter = reportmon.openDescriptors();
        }
        allComplete = allComplete && stop(device, reportmon, options.memory) == 0 &&
                      inOrderOnce(printedCounters(reportmon.stdoutText(), false), options.memory);
    }

    std::printf("\nreportmon alone:\n\n| measure | figure |\n|---|---|\n");
    std::printf("| device back → first report read, ms (min / median / max of %zu) | %s |\n", reconnect.size(),
                reconnect.empty() ? "–" : millis(reconnect).c_str());
    std::printf("| SIGINT during a 1,000/s stream → exit, ms (min / median / max of %zu) | %s |\n", shutdown.size(),
                shutdown.empty() ? "–" : millis(shutdown).c_str());
    std::printf("| resident memory before / after %u reports, KiB | %ld / %ld |\n", options.memory, rssBefore, rssAfter);
    std::printf("| open descriptors before / after %u reports | %d / %d |\n", options.memory, fdsBefore, fdsAfter);
    std::printf("\n%s\n", allComplete ? "every run complete" : "INCOMPLETE RUNS: see above");
    return allComplete ? 0 : 1;
}
