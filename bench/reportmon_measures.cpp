/*
 * Drives reportmon against the virtual device to time its reconnects and shutdowns and to read its
 * memory, descriptors and CPU use. Each measure starts its own reportmon, brings it to a known
 * state by waiting for its read or for a message on standard error, then acts on the device and
 * takes the figure. Deliveries are judged against a total read from the device before the reports
 * are sent, so that reading has to come first. A wait that times out shows as missing values, an
 * incomplete footprint or -1.
 */
#include "reportmon_measures.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "child_process.h"
#include "output_text.h"
#include "proc.h"
#include "reader_runs.h"
#include "report_counter.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string trialLabel(const char* measure, unsigned trial, unsigned trials) {
    return std::string("reportmon alone, ") + measure + ", trial " + std::to_string(trial + 1) + "/" +
           std::to_string(trials);
}

// A stream at 1,000 reports a second, on a thread of its own while it lives.
class PacedStream {
public:
    explicit PacedStream(VirtualDevice& device) : device_(device), feeder_([this] { feed(); }) {}
    ~PacedStream() {
        // The feeder has to end before the reports are dropped, or it could send one more
        // afterwards.
        streaming_ = false;
        feeder_.join();
        device_.dropReports();
    }

private:
    void feed() {
        Clock::time_point start = Clock::now();
        for (unsigned i = 0; streaming_; ++i) {
            device_.sendReport(counterReport(i));
            // Deadlines count from the start, not from the last report, so one late wake-up does
            // not shift the rest: report 0 is followed by a sleep until 1 ms, report 1 by one
            // until 2 ms.
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
    }

    VirtualDevice& device_;
    std::atomic<bool> streaming_{true};
    // Declared last because members are initialised in this order and the thread reads the other
    // two as soon as it runs.
    std::thread feeder_;
};

// Says on standard error why a footprint's run was incomplete.
void noteIncomplete(const Footprint& footprint, const std::string& what, bool allServed, bool inOrder, int status,
                    ChildProcess& reportmon, Progress& progress) {
    if (footprint.complete) {
        return;
    }
    std::string why = allServed ? "" : " not every report or replug went through;";
    why += inOrder ? "" : " the reports printed were not 0 on in order;";
    why += status == 0 ? "" : " exit status " + std::to_string(status) + ";";
    // Drops the last semicolon. There is one to drop: the callers set `complete` from the same
    // three conditions, so when it is false at least one reason was added.
    why.pop_back();
    progress.note("reportmon alone, " + what + ": incomplete:" + why + "; it wrote:\n" + reportmon.stdoutText() +
                  reportmon.stderrText());
}

}  // namespace

std::vector<double> reconnectMillis(VirtualDevice& device, const TransportCounts& counts, unsigned trials, Progress& progress) {
    // A fixed seed, so the same sequence of waits comes back in each run of the benchmark.
    std::mt19937 random(12345);
    std::vector<double> millis;
    ChildProcess reportmon(reportmonCommand());
    for (unsigned trial = 0; trial < trials; ++trial) {
        progress.step(trialLabel("device back → first report", trial, trials));
        if (!waitForReader(device, counts, 30s)) {
            break;
        }
        device.unplug();
        // One process lives through the trials and its standard error accumulates, so the message
        // is awaited by its total count: once in trial 0, three times in trial 2.
        if (!reportmon.waitForStderr("Cannot open device\n", int(trial) + 1, 30s)) {
            break;
        }
        // 0 to 999 ms, so that the device returns at varying points of the reconnect period.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
        long delivered = reportsDelivered(device);
        device.plug(true);
        Clock::time_point back = Clock::now();
        // sendPushed() sends the report and returns how far the delivered total has to rise for
        // it, which is added to the total read before the device came back.
        if (!waitForDelivered(device, delivered + sendPushed(device, counts, counterReport(trial)), 30s)) {
            break;
        }
        millis.push_back(millisSince(back));
    }
    waitForReader(device, counts, 30s);
    // The trials used indexes 0 to trials - 1, so the reports that may be needed to end the last
    // read start at `trials`.
    stopReader(device, counts, reportmon, trials);
    return millis;
}

