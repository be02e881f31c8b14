#include "side_by_side.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "child_process.h"
#include "device_ids.h"
#include "proc.h"
#include "reader_runs.h"
#include "report_counter.h"
#include "transports.h"
#include "device.h"
#include "side_by_side_control.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The floor's device: any ids but reportmon's, which the floor loop is given.
constexpr uint16_t kFloorProductId = 0x0f00;


// Keeps `pid`'s threads, or this thread and those it starts from now on
// (pid 0), on `cpu`.
void pinTo(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pid == 0) {
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                sched_setaffinity(std::atoi(entry->d_name), sizeof set, &set);
            }
        }
        closedir(dir);
    }
}

// The devices' server and the kernel's USB/IP threads on one CPU, each
// reader on one of its own, where they take turns: each report goes to one
// reader, and half a period later to the other. Sharing a CPU, a reader is
// billed for the other's interrupts and wake-ups (billed to whoever runs)
// and shares its cache and TLB; running at once, each on its own, the
// busier one is billed more for the emulation's pauses of every CPU. The
// two swap CPUs every fourth round.
constexpr int kServerCpu = 0;
constexpr int kFirstReaderCpu = 1;

// The kernel's threads that carry each vhci port's traffic to and from the
// server, started at each plug: with the server.
void pinUsbipThreadsTo(int cpu) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && (name == "vhci_rx" || name == "vhci_tx")) {
            pinTo(std::atoi(entry->d_name), cpu);
        }
    }
    closedir(proc);
}

// What the control needs at least to hold its tolerance: a short run (CI's
// --quick) gives it rounds of its own after the others'.
constexpr unsigned kControlRounds = 4;
constexpr unsigned kControlReports = 1000;

// The CPU time of one step of the control's loop, in nanoseconds, on `cpu`:
// the median of 9 timings of at least 20 ms by this thread's CPU clock.
double nanosPerIteration(int cpu) {
    pinTo(0, cpu);
    unsigned long n = 1UL << 16;
    long long spent = 0;
    while ((spent = -threadCpuNanos(), spendCpu(n), spent += threadCpuNanos()) < 20000000 && n < (1UL << 40)) {
        n *= 2;
    }
    std::vector<double> timings;
    for (int i = 0; i < 9; ++i) {
        long long before = threadCpuNanos();
        spendCpu(n);
        timings.push_back(double(threadCpuNanos() - before) / double(n));
    }
    std::sort(timings.begin(), timings.end());
    return timings[timings.size() / 2];
}

// A reader on its device while it runs.
struct Side {
    VirtualDevice& device;
    const TransportCounts& counts;
    const Reader& reader;
    ChildProcess child;
    long delivered = 0;
    long long cpuBefore = -1;

    Side(VirtualDevice& d, const TransportCounts& c, const Reader& r, std::vector<std::string> argv)
        : device(d), counts(c), reader(r), child(std::move(argv)) {}
};

// Stops the reader and says whether it read reports 0 to n - 1 in order and
// ended as it should; its CPU per report meanwhile into `cpuMicros`.
bool finish(Side& side, unsigned n, long long cpuAfter, double& cpuMicros, Progress& progress) {
    int status = stopReader(side.device, side.counts, side.child, n);
    const bool stopped = stoppedAsItShould(side.reader, status);
    bool inOrder = inOrderOnce(printedCounters(side.child.stdoutText(), side.reader.format), n);
    cpuMicros = side.cpuBefore < 0 || cpuAfter < 0 ? -1 : double(cpuAfter - side.cpuBefore) / 1e3 / n;
    bool complete = stopped && inOrder && cpuMicros > 0;
    if (!complete) {
        progress.note(side.reader.name + ", side by side: incomplete round: exit status " + std::to_string(status) +
                      (inOrder ? "" : ", reports missing or out of order") + " " + side.child.stderrText());
    }
    return complete;
}

