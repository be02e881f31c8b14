// usbbench --kernel as a user runs it, from this machine: how its guest ends.
// One guest boot per test.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "guest/guest_launcher.h"
#include "kernel/guest_gone.h"
#include "kernel/unprivileged_user.h"
#include "support/own_tmpdir.h"
#include "support/temp_folder.h"
#include "support/time_bounds.h"

namespace {

const auto kBoot = scaledBound(std::chrono::seconds(180));

// Starts usbbench --kernel --quick with `tmpdir` as its $TMPDIR and the
// results into `folder`, and waits until it runs in the guest: a step's
// line, "usbbench: 0:00 ...", comes from the usbbench in the guest. Empty
// when it runs there; else why not, and `skip` when the guest cannot boot here.
std::string startInTheGuest(ChildProcess& bench, bool& skip) {
    skip = false;
    if (!bench.waitUntil([](const ChildOutput& output) { return output.err.find("usbbench: 0:") != std::string::npos || output.ended; },
                         std::chrono::steady_clock::now() + kBoot) ||
        bench.stderrText().find("usbbench: 0:") == std::string::npos) {
        skip = bench.waitExit(std::chrono::seconds(1)) == kGuestCannotStart;
        return "usbbench did not start in the guest: " + bench.stderrText();
    }
    return "";
}

// usbbench --kernel --quick, its results into a folder of its own and its
// $TMPDIR a folder in that one, started and found running in the guest,
// where its QEMU names the results' folder; skipped where no guest boots.
class UsbbenchOnTheKernel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(folder_.path(), "");
        bench_ = std::make_unique<ChildProcess>(arguments(), std::vector<std::string>{"TMPDIR=" + tmpdir_.path()});
        bool skip;
        std::string problem = startInTheGuest(*bench_, skip);
        if (skip) {
            GTEST_SKIP() << problem;
        }
        ASSERT_EQ(problem, "");
        run_ = runFolderOfTheQemuNaming(folder_.path());
        ASSERT_NE(run_, "") << "no QEMU names the results' folder";
    }
    virtual std::vector<std::string> arguments() {
        return {USBBENCH_PATH, "--kernel", "--quick", "--output", folder_ / "results.md"};
    }
    // Whether the guest and its run folder have gone, and nothing is left in $TMPDIR.
    void expectNothingLeft() {
        EXPECT_TRUE(guestGone(folder_.path(), run_)) << "the guest runs on, or its folder " << run_ << " is left";
        EXPECT_EQ(listed(entriesOf(tmpdir_.path())), "");
    }

    TempFolder folder_{"usbbench-kernel-test"};
    TempFolder tmpdir_{"tmp", folder_.path()};
    std::unique_ptr<ChildProcess> bench_;
    std::string run_;
};

// A usbbench --kernel killed outright, in the middle of its run in the guest,
// takes the guest with it: QEMU, whose command line names the folder of the
// results (exported to the guest), and the run's folder are gone within
// seconds, and nothing is left in the $TMPDIR it was given.
TEST_F(UsbbenchOnTheKernel, ASigkillTakesTheGuestWithIt) {
    bench_->signal(SIGKILL);
    expectNothingLeft();
}

// A Ctrl-C (one SIGINT) in the middle of the run reaches the usbbench in the
// guest, which stops its run there and ends by it: the host's usbbench exits
// with 130 once the guest is down, and leaves nothing behind either.
TEST_F(UsbbenchOnTheKernel, ASigintStopsTheRunInTheGuestWith130) {
    bench_->signal(SIGINT);
    EXPECT_EQ(bench_->waitExit(scaledBound(std::chrono::seconds(60))), 130) << bench_->stderrText();
    EXPECT_NE(bench_->stderrText().find("usbbench: SIGINT: the run, its readers and its device are stopped"),
              std::string::npos)
        << bench_->stderrText();
    expectNothingLeft();
}

// The side-by-side run boots the guest once for each of its boots, from a
// run of its own, which hands its rounds back in a folder of its $TMPDIR:
// the guest of the boot under way goes with it as well.
class UsbbenchSideBySideOnTheKernel : public UsbbenchOnTheKernel {
protected:
    std::vector<std::string> arguments() override {
        return {USBBENCH_PATH, "--kernel", "--side-by-side", "--quick", "--output", folder_ / "results.md"};
    }
};