std::vector<double> shutdownMillis(VirtualDevice& device, const TransportCounts& counts, unsigned trials, bool atATerminal, bool& clean,
                                   Progress& progress) {
    std::mt19937 random(54321);
    std::vector<double> millis;
    clean = true;
    for (unsigned trial = 0; trial < trials; ++trial) {
        progress.step(trialLabel(atATerminal ? "Ctrl-C → exit" : "SIGINT → exit", trial, trials));
        ChildOptions options;
        options.ownTerminal = atATerminal;
        std::string error;
        std::unique_ptr<ChildProcess> reportmon = ChildProcess::start(reportmonCommand(), options, error);
        if (!reportmon || !waitForReader(device, counts, 30s)) {
            clean = false;
            break;
        }
        int status;
        {
            // The stream lives until the end of this block, past waitExit(), so reports keep
            // coming during the whole shutdown. Leaving the block joins the feeder and drops what
            // is left.
            PacedStream stream(device);
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
            Clock::time_point interrupted = Clock::now();
            if (atATerminal) {
                // Byte 3 is what Ctrl-C sends; it is the terminal that turns it into SIGINT, so
                // this path needs the child on its own terminal.
                reportmon->type("\x03");
            } else {
                reportmon->signal(SIGINT);
            }
            // Woken by the exit itself and the end of output that comes with
            // it, so the time is the time to exit.
            status = reportmon->waitExit(30s);
            // Recorded whatever the exit status, so a full list of times does not mean clean
            // exits; `clean` tells that apart.
            millis.push_back(millisSince(interrupted));
        }
        if (status != 0) {
            progress.note("reportmon alone, " + std::string(atATerminal ? "Ctrl-C" : "SIGINT") +
                          " during a stream: exit status " + std::to_string(status) + " " + reportmon->stderrText());
        }
        clean = clean && status == 0;
    }
    // The last trial's stream is not the next measure's.
    startAfresh(device, counts);
    return millis;
}

Footprint footprintOver(VirtualDevice& device, const TransportCounts& counts, unsigned reports, Progress& progress) {
    progress.step("reportmon alone, memory and descriptors");
    Footprint footprint;
    footprint.reports = reports;
    ChildProcess reportmon(reportmonCommand());
    bool streamed = false;
    if (waitForReader(device, counts, 30s)) {
        footprint.residentKiBBefore = reportmon.residentKiB();
        footprint.descriptorsBefore = reportmon.openDescriptors();
        long delivered = reportsDelivered(device);
        // The host has read `reports` once the device has handed on this many.
        const unsigned sent = reportsHandedOnFor(counts, reports);
        device.serveReports(sent, counterReport);
        // Waits in slices of 100 ms so that progress can be shown in between, and gives up after
        // 900 s with `streamed` still false.
        for (Clock::time_point deadline = Clock::now() + 900s;
             !(streamed = waitForDelivered(device, delivered + sent, 100ms)) && Clock::now() < deadline;) {
            progress.count(reportsDelivered(device) - delivered, reports);
        }
        // The second reading is taken as the first was, with reportmon waiting in a read, so that
        // the two compare.
        waitForReader(device, counts, 30s);
        footprint.residentKiBAfter = reportmon.residentKiB();
        footprint.descriptorsAfter = reportmon.openDescriptors();
    }
    // Numbering goes on after the last report served, so any extra report printed during the stop
    // still fits the sequence inOrderOnce() checks.
    const int status = stopReader(device, counts, reportmon, reportsHandedOnFor(counts, reports));
    const bool inOrder = inOrderOnce(printedCounters(reportmon.stdoutText(), PrintedFormat::DataReadLines), reports);
    footprint.complete = status == 0 && streamed && inOrder;
    noteIncomplete(footprint, "memory and descriptors", streamed, inOrder, status, reportmon, progress);
    return footprint;
}