// One round of one reader against the floor, in turns: both wait for their
// first report, then at every tick of one clock report i goes to the one,
// and half a tick later to the other; each one's CPU is read after its turn,
// so that every report has its cost on both sides. A report that went out
// late to the second (within a third of a period of the first: the two
// then ran at once) is flagged. Which goes first alternates every other
// round.
bool runPair(Side& reader, Side& floor, unsigned n, int readerCpu, int floorCpu, bool readerFirst,
             double& readerMicros, double& floorMicros, size_t& leftOut, Progress& progress) {
    for (Side* side : {&reader, &floor}) {
        if (!waitForReader(side->device, side->counts, 120s)) {
            progress.note(side->reader.name + " never read: " + side->child.stderrText());
            return false;
        }
    }
    if (readerCpu >= 0) {
        pinTo(reader.child.pid(), readerCpu);
        pinTo(floor.child.pid(), floorCpu);
    }
    for (Side* side : {&reader, &floor}) {
        side->delivered = reportsDelivered(side->device);
        side->cpuBefore = cpuNanosOf(side->child.pid());
    }
    Side& first = readerFirst ? reader : floor;
    Side& second = readerFirst ? floor : reader;
    std::vector<ReportPair> pairs(n);
    long long firstCpu = first.cpuBefore, secondCpu = second.cpuBefore;
    // The cost of the turn just taken, µs.
    auto costSince = [](Side& side, long long& last) {
        long long now = cpuNanosOf(side.child.pid());
        double micros = now < 0 || last < 0 ? 0 : double(now - last) / 1e3;
        last = now;
        return micros;
    };
    constexpr auto kPeriod = std::chrono::microseconds(1000);
    Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < n; ++i) {
        VirtualDevice::Bytes report = counterReport(i);
        Clock::time_point firstSent = Clock::now();
        first.device.sendReport(report);
        if (i > 0) {
            (readerFirst ? pairs[i - 1].floor : pairs[i - 1].reader) = costSince(second, secondCpu);
        }
        std::this_thread::sleep_until(start + kPeriod * i + kPeriod / 2);
        (readerFirst ? pairs[i].reader : pairs[i].floor) = costSince(first, firstCpu);
        pairs[i].apart = Clock::now() - firstSent >= kPeriod / 3;
        second.device.sendReport(report);
        progress.count(i, n);
        std::this_thread::sleep_until(start + kPeriod * (i + 1));
    }
    bool all = true;
    for (Side* side : {&reader, &floor}) {
        all = waitForDelivered(side->device, side->delivered + n, 600s) && all;
    }
    progress.count(n, n);
    // Both are waiting again before either is read, so neither's count
    // holds the other's stop.
    long long after[2];
    Side* sides[2] = {&reader, &floor};
    for (int s = 0; s < 2; ++s) {
        waitForReader(sides[s]->device, sides[s]->counts, 60s);
    }
    for (int s = 0; s < 2; ++s) {
        after[s] = cpuNanosOf(sides[s]->child.pid());
    }
    if (n > 0) {
        (readerFirst ? pairs[n - 1].floor : pairs[n - 1].reader) = double(after[readerFirst ? 1 : 0] - secondCpu) / 1e3;
    }
    bool readerComplete = finish(reader, n, after[0], readerMicros, progress);
    bool floorComplete = finish(floor, n, after[1], floorMicros, progress);
    if (!all) {
        progress.note(reader.reader.name + ", side by side: not every report was read");
    }
    PairedRound round = pairedRound(pairs);
    readerMicros = round.readerMicros;
    floorMicros = round.floorMicros;
    leftOut = round.leftOut;
    if (readerMicros <= 0 || floorMicros <= 0) {
        progress.note(reader.reader.name + ", side by side: every report was left out as stalled");
    }
    return all && readerComplete && floorComplete && readerMicros > 0 && floorMicros > 0;
}

}  // namespace

