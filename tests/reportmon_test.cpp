// The real reportmon program, run as a child against the emulated device.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "left_behind.h"
#include "proc.h"
#include "transports.h"
#include "virtual_device.h"

using namespace std::chrono_literals;
using Bytes = VirtualDevice::Bytes;

namespace {

const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";

class ReportmonTest : public testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
        args.insert(args.begin(), REPORTMON_PATH);
        return std::make_unique<ChildProcess>(args, env);
    }

    // ld.so splits LD_PRELOAD at spaces as well as colons, so a library in
    // a folder whose name holds a space goes by its bare name, found
    // through LD_LIBRARY_PATH, which is split at colons only.
    static std::vector<std::string> preloading(const std::string& library) {
        const char* preload = std::getenv("LD_PRELOAD");
        const char* path = std::getenv("LD_LIBRARY_PATH");
        size_t slash = library.rfind('/');
        return {std::string("LD_PRELOAD=") + (preload ? preload : "") + ":" + library.substr(slash + 1),
                "LD_LIBRARY_PATH=" + library.substr(0, slash) + (path ? std::string(":") + path : "")};
    }

    std::vector<std::string> withFault(const char* fault) {
        std::vector<std::string> env = preloading(PLATFORM_FAULTS_PATH);
        env.push_back(std::string("PLATFORM_FAULT=") + fault);
        return env;
    }

    // main() starts on a stack full of 0xa5 bytes, so that what reportmon
    // reads without having written it shows in every run.
    std::vector<std::string> onADirtyStack() { return preloading(DIRTY_STACK_PATH); }

    // Lets reportmon read `reports` one after another, each once it waits for the next.
    void deliver(const std::vector<Bytes>& reports) {
        for (const Bytes& report : reports) {
            ASSERT_TRUE(device.waitForIdleReader());
            device.sendReport(report);
        }
        ASSERT_TRUE(device.waitForIdleReader());
    }

    // SIGINT only clears a flag: the read under way must return before the
    // loop sees it. `last` is the report that ends that read.
    int interruptThenSend(ChildProcess& child, const Bytes& last, int signals = 1) {
        for (int i = 0; i < signals; ++i) {
            child.interrupt();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(child.waitExit(300ms), -1) << "reportmon stopped before its read returned";
        device.sendReport(last);
        return child.waitExit();
    }

    NothingLeftBehind nothingLeft;  // checked once the device is gone
    VirtualDevice device{transportFactory(TransportKind::Emulator)};
};

// Orderings of Ctrl-C against reads and reconnects; CI repeats them.
using ReportmonRaces = ReportmonTest;

TEST_F(ReportmonRaces, PrintsTheFirstFiveBytesOfEveryReportUntilCtrlC) {
    device.plug(true);
    auto child = start({"--help", "-x", "extra"}, onADirtyStack());  // arguments change nothing
    ASSERT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.claims == 1; }));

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
    std::string expected = "Kernel Driver Active\nKernel Driver Detached!\n";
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

    // A second Ctrl-C changes nothing: the waiting read still ends the run.
    EXPECT_EQ(interruptThenSend(*child, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}, 2), 0);
    expected += "Data read: b c d e f \n" + kExitLine;
    EXPECT_EQ(child->stdoutText(), expected);
    EXPECT_EQ(child->stderrText(), "");
    EXPECT_FALSE(device.interfaceClaimed());
}

// The event thread's last attempt comes after the Ctrl-C; its lines still
// come before the exit line, which is the last of every run.
TEST_F(ReportmonRaces, CtrlCWhileTheDeviceIsAwayEndsWithTheExitLine) {
    device.plug();
    auto child = start();
    deliver({{0x01}});
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    // Between two attempts: the next one starts after the stop.
    std::this_thread::sleep_for(300ms);
    child->interrupt();
    EXPECT_EQ(child->waitExit(), 0);
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    EXPECT_GE(failedAttempts, 2) << "no attempt after the Ctrl-C";
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nDevice not connected error...\n" +
                                       repeated(kQueryLine, failedAttempts) + kExitLine);
    EXPECT_EQ(child->stderrText(), repeated("Cannot open device\n", failedAttempts));
}

TEST_F(ReportmonTest, ADeviceMissingAtStartIsNeverOpenedLater) {
    auto child = start();
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    device.plug();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(device.counters().claims, 0);
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot open device\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
}

