// The script runner, in this process: steps against an emulated device and a
// child, a shell that prints on cue or the real reportmon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "left_behind.h"
#include "libusb_client.h"
#include "reportmon_lines.h"
#include "script.h"
#include "script_runner.h"
#include "temp_folder.h"
#include "time_bounds.h"
#include "transport.h"
#include "transports.h"
#include "virtual_device.h"

using namespace std::chrono_literals;
using Outcome = ScriptRunner::Outcome;

namespace {

std::vector<Step> steps(const std::string& text) {
    ParseResult script = parseScript(text, "test.txt");
    EXPECT_EQ(script.error, "");
    return script.steps;
}

std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, bool onTerminal = false) {
    ChildOptions options;
    options.stdoutOnTerminal = onTerminal;
    options.interruptRoute = transportOf(TransportKind::Emulator).interruptRoute;
    return std::make_unique<ChildProcess>(std::move(argv), options);
}

std::unique_ptr<ChildProcess> shell(const std::string& script) {
    return start({"/bin/sh", "-c", script});
}

// The line reportmon prints for report `index` of a stream.
std::string streamLine(unsigned index) {
    std::vector<uint8_t> report = generatedReport(index);
    char line[64];
    std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x \n", report[0], report[1], report[2], report[3],
                  report[4]);
    return line;
}

class ScriptRunnerTest : public testing::Test {
protected:
    NothingLeftBehind nothingLeft;  // checked once the device is gone
    VirtualDevice device{transportFactory(TransportKind::Emulator)};
};

// Each wait looks on after what the waits before it matched on the same
// stream; a text that only comes again later, or never, is not matched by
// what is already there.
TEST_F(ScriptRunnerTest, AWaitMatchesOnlyAfterTheWaitsBeforeIt) {
    const std::string printer = "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; echo one; exec sleep 30";
    struct Case {
        std::string script;
        ScriptRunner::Result expected;
    } cases[] = {
        {"wait \"one\"\nwait \"two\"\nwait \"three\"\n", {Outcome::Finished, 3}},
        {"wait \"two\"\nwait \"one\"\n", {Outcome::Finished, 2}},  // the streams are looked at apart
        {"wait \"three\"\nwait \"one\"\nwait \"one\" 500ms\n", {Outcome::WaitTimedOut, 2}},
        {"wait \"two\"\nwait \"two\" 1s\n", {Outcome::WaitTimedOut, 1}},
        {"wait \"four\" 1s\nreport 01\n", {Outcome::WaitTimedOut, 0}},
    };
    for (const Case& c : cases) {
        auto child = shell(printer);
        ScriptRunner runner(device, *child);
        ScriptRunner::Result result = runner.run(steps(c.script));
        EXPECT_EQ(result.outcome, c.expected.outcome) << c.script;
        EXPECT_EQ(result.step, c.expected.step) << c.script;
    }
}

TEST_F(ScriptRunnerTest, ACommandThatEndsEndsTheRun) {
    struct Case {
        std::string script;
        ScriptRunner::Result expected;
    } cases[] = {
        {"pause 60s\nreport 01\n", {Outcome::CommandEnded, 0}},
        {"stream 100 at 1/s\n", {Outcome::CommandEnded, 0}},
        {"wait \"bye\"\nwait \"never\" 60s\n", {Outcome::WaitUnmet, 1}},
    };
    for (const Case& c : cases) {
        auto child = shell("sleep 0.2; echo bye");
        ScriptRunner runner(device, *child);
        auto began = std::chrono::steady_clock::now();
        ScriptRunner::Result result = runner.run(steps(c.script));
        EXPECT_EQ(result.outcome, c.expected.outcome) << c.script;
        EXPECT_EQ(result.step, c.expected.step) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.script << ": the run outlived its command";
    }
}

