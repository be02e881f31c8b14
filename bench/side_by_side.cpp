#include "side_by_side.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "child_process.h"
#include "device_ids.h"
#include "proc.h"
#include "reader_runs.h"
#include "report_counter.h"
#include "transports.h"
#include "device.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The floor's device: any ids but reportmon's, which the floor loop is given.
constexpr uint16_t kFloorProductId = 0x0f00;

const char* const kMeasuredAgainstTheFloor[] = {"reportmon", "usbhid-dump", "hidapi"};

std::unique_ptr<VirtualDevice> deviceThroughTheKernel(uint16_t vendorId, uint16_t productId) {
    return std::make_unique<VirtualDevice>(transportFactory(TransportKind::Kernel), vendorId, productId);
}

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

// The guest's CPU the readers share, when it has a second one for us.
constexpr int kReadersCpu = 1;
constexpr int kServerCpu = 0;

// A reader on its device while it runs.
struct Side {
    VirtualDevice& device;
    const Reader& reader;
    ChildProcess child;
    long delivered = 0;
    long long cpuBefore = -1;

    Side(VirtualDevice& d, const Reader& r, std::vector<std::string> argv) : device(d), reader(r), child(std::move(argv)) {}
};

// Stops the reader and says whether it read reports 0 to n - 1 in order and
// ended as it should; its CPU per report meanwhile into `cpuMicros`.
bool finish(Side& side, unsigned n, long long cpuAfter, double& cpuMicros, Progress& progress) {
    int status = stopReader(side.device, side.child, n);
    // usbhid-dump dies of SIGINT, or of libusb's assertion when the signal
    // finds its transfer completed: either way after the last report, which
    // is all this measurement needs of its stop.
    const bool stopped = side.reader.diesBySigint ? status == 128 + SIGINT || status == 128 + SIGABRT : status == 0;
    bool inOrder = inOrderOnce(printedCounters(side.child.stdoutText(), side.reader.format), n);
    cpuMicros = side.cpuBefore < 0 || cpuAfter < 0 ? -1 : double(cpuAfter - side.cpuBefore) / 1e3 / n;
    bool complete = stopped && inOrder && cpuMicros > 0;
    if (!complete) {
        progress.note(side.reader.name + ", side by side: incomplete round: exit status " + std::to_string(status) +
                      (inOrder ? "" : ", reports missing or out of order") + " " + side.child.stderrText());
    }
    return complete;
}

// One round of one reader against the floor: both wait for their first
// report, then every tick of one clock queues report i on both devices. The
// device that gets it first alternates from tick to tick: the one woken
// second was seen to pay several percent more.
bool runPair(Side& reader, Side& floor, unsigned n, bool pinning, double& readerMicros, double& floorMicros,
             Progress& progress) {
    for (Side* side : {&reader, &floor}) {
        if (!side->device.waitForIdleReader(120s)) {
            progress.note(side->reader.name + " never read: " + side->child.stderrText());
            return false;
        }
    }
    // Both readers on one CPU, the device's server on the other: a stall of
    // that CPU's host thread under a loaded machine then lands on both
    // readers alike, where on a CPU each it would land on one.
    if (pinning) {
        pinTo(reader.child.pid(), kReadersCpu);
        pinTo(floor.child.pid(), kReadersCpu);
    }
    for (Side* side : {&reader, &floor}) {
        side->delivered = reportsDelivered(side->device);
        side->cpuBefore = cpuNanosOf(side->child.pid());
    }
    Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < n; ++i) {
        VirtualDevice::Bytes report = counterReport(i);
        (i % 2 == 0 ? reader : floor).device.sendReport(report);
        (i % 2 == 0 ? floor : reader).device.sendReport(report);
        progress.count(i, n);
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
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
        sides[s]->device.waitForIdleReader(60s);
    }
    for (int s = 0; s < 2; ++s) {
        after[s] = cpuNanosOf(sides[s]->child.pid());
    }
    bool readerComplete = finish(reader, n, after[0], readerMicros, progress);
    bool floorComplete = finish(floor, n, after[1], floorMicros, progress);
    if (!all) {
        progress.note(reader.reader.name + ", side by side: not every report was read");
    }
    return all && readerComplete && floorComplete;
}

}  // namespace

std::vector<SideBySideResults> runSideBySide(const std::vector<Reader>& readers, unsigned reports, unsigned rounds,
                                             Progress& progress) {
    const Reader* floor = nullptr;
    std::vector<SideBySideResults> results;
    for (const char* id : kMeasuredAgainstTheFloor) {
        for (const Reader& reader : readers) {
            if (reader.id == id) {
                results.push_back({reader, {}, {}, 0});
            }
        }
    }
    for (const Reader& reader : readers) {
        if (reader.floor) {
            floor = &reader;
        }
    }
    if (floor == nullptr || results.empty()) {
        return results;
    }
    char floorIds[16];
    std::snprintf(floorIds, sizeof floorIds, "%04x:%04x", kDeviceVendorId, kFloorProductId);
    std::vector<std::string> floorCommand = floor->argv;
    floorCommand.push_back(floorIds);

    const bool pinning = sysconf(_SC_NPROCESSORS_ONLN) > kReadersCpu;
    if (pinning) {
        pinTo(0, kServerCpu);  // before the devices start their threads
    }
    std::unique_ptr<VirtualDevice> readerDevice = deviceThroughTheKernel(kDeviceVendorId, kDeviceProductId);
    std::unique_ptr<VirtualDevice> floorDevice = deviceThroughTheKernel(kDeviceVendorId, kFloorProductId);
    for (unsigned round = 0; round < rounds; ++round) {
        // vhci gives each the first free port: the order of the plugs swaps
        // the ports.
        bool floorFirst = round % 2 == 1;
        (floorFirst ? floorDevice : readerDevice)->plug(true);
        (floorFirst ? readerDevice : floorDevice)->plug(true);
        for (size_t i = 0; i < results.size(); ++i) {
            SideBySideResults& r = results[(i + round) % results.size()];
            progress.step("round " + std::to_string(round + 1) + "/" + std::to_string(rounds) + ", " + r.reader.name +
                          " beside the floor" + (floorFirst ? ", ports swapped" : ""));
            Side reader(*readerDevice, r.reader, r.reader.argv);
            Side floorSide(*floorDevice, *floor, floorCommand);
            double readerMicros = -1, floorMicros = -1;
            if (runPair(reader, floorSide, reports, pinning, readerMicros, floorMicros, progress)) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: %.0f µs a report, the floor %.0f: %.3f×", r.reader.name.c_str(),
                              readerMicros, floorMicros, readerMicros / floorMicros);
                progress.note(line);
                r.readerCpuMicros.push_back(readerMicros);
                r.floorCpuMicros.push_back(floorMicros);
            } else {
                ++r.incompleteRounds;
            }
        }
        readerDevice->unplug();
        floorDevice->unplug();
    }
    return results;
}