TEST_F(ReportmonTest, ReportsResumeAfterAnUnplugWithoutARestart) {
    device.plug();
    auto child = start();
    deliver({{0x01, 0x02}, {0x03, 0x04}});
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n", 2)) << "no attempts while the device is away";
    device.plug();
    ASSERT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.claims == 2; }));
    deliver({{0x05}});
    EXPECT_EQ(interruptThenSend(*child, {0x06}), 0);

    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    EXPECT_EQ(child->stdoutText(), "Data read: 1 2 0 0 0 \nData read: 3 4 0 0 0 \nDevice not connected error...\n" +
                                       repeated(kQueryLine, failedAttempts + 1) +
                                       "Data read: 5 4 0 0 0 \nData read: 6 4 0 0 0 \n" + kExitLine);
    EXPECT_EQ(child->stderrText(), repeated("Cannot open device\n", failedAttempts));
}

TEST_F(ReportmonTest, WithoutALibusbContextItRunsAsIfNoDeviceWerePresent) {
    device.plug();
    auto child = start({}, withFault("libusb_init"));
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot open device\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
    EXPECT_EQ(device.counters().claims, 0);
}

TEST_F(ReportmonTest, AnEventThreadThatCannotStartEndsTheRunWithStatusOne) {
    device.plug();
    auto child = start({}, withFault("thread_start"));
    EXPECT_EQ(child->waitExit(), 1);
    std::string err = child->stderrText();
    EXPECT_EQ(err.rfind("reportmon: cannot start the device event thread: ", 0), 0u) << err;
    EXPECT_EQ(countOccurrences(err, "\n"), 1) << err;
    EXPECT_EQ(child->stdoutText(), "");
    EXPECT_EQ(device.counters().claims, 0);
}

TEST_F(ReportmonRaces, CtrlCDuringTheFirstOpenSkipsTheLoop) {
    device.plug();
    device.holdNextClaim();
    auto child = start();
    ASSERT_TRUE(device.waitForHeldClaim());
    child->interrupt();  // the main thread is inside the claim
    std::this_thread::sleep_for(100ms);
    device.releaseHeldClaim();
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(device.counters().inSubmitted, 0) << "a read was started after Ctrl-C";
    EXPECT_FALSE(device.interfaceClaimed());
    EXPECT_EQ(child->stdoutText(), kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

TEST_F(ReportmonTest, ADeviceGoneBetweenOpenAndClaimIsAFailedOpen) {
    device.plug();
    device.holdNextClaim();
    auto child = start();
    ASSERT_TRUE(device.waitForHeldClaim());
    device.unplug();
    device.releaseHeldClaim();
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot claim interface\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
}

TEST_F(ReportmonRaces, StoppingWhileTheDeviceIsBeingReopenedClosesWhatWasReopened) {
    device.plug();
    auto child = start();
    deliver({{0x01}});
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    device.holdNextClaim();
    device.plug();
    ASSERT_TRUE(device.waitForHeldClaim());
    // Ctrl-C with the event thread inside its attempt: main's closeDevice
    // must wait for it, and close the handle it opened.
    child->signal(SIGINT);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(child->waitExit(0ms), -1);
    device.releaseHeldClaim();
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_FALSE(device.interfaceClaimed());
    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.claims, 2);
    EXPECT_EQ(counters.releases, 1) << "the re-opened interface was not given back";
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nDevice not connected error...\n" +
                                       repeated(kQueryLine, failedAttempts + 1) + kExitLine);
}

// "Data read: " and five groups of one or two lower-case hex digits, each
// followed by one space.
bool isReportLine(const std::string& line) {
    const std::string prefix = "Data read: ";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t at = prefix.size();
    for (int group = 0; group < 5; ++group) {
        size_t digits = 0;
        while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])) &&
               !std::isupper(static_cast<unsigned char>(line[at]))) {
            ++at;
            ++digits;
        }
        if (digits < 1 || digits > 2 || at >= line.size() || line[at] != ' ') {
            return false;
        }
        ++at;
    }
    return at == line.size();
}