// An interrupt, as from a Ctrl-C, ends a pause, a wait or a stream at once,
// however long it was to last, and the steps after it do not run.
TEST_F(ScriptRunnerTest, AnInterruptEndsTheStepUnderWay) {
    struct Case {
        std::string script;
        size_t step;  // the step under way
    } cases[] = {
        {"pause 60s\nunplug\n", 0},
        {"wait \"never\" 60s\nunplug\n", 0},
        {"stream 60 at 1/s\nunplug\n", 0},
        {"report 01\npause 60s\nunplug\n", 1},
    };
    for (const Case& c : cases) {
        device.plug();
        auto child = shell("exec sleep 60");
        ScriptRunner runner(device, *child);
        std::thread interrupter([&] {
            std::this_thread::sleep_for(200ms);
            runner.interrupt();
        });
        auto began = std::chrono::steady_clock::now();
        ScriptRunner::Result result = runner.run(steps(c.script));
        interrupter.join();
        EXPECT_EQ(result.outcome, Outcome::Interrupted) << c.script;
        EXPECT_EQ(result.step, c.step) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.script;
        EXPECT_TRUE(device.isPlugged()) << c.script << ": a step after the interrupt ran";
    }
    // An interrupt that comes before the run leaves every step out.
    auto child = shell("exec sleep 60");
    ScriptRunner runner(device, *child);
    runner.interrupt();
    EXPECT_EQ(runner.run(steps("unplug\n")).outcome, Outcome::Interrupted);
    EXPECT_TRUE(device.isPlugged());
}

TEST_F(ScriptRunnerTest, SigintReachesTheCommand) {
    auto child = shell("trap 'echo got it; exit 0' INT; echo ready; while :; do sleep 0.05; done");
    ScriptRunner runner(device, *child);
    ScriptRunner::Result result = runner.run(steps("wait \"ready\"\nsigint\nwait \"got it\"\n"));
    EXPECT_EQ(result.outcome, Outcome::Finished);
    EXPECT_EQ(child->waitExit(), 0);
}

// The steps against the real reportmon: reports and streams reach it in the
// order of the script, the stream counter goes on from one stream to the
// next, a failed transfer in between prints nothing, and sigint, then one
// more report, ends it.
// An `unplug after-reads` comes once the reader has taken what was queued
// before it and waits for more; a command that ends meanwhile ends the wait,
// and the unplug is left out with the rest of the run.
TEST_F(ScriptRunnerTest, AnUnplugAfterReadsWaitsUntilTheQueuedReportsAreRead) {
    device.plug();
    auto reader = start({USBLINK_READER_PATH, "4"});
    ScriptRunner runner(device, *reader);
    EXPECT_EQ(runner.run(steps("report 01\nreport 02\nreport 03\nunplug after-reads\n")).outcome, Outcome::Finished);
    EXPECT_FALSE(device.isPlugged());
    EXPECT_EQ(reader->waitExit(), 0) << reader->stderrText();
    // The fourth read is the one the unplug ends.
    EXPECT_EQ(reader->stdoutText().rfind("opened\n1 01\n1 02\n1 03\nDevice not connected error...\n-1\n", 0), 0u)
        << reader->stdoutText();

    device.plug();
    auto ending = shell("exit 0");
    ScriptRunner untilItEnds(device, *ending);
    EXPECT_EQ(untilItEnds.run(steps("report 01\nunplug after-reads\n")).outcome, Outcome::CommandEnded);
    EXPECT_TRUE(device.isPlugged());
    device.unplug();
}

// The emulator behind a device controller that keeps the reports the model
// handed on, as dummy_udc's FIFO does, until the test lets the host have them.
class ControllerHoldingTheReports : public Transport {
public:
    explicit ControllerHoldingTheReports(DeviceModel& model)
        : emulator_(transportFactory(TransportKind::Emulator)(model)) {}
    bool plug(bool kernelDriver, int address, std::string& error) override {
        return emulator_->plug(kernelDriver, address, error);
    }
    void unplug() override { emulator_->unplug(); }
    bool waitUntilTheHostHasTheReports(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, timeout, [this] { return released_; });
    }
    bool waitUntilAsked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return asked_; });
    }
    void letTheHostHaveThem() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::unique_ptr<Transport> emulator_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool released_ = false;
};