std::vector<SideBySideResults> runSideBySide(TransportKind transport, const std::vector<Reader>& readers, unsigned reports,
                                             unsigned rounds, unsigned boots, SideBySideControl& control, Progress& progress) {
    const Reader* floor = nullptr;
    std::vector<SideBySideResults> results;
    for (const Reader& reader : readers) {
        if (reader.sideBySide) {
            results.push_back({reader, {}, {}, 0, {}});
        }
    }
    for (const Reader& reader : readers) {
        if (reader.floor) {
            floor = &reader;
        }
    }
    const unsigned controlRounds = std::max(rounds, kControlRounds);
    const unsigned controlReports = std::max(reports, kControlReports);
    const ControlSize size = controlSize(controlRounds * boots, controlReports);
    control.share = size.share;
    control.tolerance = size.below;
    control.toleranceAbove = size.above;
    if (floor == nullptr || results.empty()) {
        return results;
    }
    char floorIds[16], readerIds[16];
    std::snprintf(floorIds, sizeof floorIds, "%04x:%04x", kDeviceVendorId, kFloorProductId);
    std::snprintf(readerIds, sizeof readerIds, "%04x:%04x", kDeviceVendorId, kDeviceProductId);
    std::vector<std::string> floorCommand = floor->argv;
    floorCommand.push_back(floorIds);

    const bool pinning = sysconf(_SC_NPROCESSORS_ONLN) >= kSideBySideCpus;
    if (!pinning) {
        progress.note("side by side: the guest has fewer than " + std::to_string(kSideBySideCpus) +
                      " CPUs: nothing is pinned, and the control will tell whether that is fair");
    }
    const double nanosPerStep = nanosPerIteration(pinning ? kFirstReaderCpu : 0);
    if (pinning) {
        pinTo(0, kServerCpu);  // before the devices start their threads
    }
    auto readerDevice = std::make_unique<VirtualDevice>(transportFactory(transport), kDeviceVendorId, kDeviceProductId);
    auto floorDevice = std::make_unique<VirtualDevice>(transportFactory(transport), kDeviceVendorId, kFloorProductId);

    // Round 0 is the floor beside itself: the floor's CPU a report, which
    // sets the control's extra cost. Its ratio is no figure.
    SideBySideResults warmUp{*floor, {}, {}, 0, {}};
    warmUp.reader.argv.push_back(readerIds);
    for (unsigned round = 0; round <= controlRounds; ++round) {
        // vhci gives each the first free port: the order of the plugs swaps
        // the ports every round; who goes first swaps every other round, the
        // CPUs every fourth.
        bool floorFirst = round % 2 == 1;
        bool readerFirst = round / 2 % 2 == 0;
        bool swapped = round / 4 % 2 == 1;
        int readerCpu = !pinning ? -1 : kFirstReaderCpu + (swapped ? 1 : 0);
        int floorCpu = !pinning ? -1 : kFirstReaderCpu + (swapped ? 0 : 1);
        (floorFirst ? floorDevice : readerDevice)->plug(true);
        (floorFirst ? readerDevice : floorDevice)->plug(true);
        if (pinning) {
            pinUsbipThreadsTo(kServerCpu);
        }
        std::vector<SideBySideResults*> pairs;
        if (round == 0) {
            pairs.push_back(&warmUp);
        } else {
            for (SideBySideResults& r : results) {
                if (round <= rounds) {
                    pairs.push_back(&r);
                }
            }
            pairs.push_back(&control.rounds);
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
            SideBySideResults& r = *pairs[(i + round) % pairs.size()];
            progress.step((round == 0 ? std::string("the floor beside itself, for the control's cost")
                                      : "round " + std::to_string(round) + "/" + std::to_string(controlRounds) + ", " +
                                            r.reader.name + " beside the floor") +
                          (floorFirst ? ", ports swapped" : "") + (readerFirst ? "" : ", the floor first") +
                          (swapped ? ", CPUs swapped" : ""));
            Side reader(*readerDevice, transportOf(transport).counts, r.reader, r.reader.argv);
            Side floorSide(*floorDevice, transportOf(transport).counts, *floor, floorCommand);
            double readerMicros = -1, floorMicros = -1;
            size_t leftOut = 0;

            const unsigned n = &r == &control.rounds || round == 0 ? controlReports : reports;
            if (runPair(reader, floorSide, n, readerCpu, floorCpu, readerFirst, readerMicros, floorMicros, leftOut, progress)) {
                char line[200];
                std::snprintf(line, sizeof line, "%s: %.1f µs a report, the floor %.1f: %.3f× (%zu stalled reports left out)",
                              r.reader.name.c_str(), readerMicros, floorMicros, readerMicros / floorMicros, leftOut);
                progress.note(line);
                r.readerCpuMicros.push_back(readerMicros);
                r.floorCpuMicros.push_back(floorMicros);
                if (&r == &control.rounds) {
                    control.roundExtraMicros.push_back(statedMicrosPerReport(reader.child.stderrText()));
                    std::snprintf(line, sizeof line, "control: its loop %.2f µs a report in this round: %.3f× expected",
                                  control.roundExtraMicros.back(), 1 + control.roundExtraMicros.back() / floorMicros);
                    progress.note(line);
                }
            } else {
                ++r.incompleteRounds;
            }
        }
        readerDevice->unplug();
        floorDevice->unplug();
        if (round == 0) {
            if (warmUp.readerCpuMicros.empty() || nanosPerStep <= 0) {
                break;  // no control: the run fails
            }
            double floorMicros = (warmUp.readerCpuMicros[0] + warmUp.floorCpuMicros[0]) / 2;
            control.iterations = static_cast<unsigned long>(std::lround(control.share * floorMicros * 1e3 / nanosPerStep));
            control.extraMicros = double(control.iterations) * nanosPerStep / 1e3;
            control.rounds.reader = {"the floor plus a known cost (control)",
                                     {FLOOR_PLUS_COST_READER, readerIds, std::to_string(control.iterations)},
                                     PrintedFormat::DataReadLines, false, false, "control"};
            char line[200];
            std::snprintf(line, sizeof line, "control: %lu iterations a report, %.2f ns each: %.2f µs, +%.1f %% of the floor's %.1f",
                          control.iterations, nanosPerStep, control.extraMicros, 100 * control.extraMicros / floorMicros,
                          floorMicros);
            progress.note(line);
        }
    }
    return results;
}