// Reports of every length from 0 to 64 with random bytes, between bursts of
// transfer errors, and a replug under another device address.
TEST_F(ReportmonTest, AHostileDeviceGetsNothingButWellFormedLines) {
    std::mt19937 random(20261222);
    std::vector<int> lengths;
    for (int length = 0; length <= 64; ++length) {
        lengths.push_back(length);
        lengths.push_back(length);
    }
    std::shuffle(lengths.begin(), lengths.end(), random);
    const int errors[] = {-EPIPE, -EOVERFLOW, -EPROTO, -EILSEQ};

    device.plug();
    auto child = start();
    uint8_t buffer[64] = {};
    std::string expected;
    auto play = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            for (int burst = random() % 4; burst > 0; --burst) {
                ASSERT_TRUE(device.waitForIdleReader());
                device.failNextTransfer(errors[random() % 4]);
            }
            Bytes report(lengths[i]);
            for (uint8_t& byte : report) {
                byte = static_cast<uint8_t>(random());
            }
            deliver({report});
            if (report.empty()) {
                continue;
            }
            std::copy(report.begin(), report.end(), buffer);
            char line[64];
            std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x \n", buffer[0], buffer[1], buffer[2],
                          buffer[3], buffer[4]);
            expected += line;
        }
    };
    play(0, lengths.size() / 2);
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    device.plug(true, 7);
    play(lengths.size() / 2, lengths.size());
    EXPECT_EQ(interruptThenSend(*child, {0xee}), 0);

    std::string out = child->stdoutText();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Data read:", 0) == 0) {
            EXPECT_TRUE(isReportLine(line)) << line;
        }
    }
    size_t lost = out.find("Device not connected error...\n");
    ASSERT_NE(lost, std::string::npos);
    const std::string detached = "Kernel Driver Active\nKernel Driver Detached!\n";  // the replug's driver
    size_t resumed = out.find(detached, lost);
    ASSERT_NE(resumed, std::string::npos);
    std::string reports = out.substr(0, lost) + out.substr(resumed + detached.size());
    buffer[0] = 0xee;
    char last[64];
    std::snprintf(last, sizeof last, "Data read: ee %x %x %x %x \n", buffer[1], buffer[2], buffer[3], buffer[4]);
    EXPECT_EQ(reports, expected + last + kExitLine);
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    EXPECT_EQ(child->stderrText(), repeated("Cannot open device\n", failedAttempts));
}

// While the device is away a read fails at once; reportmon must not ask
// again at once, or it spends a whole core doing nothing.
TEST_F(ReportmonTest, WaitsOffTheCpuWhileTheDeviceIsAway) {
    const struct {
        const char* name;
        bool openedFirst;
    } cases[] = {{"after an unplug", true}, {"after a failed first open", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child;
        if (c.openedFirst) {
            device.plug();
            child = start();
            ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
            device.unplug();
            ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
        } else {
            child = start();
            ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
        }
        const double share = cpuShareOver(child->pid(), 1500ms);
        ASSERT_GE(share, 0);
        // A busy loop takes a whole core; even a loaded machine gives it far more than this.
        EXPECT_LT(share, 0.05) << "share of one core while the device is away";
        child->interrupt();
        EXPECT_EQ(child->waitExit(), 0);
        std::string out = child->stdoutText();
        ASSERT_GE(out.size(), kExitLine.size());
        EXPECT_EQ(out.substr(out.size() - kExitLine.size()), kExitLine);
    }
}

// A halted endpoint stalls every read until it is cleared: reportmon clears
// it after the first stall and goes on; a one-shot stall changes nothing.
TEST_F(ReportmonTest, ClearsAHaltedEndpointAndTheStreamResumes) {
    device.plug();
    auto child = start();
    ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
    device.failNextTransfer(-EPIPE);
    ASSERT_NO_FATAL_FAILURE(deliver({{0x02}}));
    EXPECT_EQ(device.counters().stalledTransfers, 0);
    device.haltInEndpoint();
    device.sendReport({0x03});
    bool resumed = device.waitFor([](const VirtualDevice::Counters& c) { return c.reportsDelivered == 3; });
    VirtualDevice::Counters counters = device.counters();
    ASSERT_TRUE(resumed) << "the halt was never cleared: " << counters.stalledTransfers << " stalled reads";
    EXPECT_EQ(counters.stalledTransfers, 1);
    EXPECT_GE(counters.inHaltClears, 1);
    ASSERT_TRUE(device.waitForIdleReader());
    EXPECT_EQ(interruptThenSend(*child, {0x04}), 0);
    EXPECT_EQ(child->stdoutText(),
              "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \nData read: 3 0 0 0 0 \nData read: 4 0 0 0 0 \n" +
                  kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

}  // namespace