// The reader has taken the report as the model sees it, but the controller
// still holds it: the unplug after-reads waits until the host has it.
TEST(ScriptRunnerOnAControllerWithAFifo, AnUnplugAfterReadsWaitsUntilTheHostHasTheReports) {
    NothingLeftBehind nothingLeft;
    ControllerHoldingTheReports* controller = nullptr;
    VirtualDevice device([&controller](DeviceModel& model) {
        auto transport = std::make_unique<ControllerHoldingTheReports>(model);
        controller = transport.get();
        return transport;
    });
    device.plug();
    auto reader = start({USBLINK_READER_PATH, "2"});
    ScriptRunner runner(device, *reader);
    Outcome outcome = Outcome::Interrupted;
    std::thread running([&] { outcome = runner.run(steps("report 01\nunplug after-reads\n")).outcome; });
    ASSERT_TRUE(controller->waitUntilAsked()) << "the unplug did not ask whether the host has the reports";
    EXPECT_TRUE(device.isPlugged()) << "unplugged while the controller held a report";
    controller->letTheHostHaveThem();
    running.join();
    EXPECT_EQ(outcome, Outcome::Finished);
    EXPECT_FALSE(device.isPlugged());
    EXPECT_EQ(reader->waitExit(), 0) << reader->stderrText();
    EXPECT_EQ(reader->stdoutText().rfind("opened\n1 01\nDevice not connected error...\n-1\n", 0), 0u)
        << reader->stdoutText();
}

TEST_F(ScriptRunnerTest, StepsReachReportmonInTheirOrder) {
    std::vector<Step> script = steps(
        "wait \"Kernel Driver Detached!\"\n"
        "report 0a\n"
        "stream 5 at 200/s\n"
        "fail pipe\n"
        "report 0b\n"
        "stream 5 at 1000/s\n"
        "wait \"Data read: 9 0 \"\n"
        "sigint\n"
        "pause 200ms\n"
        "report 0c\n");
    device.plug(true);  // before reportmon starts: it looks for the device once
    auto child = start({REPORTMON_PATH}, true);
    ScriptRunner runner(device, *child);
    ScriptRunner::Result result = runner.run(script);
    EXPECT_EQ(result.outcome, Outcome::Finished) << child->stdoutText();
    ASSERT_EQ(child->waitExit(), 0) << child->stderrText();
    std::string expected = "Kernel Driver Active\nKernel Driver Detached!\nData read: a 0 0 0 0 \n";
    for (unsigned i = 0; i < 5; ++i) {
        expected += streamLine(i);
    }
    expected += "Data read: b " + streamLine(4).substr(13);  // a short report leaves the bytes after it
    for (unsigned i = 5; i < 10; ++i) {
        expected += streamLine(i);
    }
    expected += "Data read: c " + streamLine(9).substr(13) + kExitLine;
    EXPECT_EQ(child->stdoutText(), expected);
    EXPECT_EQ(child->stderrText(), "");
}

// A stream far faster than its reader: while reportmon reads, no more of its
// reports wait in the device than the device's buffer holds, and every one
// of them reaches reportmon, in order.
TEST_F(ScriptRunnerTest, AStreamFasterThanItsReaderWaitsForIt) {
    const unsigned count = 3000;
    std::vector<Step> script = steps(
        "wait \"Kernel Driver Detached!\"\n"
        "stream 3000 at 100000/s\n"
        "wait \"" + streamLine(count - 1).substr(0, streamLine(count - 1).size() - 1) + "\" 60s\n"
        "sigint\n"
        "pause 200ms\n"
        "report 0c\n");
    device.plug(true);
    auto child = start({REPORTMON_PATH}, true);
    ScriptRunner runner(device, *child);
    ScriptRunner::Result result = runner.run(script);
    EXPECT_EQ(result.outcome, Outcome::Finished) << child->stdoutText().substr(0, 1000);
    ASSERT_EQ(child->waitExit(), 0) << child->stderrText();
    EXPECT_LE(device.counters().inQueuedPeak, DeviceModel::kStreamBacklog) << "the device queued what nobody read";
    std::string expected = "Kernel Driver Active\nKernel Driver Detached!\n";
    for (unsigned i = 0; i < count; ++i) {
        expected += streamLine(i);
    }
    const std::string last = streamLine(count - 1);
    expected += "Data read: c " + last.substr(last.find(' ', 11) + 1) + kExitLine;
    const std::string out = child->stdoutText();
    const size_t differs = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin();
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_EQ(out.substr(differs, 80), expected.substr(differs, 80)) << "at byte " << differs;
}