// A SIGKILL leaves the run's own folder in $TMPDIR, as it does for every
// run that a watcher cleans up after, but not the guest.
TEST_F(UsbbenchSideBySideOnTheKernel, ASigkillTakesTheGuestWithIt) {
    bench_->signal(SIGKILL);
    EXPECT_TRUE(guestGone(folder_.path(), run_)) << "the guest runs on, or its folder " << run_ << " is left";
}

// There the first Ctrl-C ends the guest at once, with the run.
TEST_F(UsbbenchSideBySideOnTheKernel, ASigintEndsTheGuestAndTheRunWith130) {
    bench_->signal(SIGINT);
    EXPECT_EQ(bench_->waitExit(scaledBound(std::chrono::seconds(30))), 130) << bench_->stderrText();
    EXPECT_NE(bench_->stderrText().find("usbbench: SIGINT: the run, its readers and its device are stopped"),
              std::string::npos)
        << bench_->stderrText();
    expectNothingLeft();
}

// On the gadget, the device's controller takes reports ahead of the host's
// reads: a short run counts on them, and finds every reader read every report.
class UsbbenchOnTheGadget : public UsbbenchOnTheKernel {
protected:
    std::vector<std::string> arguments() override {
        return {USBBENCH_PATH, "--gadget", "--quick", "--reports", "100", "--paced", "50", "--trials", "1",
                "--memory", "200", "--replugs", "1", "--output", folder_ / "results.md"};
    }
};

TEST_F(UsbbenchOnTheGadget, AShortRunFindsEveryReaderReadEveryReport) {
    EXPECT_EQ(bench_->waitExit(scaledBound(std::chrono::seconds(600))), 0) << bench_->stderrText();
    EXPECT_EQ(bench_->stderrText().find("incomplete"), std::string::npos) << bench_->stderrText();
    expectNothingLeft();
}

// A user who cannot write the build folder (not its owner) still gets a
// guest: its cache goes under the user's $TMPDIR, as an installed tool's
// does, instead of into the build folder, where it could not be made.
TEST(UsbbenchOnTheKernelAsAnotherUser, BootsForAUserWhoCannotWriteTheBuildFolder) {
    const std::string build = std::string(USBBENCH_PATH).substr(0, std::string(USBBENCH_PATH).rfind('/'));
    std::string whyNot;
    std::vector<std::string> argv = asNobody({USBBENCH_PATH, "--kernel", "--quick"}, whyNot);
    if (argv.empty()) {
        GTEST_SKIP() << whyNot;
    }
    ChildOptions options;
    options.searchPath = true;
    ChildRun writable = ChildProcess::run(asNobody({"/bin/sh", "-c", "test -w \"$1\"", "sh", build}, whyNot), options);
    ASSERT_EQ(writable.status, 1) << "nobody may write " << build << ", which shows nothing";
    // Under /tmp, which nobody can reach, whatever this process's $TMPDIR is.
    TempFolder tmpdir("usbbench-nobody", "/tmp");
    ASSERT_NE(tmpdir.path(), "");
    ASSERT_EQ(chown(tmpdir.path().c_str(), kNobody, kNobody), 0);
    options.extraEnv = {"TMPDIR=" + tmpdir.path()};
    ChildProcess bench(argv, options);
    bool skip;
    std::string problem = startInTheGuest(bench, skip);
    if (skip) {
        GTEST_SKIP() << problem;
    }
    ASSERT_EQ(problem, "");
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_directory(tmpdir / ("reportmon-guest-" + std::to_string(kNobody)), error))
        << "the guest's cache is not in nobody's $TMPDIR";
    std::string run = runFolderOfTheQemuNaming(tmpdir.path());
    EXPECT_NE(run, "") << "no QEMU names the cache in nobody's $TMPDIR";
    bench.signal(SIGINT);
    EXPECT_EQ(bench.waitExit(scaledBound(std::chrono::seconds(60))), 130) << bench.stderrText();
    EXPECT_TRUE(guestGone(tmpdir.path(), run)) << "the guest runs on, or its folder " << run << " is left";
}

}  // namespace