Footprint footprintOverReplugs(VirtualDevice& device, const TransportCounts& counts, unsigned replugs, Progress& progress) {
    Footprint footprint;
    footprint.replugs = replugs;
    ChildProcess reportmon(reportmonCommand());
    const std::string cannotOpen = "Cannot open device\n";
    unsigned replugged = 0;
    // A report first, so that the first reading is of a reportmon that has
    // read as it does after each replug.
    long delivered = reportsDelivered(device);
    // `delivered` is a running total: each report sent raises it by what sendPushed() returns,
    // here and after each replug.
    if (waitForDelivered(device, delivered += sendPushed(device, counts, counterReport(0)), 30s) &&
        waitForReader(device, counts, 30s)) {
        footprint.residentKiBBefore = reportmon.residentKiB();
        footprint.descriptorsBefore = reportmon.openDescriptors();
        for (; replugged < replugs; ++replugged) {
            progress.step("reportmon alone, memory and descriptors over replugs, " + std::to_string(replugged + 1) +
                          "/" + std::to_string(replugs));
            // Counted afresh before each unplug, so that the wait below is for a new message
            // however many earlier ones there were.
            int failedOpens = countOccurrences(reportmon.stderrText(), cannotOpen);
            device.unplug();
            if (!reportmon.waitForStderr(cannotOpen, failedOpens + 1, 30s)) {
                break;
            }
            device.plug(true);
            // Read before the next unplug, which loses what the device's
            // side still holds.
            if (!waitForDelivered(device, delivered += sendPushed(device, counts, counterReport(replugged + 1)), 30s) ||
                !waitForReader(device, counts, 30s)) {
                break;
            }
        }
        footprint.residentKiBAfter = reportmon.residentKiB();
        footprint.descriptorsAfter = reportmon.openDescriptors();
    }
    const int status = stopReader(device, counts, reportmon, replugs + 1);
    // Report 0 came before the first unplug and report k after replug k, so 3 replugs make 4
    // reports, 0 to 3.
    const bool inOrder = inOrderOnce(printedCounters(reportmon.stdoutText(), PrintedFormat::DataReadLines), replugs + 1);
    footprint.complete = status == 0 && replugged == replugs && inOrder;
    noteIncomplete(footprint, "memory and descriptors over replugs", replugged == replugs, inOrder, status, reportmon, progress);
    return footprint;
}

double awayCpuPercent(VirtualDevice& device, const TransportCounts& counts, std::chrono::seconds window, bool afterUnplug, Progress& progress) {
    progress.step(std::string("reportmon alone, CPU while the device is away, ") +
                  (afterUnplug ? "after an unplug" : "after a failed first open"));
    double percent = -1;
    std::unique_ptr<ChildProcess> reportmon;
    bool away;
    if (afterUnplug) {
        reportmon = std::make_unique<ChildProcess>(reportmonCommand());
        away = waitForReader(device, counts, 30s);
        device.unplug();
        away = away && reportmon->waitForStderr("Cannot open device\n", 1, 30s);
    } else {
        // Unplugged before the start, so that the very first open fails and reportmon prints its
        // other message.
        device.unplug();
        reportmon = std::make_unique<ChildProcess>(reportmonCommand());
        away = reportmon->waitForStderr("Unable to open device initially.\n", 1, 30s);
    }
    if (away) {
        const double share = cpuShareOver(reportmon->pid(), window);
        // A share of 0.012 becomes 1.2 percent; a negative share means no reading and stays
        // exactly -1.
        percent = share < 0 ? -1 : 100 * share;
    }
    // Signalled directly and not through stopReader(), which serves reports: the device is still
    // unplugged here.
    reportmon->signal(SIGINT);
    if (reportmon->waitExit(30s) != 0) {
        // A figure already taken is discarded when reportmon does not exit with 0.
        percent = -1;
    }
    // Reached on every path, as there is no early return above, so the next measure finds the
    // device plugged in.
    device.plug(true);
    return percent;
}