// The steps at the top of a script that set the device up are all done
// before any command exists, in the script's order, and the first step that
// takes time or needs the command is left for run().
TEST_F(ScriptRunnerTest, SetUpDoesTheLeadingDeviceStepsAndStopsAtTheFirstOther) {
    ScriptRunner::Result result =
        ScriptRunner::setUp(device, steps("plug\nrefuse-claim\nreport 0a\nfail io\nhalt\npause 1s\nreport 0b\n"));
    EXPECT_EQ(result.outcome, Outcome::Finished);
    EXPECT_EQ(result.step, 5u);
    LibusbClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.claim(), LIBUSB_ERROR_BUSY) << "the refused claim was not set up";
    ASSERT_EQ(client.claim(), 0);
    EXPECT_EQ(client.startRead().get(), 0);
    EXPECT_EQ(client.received(), LibusbClient::Bytes{0x0a});
    EXPECT_EQ(client.startRead().get(), LIBUSB_ERROR_IO);
    EXPECT_EQ(client.startRead().get(), LIBUSB_ERROR_PIPE) << "the halt was not queued";

    for (const char* other : {"stream 1 at 10/s", "pause 1ms", "unplug", "sigint", "wait \"x\""}) {
        VirtualDevice fresh{transportFactory(TransportKind::Emulator)};
        result = ScriptRunner::setUp(fresh, steps(std::string("plug\n") + other + "\nplug driver\n"));
        EXPECT_EQ(result.outcome, Outcome::Finished) << other;
        EXPECT_EQ(result.step, 1u) << other;
    }
}

// A command that writes far more than the output it keeps: what it kept
// stays within the bound, a text written across two reads (a pause in the
// middle) is still matched, and what the match passed is let go. The flood
// after the text waits until the wait has matched it: a bounded keeper lets
// go of a text no wait has looked at yet, and on a busy machine the wait may
// look only after megabytes more have come.
TEST_F(ScriptRunnerTest, AChattyCommandCostsABoundedAmountAndItsWaitsStillMatch) {
    TempFolder folder("chatty");
    ASSERT_NE(folder.path(), "");
    const std::string matched = folder / "matched";
    ChildOptions options;
    options.keepOutputBytes = 4096;
    ChildProcess child({"/bin/sh", "-c",
                        "head -c 3000000 /dev/zero | tr '\\0' x; printf 'the en'; sleep 0.3; printf 'd\\n'; "
                        "while [ ! -e \"$0\" ]; do sleep 0.01; done; "
                        "head -c 3000000 /dev/zero | tr '\\0' y; exec sleep 30",
                        matched},
                       options);
    const std::string withinBound = " " + std::to_string(scaledBound(20s).count()) + "ms\n";
    ScriptRunner runner(device, child);
    ScriptRunner::Result result = runner.run(steps("wait \"xxthe end\"" + withinBound));
    ASSERT_EQ(result.outcome, Outcome::Finished) << child.stdoutText().substr(0, 100);
    EXPECT_EQ(child.stdoutText(), "\n") << "what the wait matched is still kept";
    folder.write("matched", "");
    result = runner.run(steps("wait \"yyyy\"" + withinBound));
    EXPECT_EQ(result.outcome, Outcome::Finished) << child.stdoutText().substr(0, 100);
    ASSERT_TRUE(child.waitUntil(
        [](const ChildOutput& output) { return output.outStart + output.out.size() >= 6000007 || output.ended; },
        std::chrono::steady_clock::now() + scaledBound(20s)));
    EXPECT_LE(child.stdoutText().size(), 2 * options.keepOutputBytes);
}

// As usbsim keeps COMMAND's output: only the lines the script's waits can
// match count against the bound. A line followed by megabytes of others is
// found by the next wait, each wait looks on after the one before it, and
// nothing is matched twice.
TEST_F(ScriptRunnerTest, AWaitFindsALineHoweverMuchOtherOutputFollowedIt) {
    const std::vector<Step> script = steps(
        "wait \"Kernel Driver Detached!\" 1s\nwait \"Data read: 2\" 1s\nwait \"Kernel Driver Detached!\" 1s\n"
        "wait \"Kernel Driver Detached!\" 1s\n");
    ChildOptions options;
    options.keepOutputBytes = 4096;
    options.keepsLine = ScriptRunner::linesAWaitCanMatch(script);
    ChildProcess child({"/bin/sh", "-c",
                        "echo 'Kernel Driver Detached!'; yes 'Data read: 1' | head -n 400000; echo 'Data read: 2'; "
                        "yes 'Data read: 1' | head -n 400000; echo 'Kernel Driver Detached!'"},
                       options);
    ASSERT_EQ(child.waitExit(), 0);  // all of it written before the first wait looks
    ScriptRunner runner(device, child);
    ScriptRunner::Result result = runner.run(script);
    EXPECT_EQ(result.outcome, Outcome::WaitUnmet);
    EXPECT_EQ(result.step, 3u) << "the waits before the last matched";
    EXPECT_EQ(child.stdoutText(), "\n") << "what the matches passed is still kept";
}

