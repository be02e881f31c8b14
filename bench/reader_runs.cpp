#include "reader_runs.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "proc.h"
#include "report_counter.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits for `total` deliveries in short slices, to show the count meanwhile.
bool waitShowingCount(VirtualDevice& device, long start, long total, std::chrono::milliseconds timeout,
                      Progress& progress) {
    // The deadline is looked at only after a slice has run out, so a timeout can be overrun by
    // about one slice of 100 ms.
    Clock::time_point deadline = Clock::now() + timeout;
    while (!waitForDelivered(device, start + total, 100ms)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        progress.count(reportsDelivered(device) - start, total);
    }
    progress.count(total, total);
    return true;
}

// VmHWM: the highest resident memory of the program the process now runs.
// Not the exit's ru_maxrss, which also holds what the process had before
// its exec, a copy of usbbench's.
long peakResidentKiB(pid_t pid) {
    return statusKiBOf(pid, "VmHWM");
}

const char* paceName(Pace pace) {
    return pace == Pace::AsFastAsAsked ? "as fast as asked" : "paced at 1,000/s";
}

}  // namespace

int stopReader(VirtualDevice& device, const TransportCounts& counts, ChildProcess& child, unsigned nextIndex) {
    // The wait is short because a reader waiting on the emulated device polls
    // at full speed, and that polling would weigh on its CPU per report.
    child.signal(SIGINT);
    // waitExit() gives -1 while the reader still runs. At 5 ms a turn, the 1000 reports last for
    // about 5 s; after that the reader gets no more and has the long wait below to exit.
    for (unsigned index = nextIndex; child.waitExit(5ms) == -1 && index < nextIndex + 1000; ++index) {
        device.sendReport(counterReport(index));
    }
    int status = child.waitExit(60s);
    startAfresh(device, counts);
    return status;
}

Sample runReader(VirtualDevice& device, const TransportCounts& counts, const Reader& reader, unsigned n, Pace pace, unsigned idleSeconds,
                 Progress& progress) {
    ChildProcess child(reader.argv);
    Sample sample;
    if (!waitForReader(device, counts, 120s)) {
        progress.note(reader.name + " never read: " + child.stderrText());
        return sample;
    }
    if (idleSeconds > 0) {
        const double share = cpuShareOver(child.pid(), std::chrono::seconds(idleSeconds));
        sample.idleCpu = share < 0 ? -1 : 100 * share;
    }
    long delivered = reportsDelivered(device);
    long ioctls = ioctlsAnswered(device, counts);
    // The host has read n reports once the device has handed on this many.
    const unsigned sent = reportsHandedOnFor(counts, n);
    // From the first report to the last, without start-up and exit, which
    // differ between readers for reasons that do not grow with the reports.
    long long cpuBefore = cpuNanosOf(child.pid());
    Clock::time_point start = Clock::now();
    if (pace == Pace::ThousandPerSecond) {
        for (unsigned i = 0; i < sent; ++i) {
            device.sendReport(counterReport(i));
            progress.count(i, n);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
    } else {
        device.serveReports(sent, counterReport);
    }
    bool all = waitShowingCount(device, delivered, sent, 600s, progress);
    Clock::time_point end = Clock::now();
    waitForReader(device, counts, 60s);
    long long cpuAfter = cpuNanosOf(child.pid());
    sample.peakRssKiB = double(peakResidentKiB(child.pid()));
    long ioctlsAfter = ioctlsAnswered(device, counts);
    int status = stopReader(device, counts, child, sent);

    const bool stopped = stoppedAsItShould(reader, status);
    std::vector<unsigned> counters = printedCounters(child.stdoutText(), reader.format);
    bool inOrder = inOrderOnce(counters, n);
    sample.complete = all && stopped && inOrder;
    sample.rate = n / seconds(end - start);
    sample.cpuMicros = cpuBefore < 0 || cpuAfter < 0 ? cpuSeconds(child.usage()) * 1e6 / n
                                                     : double(cpuAfter - cpuBefore) / 1e3 / n;
    sample.ioctls = ioctls < 0 || ioctlsAfter < 0 ? -1 : double(ioctlsAfter - ioctls) / n;
    if (!sample.complete) {
        std::string why = all ? "" : " not all reports were read;";
        why += inOrder ? "" : " " + std::to_string(counters.size()) + " printed, not 0 to " + std::to_string(n - 1) +
                                  " in order;";
        why += stopped        ? ""
               : status == -1 ? " still running a minute after SIGINT;"
                              : " exit status " + std::to_string(status) + ";";
        why.pop_back();
        // What the reader said of it, such as the assertion that aborted it.
        std::string said = child.stderrText();
        while (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        if (!said.empty()) {
            why += "; it said: " + said.substr(said.rfind('\n') + 1);
        }
        progress.note(reader.name + ", " + paceName(pace) + ": incomplete run:" + why);
    }
    return sample;
}

std::vector<ReaderResults> runRounds(VirtualDevice& device, const TransportCounts& counts,
                                     const std::vector<Reader>& readers, unsigned reports,
                                     unsigned pacedReports, unsigned rounds, unsigned idleSeconds,
                                     Progress& progress) {
    std::vector<ReaderResults> results;
    for (const Reader& reader : readers) {
        results.push_back({reader, {}, {}, -1});
    }
    for (unsigned round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < readers.size(); ++i) {
            // With three readers, round 0 runs them as 0, 1, 2 and round 1 as 1, 2, 0. `results`
            // itself stays in the order of `readers`, so each reader's samples collect in one
            // place.
            ReaderResults& r = results[(i + round) % readers.size()];
            std::string label = "round " + std::to_string(round + 1) + "/" + std::to_string(rounds) + ", " + r.reader.name;
            progress.step(label + ", " + paceName(Pace::AsFastAsAsked));
            r.fast.push_back(runReader(device, counts, r.reader, reports, Pace::AsFastAsAsked, 0, progress));
            progress.step(label + (idleSeconds > 0 ? ", idle, then " : ", ") + paceName(Pace::ThousandPerSecond));
            r.paced.push_back(
                runReader(device, counts, r.reader, pacedReports, Pace::ThousandPerSecond, idleSeconds, progress));
        }
    }
    return results;
}
