// usbbench as a user runs it, on the emulated device: how it ends on a signal,
// and its status when no guest can start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "left_behind.h"
#include "processes.h"
#include "temp_folder.h"

namespace {

// The processes other than this one whose environment holds `text`: every
// process of a run that was given a $TMPDIR under the folder `text`.
std::vector<pid_t> processesWithEnvironmentHolding(const std::string& text) {
    return processesWhoseFileHolds("environ", text);
}

// A signal in the middle of a run: usbbench stops its readers and its device
// (the whole run: no process of it is left), removes what it made in
// $TMPDIR (the umockdev testbed, callgrind's output folder), says so, and
// ends by the signal, as a shell shows 128 + N.
TEST(Usbbench, ASignalMidRunStopsEverythingAndLeavesNothingInTmpdir) {
    struct Case {
        int signal;
        const char* after;  // the step on standard error it waits for
        const char* name;
    };
    const Case cases[] = {
        {SIGINT, "round 1/1, libusb loop, printf, as fast as asked", "SIGINT"},
        {SIGINT, "callgrind, reportmon, run 1/2", "SIGINT"},
        {SIGTERM, "round 1/1, reportmon, paced at 1,000/s", "SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + c.after);
        TempFolder tmpdir("usbbench-test", processTmpdir());
        ASSERT_NE(tmpdir.path(), "");
        ChildProcess bench({USBBENCH_PATH, "--quick", "--reports", "200", "--paced", "50", "--callgrind", "50", "--trials", "2"},
                           {"TMPDIR=" + tmpdir.path()});
        // Without valgrind the callgrind steps are left out, and reportmon alone comes next.
        const bool callgrind = std::string(c.after).rfind("callgrind", 0) == 0;
        auto seen = [&](const std::string& err) {
            return err.find(c.after) != std::string::npos ||
                   (callgrind && err.find("reportmon alone") != std::string::npos);
        };
        bool reached = bench.waitUntil([&](const ChildOutput& output) { return seen(output.err) || output.ended; },
                                       std::chrono::steady_clock::now() + std::chrono::seconds(60));
        std::string err = bench.stderrText();
        if (reached && err.find(c.after) == std::string::npos && seen(err)) {
            std::cout << "no callgrind step in this build (no valgrind): " << c.after << " left out\n";
            continue;
        }
        ASSERT_TRUE(reached && err.find(c.after) != std::string::npos) << err;
        // Inside the step, its reader (or valgrind) running.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bench.signal(c.signal);
        EXPECT_EQ(bench.waitExit(std::chrono::seconds(30)), 128 + c.signal) << bench.stderrText();
        EXPECT_EQ(bench.killedBy(), c.signal) << "usbbench exited with 128 + N instead of dying by the signal";
        EXPECT_NE(bench.stderrText().find(std::string("usbbench: ") + c.name +
                                          ": the run, its readers and its device are stopped, its files removed\n"),
                  std::string::npos)
            << bench.stderrText();
        EXPECT_EQ(listed(entriesOf(tmpdir.path())), "");
        std::vector<pid_t> left = processesWithEnvironmentHolding("TMPDIR=" + tmpdir.path());
        EXPECT_EQ(left.size(), 0u) << "a process of the run is left";
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
        }
    }
}

// A SIGKILL of usbbench runs none of its clean-up: its run, readers and
// device die with it all the same, and the next usbbench in the same $TMPDIR
// removes the folder the killed one left and says so in one line, while the
// folder of a usbbench still running there stays.
TEST(Usbbench, ASigkillLeavesNoProcessAndTheNextRunRemovesWhatItLeft) {
    TempFolder tmpdir("usbbench-test", processTmpdir());
    ASSERT_NE(tmpdir.path(), "");
    // Killed in reportmon's step, with reportmon running as its reader.
    const char* const step = "round 1/1, reportmon, paced at 1,000/s";
    auto startRun = [&](const std::string& name) {
        auto bench = std::make_unique<ChildProcess>(
            std::vector<std::string>{USBBENCH_PATH, "--quick", "--reports", "200", "--paced", "50", "--trials", "2"},
            std::vector<std::string>{"TMPDIR=" + tmpdir.path(), "SIGKILL_STORY=" + name});
        const bool inAStep = bench->waitUntil(
            [&](const ChildOutput& output) { return output.ended || output.err.find(step) != std::string::npos; },
            std::chrono::steady_clock::now() + std::chrono::seconds(60));
        EXPECT_TRUE(inAStep && bench->waitExit(std::chrono::milliseconds(0)) == -1) << bench->stderrText();
        return bench;
    };
    auto stop = [](ChildProcess& bench) {
        bench.signal(SIGINT);
        EXPECT_EQ(bench.waitExit(std::chrono::seconds(30)), 128 + SIGINT) << bench.stderrText();
    };

    std::unique_ptr<ChildProcess> live = startRun("live");
    const std::set<std::string> withTheLiveRun = entriesOf(tmpdir.path());
    ASSERT_EQ(withTheLiveRun.size(), 1u) << listed(withTheLiveRun);

    std::unique_ptr<ChildProcess> killed = startRun("killed");
    // Inside the step, its reader running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    killed->signal(SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(killed->waitExit(std::chrono::seconds(10)), 128 + SIGKILL);
    EXPECT_EQ(processesLeftWhoseFileHolds("environ", "SIGKILL_STORY=killed", std::chrono::seconds(10)).size(), 0u)
        << "a process of the killed run is left";
    std::cout << "the killed run's processes gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt).count()
              << " ms after the SIGKILL\n";
    std::string leftNames;
    for (const std::string& name : entriesOf(tmpdir.path())) {
        if (withTheLiveRun.count(name) == 0) {
            leftNames += " " + name;
        }
    }
    EXPECT_NE(leftNames, "") << "the killed run left nothing for the next one to remove";

    std::unique_ptr<ChildProcess> next = startRun("next");
    stop(*next);
    const std::string said = "usbbench: removed from " + tmpdir.path() + " what a killed run left:" + leftNames + "\n";
    EXPECT_EQ(countOccurrences(next->stderrText(), said), 1) << next->stderrText();
    EXPECT_EQ(countOccurrences(next->stderrText(), "what a killed run left"), 1) << next->stderrText();
    EXPECT_EQ(listed(entriesOf(tmpdir.path())), listed(withTheLiveRun));

    EXPECT_EQ(live->waitExit(std::chrono::milliseconds(0)), -1) << "the live run ended: " << live->stderrText();
    stop(*live);
    EXPECT_EQ(listed(entriesOf(tmpdir.path())), "");
}

// Without a guest to boot, usbbench --kernel exits with the status that
// says so (69, as its --help gives it), not 127, which means the emulator
// cannot start: a caller tells the two apart without reading the message.
TEST(Usbbench, WithKernelAGuestThatCannotStartHasAStatusOfItsOwn) {
    ChildProcess bench({USBBENCH_PATH, "--kernel", "--quick"}, {"QEMU=/nonexistent/qemu", "REPORTMON_REQUIRE_KERNEL=0"});
    EXPECT_EQ(bench.waitExit(std::chrono::seconds(60)), 69) << bench.stderrText();
    EXPECT_NE(bench.stderrText().find("QEMU=/nonexistent/qemu names no program to run"), std::string::npos)
        << bench.stderrText();
}

}  // namespace