// A transport whose host never takes the device, as a full bus would.
class RefusingTransport : public Transport {
public:
    bool plug(bool, int, std::string& error) override {
        error = "the bus has no free port";
        return false;
    }
    void unplug() override {}
};

// A plug the transport could not carry out is the run's end, with the
// transport's reason; the model does not count the device as plugged.
TEST(ScriptRunnerPlug, APlugThatFailsEndsTheRunWithTheReason) {
    VirtualDevice device([](DeviceModel&) -> std::unique_ptr<Transport> { return std::make_unique<RefusingTransport>(); });
    auto child = shell("exec sleep 30");
    ScriptRunner runner(device, *child);
    ScriptRunner::Result result = runner.run(steps("report 01\nplug\nreport 02\n"));
    EXPECT_EQ(result.outcome, Outcome::PlugFailed);
    EXPECT_EQ(result.step, 1u);
    EXPECT_EQ(result.error, "the bus has no free port");
    EXPECT_FALSE(device.isPlugged());

    result = ScriptRunner::setUp(device, steps("report 01\nplug\nreport 02\n"));
    EXPECT_EQ(result.outcome, Outcome::PlugFailed);
    EXPECT_EQ(result.step, 1u);
    EXPECT_EQ(result.error, "the bus has no free port");
}

// A step whose fault the transport cannot make happen is found before
// anything runs, by its line; the transports say which faults they can.
TEST(ScriptRunnerFaults, AStepTheTransportCannotDoIsFoundByItsLine) {
    const std::vector<Step> script = steps("plug\nreport 01\n# a comment\nrefuse-claim\nunplug\n");
    const Step* step = ScriptRunner::firstStepItCannotDo(script, {});
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->line, 4);
    EXPECT_EQ(ScriptRunner::firstStepItCannotDo(script, {HostFault::FailTransfer}), step);
    EXPECT_EQ(ScriptRunner::firstStepItCannotDo(script, {HostFault::RefuseClaim}), nullptr);
    EXPECT_EQ(ScriptRunner::firstStepItCannotDo(steps("plug\nreport 01\n"), {}), nullptr);
    // Both transports with a host of their own refuse a claim and fail a
    // transfer; the gadget, only the device's side, does neither.
    const std::vector<Step> failing = steps("plug\nfail pipe\nrefuse-claim\n");
    for (TransportKind kind : {TransportKind::Emulator, TransportKind::Usbip}) {
        EXPECT_EQ(ScriptRunner::firstStepItCannotDo(failing, transportOf(kind).faults), nullptr)
            << transportDescription(kind);
    }
    const Step* refused = ScriptRunner::firstStepItCannotDo(failing, transportOf(TransportKind::Gadget).faults);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->line, 2);
}

TEST(ScriptRunnerFaults, ATransportSaysWhyItCannotMakeAFaultHappen) {
    const TransportInfo& kernel = transportOf(TransportKind::Usbip);
    const TransportInfo& gadget = transportOf(TransportKind::Gadget);
    EXPECT_EQ(cannotMakeHappen(kernel, HostFault::RefuseClaim), "");
    const std::string why = cannotMakeHappen(gadget, HostFault::RefuseClaim);
    EXPECT_EQ(why.rfind("a refused claim cannot happen on ", 0), 0u) << why;
    EXPECT_NE(why.find(gadget.whyNotOtherFaults), std::string::npos) << why;
    EXPECT_NE(cannotMakeHappen(gadget, HostFault::FailTransfer).find("a failed transfer"), std::string::npos);
    for (HostFault fault : {HostFault::RefuseClaim, HostFault::FailTransfer}) {
        EXPECT_EQ(cannotMakeHappen(transportOf(TransportKind::Emulator), fault), "");
    }
}

}  // namespace
