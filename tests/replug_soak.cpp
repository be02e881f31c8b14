// Replug soak: reportmon streams from the emulated device, which is pulled and
// comes back as soon as a reconnect attempt has found it missing, cycle after
// cycle. Every cycle must resume the stream; descriptors must not grow, and
// resident memory only within a small bound. Nothing may be left in the
// soak's own $TMPDIR once the device is gone (its umockdev testbed above all).
//
//   umockdev-wrapper build/tests/replug_soak [--cycles N]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/own_tmpdir.h"
#include "support/resident_memory.h"
#include "transports.h"
#include "umockdev_transport.h"
#include "virtual_device.h"

namespace {

constexpr long kRssBoundKiB = 256;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the soak of `cycles` cycles passed; it prints its figures.
bool soak(int cycles) {
    VirtualDevice device{transportFactory(TransportKind::Emulator)};
    device.plug();
    ChildOptions options;
    options.interruptRoute = transportOf(TransportKind::Emulator).interruptRoute;
    ChildProcess reportmon({REPORTMON_PATH}, options);
    auto delivered = [&] { return device.counters().reportsDelivered; };
    // One report, taken by the read that waits for it. Unless it is the last,
    // also waits for the next read, which comes once the line is written.
    auto sendOne = [&](bool last = false) {
        int before = delivered();
        if (!device.waitForIdleReader()) {
            return false;
        }
        device.sendReport({0x01, 0x02, 0x03, 0x04, 0x05});
        return device.waitFor([&](const VirtualDevice::Counters& c) { return c.reportsDelivered > before; }) &&
               (last || device.waitForIdleReader());
    };
    if (!sendOne()) {
        std::fprintf(stderr, "replug_soak: reportmon never read the first report\n");
        return false;
    }

    int resumed = 0;
    int fdsFirst = -1;
    int fdsLast = -1;
    long rssFirst = -1;
    long rssLast = -1;
    std::vector<double> cycleMs;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto start = std::chrono::steady_clock::now();
        device.unplug();
        // Each reconnect attempt writes its query line, then fails with this.
        if (!reportmon.waitForStderr("Cannot open device\n", cycle + 1)) {
            std::fprintf(stderr, "replug_soak: cycle %d: no reconnect attempt\n", cycle);
            break;
        }
        device.plug();
        if (!device.waitFor([&](const VirtualDevice::Counters& c) { return c.claims == cycle + 2; }) || !sendOne()) {
            std::fprintf(stderr, "replug_soak: cycle %d: the stream did not resume\n", cycle);
            break;
        }
        ++resumed;
        cycleMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        fdsLast = reportmon.openDescriptors();
        rssLast = reportmon.residentKiB();
        if (cycle == 0) {
            fdsFirst = fdsLast;
            rssFirst = rssLast;
        }
    }

    // SIGINT only clears a flag, which the loop looks at once the read under
    // way has returned. On a busy machine the handler may run only after that
    // read has returned and the next one has begun, so every read that waits
    // gets a report until reportmon ends.
    reportmon.interrupt();
    int readsAfterCtrlC = 0;
    int status = -1;
    const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((status = reportmon.waitExit(std::chrono::milliseconds(50))) == -1 &&
           std::chrono::steady_clock::now() < stopDeadline) {
        if (device.waitForIdleReader(std::chrono::milliseconds(0)) && sendOne(true)) {
            ++readsAfterCtrlC;
        }
    }
    bool stopped = readsAfterCtrlC > 0 && status == 0;
    std::string out = reportmon.stdoutText();  // whole once waitExit has the status
    const std::string exitLine = "[INFO] HIDDev event thread exit...\n";
    int lines = countOccurrences(out, "Data read: 1 2 3 4 5 \n");
    int losses = countOccurrences(out, "Device not connected error...\n");

    std::sort(cycleMs.begin(), cycleMs.end());
    std::printf("cycles      %d\n", cycles);
    std::printf("resumed     %d\n", resumed);
    std::printf("fds         first %d, last %d\n", fdsFirst, fdsLast);
    std::printf("rss KiB     first %ld, last %ld%s\n", rssFirst, rssLast,
                kResidentMemoryBounded ? "" : " (not bounded under a sanitizer)");
    if (!cycleMs.empty()) {
        std::printf("cycle ms    min %.0f, median %.0f, max %.0f\n", cycleMs.front(), cycleMs[cycleMs.size() / 2],
                    cycleMs.back());
    }
    std::printf("lines       %d of %d reports, %d losses reported\n", lines, delivered(), losses);
    std::printf("exit        status %d after %d reports past Ctrl-C%s\n", status, readsAfterCtrlC,
                status == -1 ? ", still running" : "");

    bool memoryKept = !kResidentMemoryBounded || rssLast - rssFirst <= kRssBoundKiB;
    bool ok = resumed == cycles && fdsFirst == fdsLast && memoryKept && stopped && lines == delivered() &&
              losses == cycles && endsWith(out, exitLine);
    if (!ok) {
        std::printf("--- reportmon's standard output\n%s--- its standard error\n%s---\n", out.c_str(),
                    reportmon.stderrText().c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: replug_soak [--cycles N]\n");
            return 2;
        }
    }
    if (!UmockdevTransport::inMockEnvironment()) {
        std::fprintf(stderr, "replug_soak: run it under umockdev-wrapper\n");
        return 2;
    }
    OwnTmpdir tmpdir("replug_soak");
    if (!tmpdir.problem().empty()) {
        std::fprintf(stderr, "replug_soak: %s\n", tmpdir.problem().c_str());
        return 1;
    }
    bool ok = soak(cycles);
    std::string left = tmpdir.left();
    std::printf("left        %s\n", left.empty() ? "nothing in its $TMPDIR" : left.c_str());
    ok = ok && left.empty();
    std::printf("%s\n", ok ? "soak: ok" : "soak: FAILED");
    return ok ? 0 : 1;
}
