#include "reportmon_measures.h"

#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "child_process.h"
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

}  // namespace

std::vector<double> reconnectMillis(BenchDevice& device, unsigned trials, Progress& progress) {
    std::mt19937 random(12345);
    std::vector<double> millis;
    ChildProcess reportmon(reportmonCommand());
    for (unsigned trial = 0; trial < trials; ++trial) {
        progress.step(trialLabel("device back → first report", trial, trials));
        if (!device.waitForIdleReader(30s)) {
            break;
        }
        device.unplug();
        if (!reportmon.waitForStderr("Cannot open device\n", int(trial) + 1, 30s)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
        long delivered = device.reportsDelivered();
        device.plug();
        Clock::time_point back = Clock::now();
        device.sendReport(counterReport(trial));
        if (!device.waitForDelivered(delivered + 1, 30s)) {
            break;
        }
        millis.push_back(millisSince(back));
    }
    device.waitForIdleReader(30s);
    stopReader(device, reportmon, trials);
    return millis;
}

std::vector<double> shutdownMillis(BenchDevice& device, unsigned trials, bool& clean, Progress& progress) {
    std::mt19937 random(54321);
    std::vector<double> millis;
    clean = true;
    for (unsigned trial = 0; trial < trials; ++trial) {
        progress.step(trialLabel("SIGINT → exit", trial, trials));
        ChildProcess reportmon(reportmonCommand());
        if (!device.waitForIdleReader(30s)) {
            clean = false;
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
        millis.push_back(millisSince(interrupted));
        streaming = false;
        feeder.join();
        device.dropReports();
        clean = clean && status == 0;
    }
    return millis;
}

Footprint footprintOver(BenchDevice& device, unsigned reports, Progress& progress) {
    progress.step("reportmon alone, memory and descriptors");
    Footprint footprint;
    footprint.reports = reports;
    ChildProcess reportmon(reportmonCommand());
    bool streamed = false;
    if (device.waitForIdleReader(30s)) {
        footprint.residentKiBBefore = reportmon.residentKiB();
        footprint.descriptorsBefore = reportmon.openDescriptors();
        long delivered = device.reportsDelivered();
        device.serveReports(reports, counterReport);
        for (Clock::time_point deadline = Clock::now() + 900s;
             !(streamed = device.waitForDelivered(delivered + reports, 100ms)) && Clock::now() < deadline;) {
            progress.count(device.reportsDelivered() - delivered, reports);
        }
        device.waitForIdleReader(30s);
        footprint.residentKiBAfter = reportmon.residentKiB();
        footprint.descriptorsAfter = reportmon.openDescriptors();
    }
    footprint.complete = stopReader(device, reportmon, reports) == 0 && streamed &&
                         inOrderOnce(printedCounters(reportmon.stdoutText(), PrintedFormat::DataReadLines), reports);
    return footprint;
}
