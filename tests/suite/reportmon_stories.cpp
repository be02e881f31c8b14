// The real reportmon program, run as a child against the device, on every
// transport.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libusb_client.h"
#include "listed_skips.h"
#include "proc.h"
#include "processes.h"
#include "resident_memory.h"
#include "transport_fixture.h"

using namespace std::chrono_literals;

namespace {

// Output of a program, with every run of reconnect query lines folded into
// one "[queries]" line, so that runs of any length compare equal.
std::string foldQueries(const std::string& text) {
    std::istringstream lines(text);
    std::string folded;
    std::string line;
    bool inRun = false;
    while (std::getline(lines, line)) {
        bool query = line + "\n" == kQueryLine;
        if (query && !inRun) {
            folded += "[queries]\n";
        } else if (!query) {
            folded += line + "\n";
        }
        inRun = query;
    }
    return folded;
}

// A "NAME: N kB" line of /proc/PID/status, in KiB; -1 when it is missing.
std::string memoryOf(pid_t pid) {
    std::string text;
    for (const char* name : {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"}) {
        text += std::string(name) + " " + std::to_string(statusKiBOf(pid, name)) + " ";
    }
    return text;
}

class ReportmonStories : public TransportTest {};
RUN_ON_EVERY_TRANSPORT(ReportmonStories);
// Orderings of Ctrl-C against reads; CI repeats them.
class ReportmonStoryRaces : public TransportTest {
protected:
    // main() starts on a stack full of 0xa5 bytes, so that what reportmon
    // reads without having written it shows in every run; once main has
    // returned the process stops, until SIGCONT, before it ends.
    static std::vector<std::string> onADirtyStackStoppingAfterMain() {
        return preloading({DIRTY_STACK_PATH, STOPPED_AFTER_MAIN_PATH});
    }
    // Once the process has stopped after main: a claim of interface 0 from
    // this process, then SIGCONT. Empty when the claim was granted, else why not.
    std::string claimOnceStoppedAfterMain(pid_t pid) {
        if (!waitUntilStopped(pid, scaled(kReaderBound))) {
            return "the process never stopped after main";
        }
        LibusbClient next;
        const int claimed = next.open() ? next.claim() : LIBUSB_ERROR_NOT_FOUND;
        kill(pid, SIGCONT);
        return claimed == 0 ? "" : libusb_error_name(claimed);
    }
};
RUN_ON_EVERY_TRANSPORT(ReportmonStoryRaces);

TEST_P(ReportmonStoryRaces, PrintsTheFirstFiveBytesOfEveryReportUntilCtrlC) {
    ASSERT_NO_FATAL_FAILURE(plug(true));
    auto child = reportmon({"--help", "-x", "extra"}, onADirtyStackStoppingAfterMain());  // arguments change nothing
    Bytes full(64);
    for (int i = 0; i < 64; ++i) {
        full[i] = static_cast<uint8_t>(0xfe - i);
    }
    struct Case {
        Bytes report;
        const char* line;
    } cases[] = {
        {{0x09}, "Data read: 9 0 0 0 0 \n"},  // the buffer starts out zeroed, whatever the stack held
        {{0x01, 0x00, 0xff, 0x10, 0x0a, 0x33}, "Data read: 1 0 ff 10 a \n"},
        {{0x80, 0x7f, 0x05, 0x00, 0xff}, "Data read: 80 7f 5 0 ff \n"},
        {full, "Data read: fe fd fc fb fa \n"},
        {{0x42}, "Data read: 42 fd fc fb fa \n"},  // past its end: what the long report left
        {{}, ""},                                   // an empty report prints nothing
        {{0xc0, 0xde}, "Data read: c0 de fc fb fa \n"},
    };
    std::string expected = kDetached;
    std::vector<Bytes> reports;
    for (const Case& c : cases) {
        reports.push_back(c.report);
        expected += c.line;
    }
    deliver(reports);
    // Into a pipe the lines wait in the buffer until the exit: none is flushed
    // on its own, so none may show while reportmon runs.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(child->stdoutText(), "") << "lines were flushed one by one";

    // Interface 0 is free for the next program once reportmon's main has
    // returned: neither reportmon's claim, a handle it left open, nor a
    // kernel driver given back holds it. Asked before the process ends,
    // whose end would give back the claim and the handle for it.
    std::future<std::string> claimAfterMain =
        std::async(std::launch::async, [this, pid = child->pid()] { return claimOnceStoppedAfterMain(pid); });
    // A second Ctrl-C changes nothing: the waiting read still ends the run.
    EXPECT_EQ(interruptThenSend(*child, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}, 2), 0);
    EXPECT_EQ(claimAfterMain.get(), "") << "interface 0 is held once reportmon's main has returned";
    expected += "Data read: b c d e f \n" + kExitLine;
    EXPECT_EQ(child->stdoutText(), expected);
    EXPECT_EQ(child->stderrText(), "");
}

// A transfer that fails with anything but a lost device is not reportmon's
// to report: the next read goes on as if it had not been.
TEST_P(ReportmonStories, TransferErrorsPrintNothingAndTheReadGoesOn) {
    SKIP_WHERE_UNABLE(cannot(HostFault::FailTransfer));
    ASSERT_NO_FATAL_FAILURE(plug());
    auto child = reportmon();
    deliver({{0x01}});
    for (int status : {-EPIPE, -EOVERFLOW, -EPROTO}) {
        device.failNextTransfer(status);
        ASSERT_TRUE(device.waitForIdleReader()) << "no read after the error " << status;
    }
    deliver({{0x02}});
    EXPECT_EQ(interruptThenSend(*child, {0x03}), 0);
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \nData read: 3 0 0 0 0 \n" + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

// While the device is away a read fails at once; reportmon must not ask
// again at once, or it spends a whole core doing nothing.
TEST_P(ReportmonStories, WaitsOffTheCpuWhileTheDeviceIsAway) {
    const struct {
        const char* name;
        bool openedFirst;
    } cases[] = {{"after an unplug", true}, {"after a failed first open", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child;
        if (c.openedFirst) {
            ASSERT_NO_FATAL_FAILURE(plug());
            child = reportmon();
            ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
            device.unplug();
            ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
        } else {
            child = reportmon();
            ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
        }
        // What a busy loop gets in the same window is what this machine gives
        // a program that never waits, however loaded it is: reportmon's share
        // is held to a part of that, not to a share of a core.
        ChildProcess busyLoop({"/bin/sh", "-c", "while :; do :; done"});
        const std::vector<double> shares = cpuSharesOver({child->pid(), busyLoop.pid()}, scaled(1500ms));
        ASSERT_GE(shares[0], 0);
        ASSERT_GT(shares[1], 0);
        EXPECT_LT(shares[0], tolerancesOf(transport.kind).idleCpuShare * shares[1])
            << "reportmon's share of a core while the device is away, beside a busy loop's " << shares[1];
        child->interrupt();
        EXPECT_EQ(child->waitExit(), 0);
        std::string out = child->stdoutText();
        ASSERT_GE(out.size(), kExitLine.size());
        EXPECT_EQ(out.substr(out.size() - kExitLine.size()), kExitLine);
    }
}

// A halted endpoint stalls every read until it is cleared (through usbfs, by
// a CLEAR_FEATURE(ENDPOINT_HALT) the device sees): reportmon clears it after
// the first stall and goes on; a one-shot stall, where the transport can
// fail one transfer, changes nothing.
TEST_P(ReportmonStories, ClearsAHaltedEndpointAfterOneStalledReadAndTheStreamResumes) {
    ASSERT_NO_FATAL_FAILURE(plug());
    auto child = reportmon();
    ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
    if (cannot(HostFault::FailTransfer).empty()) {
        device.failNextTransfer(-EPIPE);
    }
    ASSERT_NO_FATAL_FAILURE(deliver({{0x02}}));
    EXPECT_EQ(device.counters().stalledTransfers, 0);
    device.haltInEndpoint();
    device.sendReport({0x03});
    bool resumed = device.waitFor([](const VirtualDevice::Counters& c) { return c.reportsDelivered == 3; });
    VirtualDevice::Counters counters = device.counters();
    ASSERT_TRUE(resumed) << "the halt was never cleared: " << counters.stalledTransfers << " stalled reads";
    EXPECT_EQ(counters.stalledTransfers, 1);
    EXPECT_GE(counters.inHaltClears, 1);
    ASSERT_NO_FATAL_FAILURE(waitForTheReader());
    bool lastRead = false;
    EXPECT_EQ(endRun(*child, {0x04}, lastRead), 0);
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \nData read: 3 0 0 0 0 \n" +
                                       std::string(lastRead ? "Data read: 4 0 0 0 0 \n" : "") + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

// The cable pulled while a read waits, and put back with usbhid bound, again
// and again, without a restart: every cycle one "Device not connected
// error...", failed attempts while it is away (they go on: the first time,
// more than one), the detach again and the stream resuming in the same buffer
// (a short report shows what the last long one left); the process's
// descriptors and memory do not grow.
TEST_P(ReportmonStories, ReportsResumeAfterEveryUnplugWithoutARestart) {
    const int kCycles = 20;
    ASSERT_NO_FATAL_FAILURE(plug(true));
    // The guest's kernel folds an anonymous region into a 2 MiB huge page
    // whenever khugepaged gets to it: a step of 2 MiB in mid-run that is no
    // leak. The flag is inherited by the child and kept across its exec.
    ASSERT_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
    auto child = reportmon();
    prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(deliver({{0x01, 0x02}, {0x03, 0x04}}));
    std::string expected = kDetached + "Data read: 1 2 0 0 0 \nData read: 3 4 0 0 0 \n";
    int descriptorsAfterFirst = 0;
    long residentAfterFirst = 0;
    std::vector<long> resident;  // private memory after each cycle's first report
    std::chrono::steady_clock::duration slowestCycle{};
    std::string memoryAfterFirst;
    int failedSoFar = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // From the plug to the report read: what the bound of deliver()'s
        // waits must cover, printed at the end.
        const auto replugged = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(deliver({{static_cast<uint8_t>(cycle + 5)}}));
        slowestCycle = std::max(slowestCycle, std::chrono::steady_clock::now() - replugged);
        resident.push_back(statusKiBOf(child->pid(), "RssAnon"));
        if (cycle == 1) {
            descriptorsAfterFirst = child->openDescriptors();
            residentAfterFirst = resident.back();
            memoryAfterFirst = memoryOf(child->pid());
        }
        device.unplug();
        const int attempts = failedSoFar + (cycle == 0 ? 2 : 1);
        ASSERT_TRUE(child->waitForStderr("Cannot open device\n", attempts, scaled(kReaderBound)))
            << "no failed attempt while the device is away";
        failedSoFar = countOccurrences(child->stderrText(), "Cannot open device\n");
        ASSERT_NO_FATAL_FAILURE(plug(true));
        char line[64];
        std::snprintf(line, sizeof line, "Data read: %x 4 0 0 0 \n", cycle + 5);
        expected += line + std::string("Device not connected error...\n[queries]\n") + kDetached;
    }
    ASSERT_NO_FATAL_FAILURE(deliver({{0xee}}));
    int descriptorsAtEnd = child->openDescriptors();
    long residentAtEnd = statusKiBOf(child->pid(), "RssAnon");
    std::string memoryAtEnd = memoryOf(child->pid());
    bool lastRead = false;
    EXPECT_EQ(endRun(*child, {0xef}, lastRead), 0);
    expected += "Data read: ee 4 0 0 0 \n" + std::string(lastRead ? "Data read: ef 4 0 0 0 \n" : "") + kExitLine;

    std::string out = child->stdoutText();
    std::string err = child->stderrText();
    int failed = countOccurrences(err, "Cannot open device\n");
    EXPECT_EQ(err, repeated("Cannot open device\n", failed));
    EXPECT_EQ(foldQueries(out), expected);
    // Every attempt prints a query line; all but the one per cycle that opens it fail.
    EXPECT_EQ(countOccurrences(out, kQueryLine), failed + kCycles);
    EXPECT_EQ(descriptorsAtEnd, descriptorsAfterFirst);
    // Private memory is where a leak shows; the file-backed part grows as
    // library pages are first touched.
    if (kResidentMemoryBounded) {
        EXPECT_LE(residentAtEnd - residentAfterFirst, 256) << "KiB more after " << kCycles << " replugs; after cycle 1: "
                                                          << memoryAfterFirst << "; at the end: " << memoryAtEnd;
    }
    std::printf("replugs: %d, descriptors %d -> %d, private resident memory %ld -> %ld KiB; per cycle:", kCycles,
                descriptorsAfterFirst, descriptorsAtEnd, residentAfterFirst, residentAtEnd);
    for (long kib : resident) {
        std::printf(" %ld", kib);
    }
    std::printf("; the slowest from a plug to its report read: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowestCycle).count()));
}


}  // namespace
