// usbbench --kernel as a user runs it, from this machine: how its guest ends.
// One guest boot per test.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "kernel/guest_gone.h"
#include "kernel/unprivileged_user.h"
#include "support/own_tmpdir.h"
#include "support/temp_folder.h"

namespace {

constexpr auto kBoot = std::chrono::seconds(180);

// Starts usbbench --kernel --quick with `tmpdir` as its $TMPDIR and the
// results into `folder`, and waits until it runs in the guest: a step's
// line, "usbbench: 0:00 ...", comes from the usbbench in the guest. Empty
// when it runs there; else why not, and `skip` when the guest cannot boot here.
std::string startInTheGuest(ChildProcess& bench, bool& skip) {
    skip = false;
    if (!bench.waitUntil([](const ChildOutput& output) { return output.err.find("usbbench: 0:") != std::string::npos || output.ended; },
                         std::chrono::steady_clock::now() + kBoot) ||
        bench.stderrText().find("usbbench: 0:") == std::string::npos) {
        skip = bench.waitExit(std::chrono::seconds(1)) == 127 && bench.stderrText().find("(install the package") != std::string::npos;
        return "usbbench did not start in the guest: " + bench.stderrText();
    }
    return "";
}

// A usbbench --kernel killed outright, in the middle of its run in the guest,
// takes the guest with it: QEMU, whose command line names the folder of the
// results (exported to the guest), and the run's folder are gone within
// seconds, and nothing is left in the $TMPDIR it was given.
TEST(UsbbenchOnTheKernel, ASigkillTakesTheGuestWithIt) {
    TempFolder folder("usbbench-kernel-test");
    ASSERT_NE(folder.path(), "");
    TempFolder tmpdir("tmp", folder.path());
    ChildProcess bench({USBBENCH_PATH, "--kernel", "--quick", "--output", folder / "results.md"},
                       {"TMPDIR=" + tmpdir.path()});
    bool skip;
    std::string problem = startInTheGuest(bench, skip);
    if (skip) {
        GTEST_SKIP() << problem;
    }
    ASSERT_EQ(problem, "");
    std::string run = runFolderOfTheQemuNaming(folder.path());
    ASSERT_NE(run, "") << "no QEMU names the results' folder";
    bench.signal(SIGKILL);
    EXPECT_TRUE(guestGone(folder.path(), run)) << "the guest runs on, or its folder " << run << " is left";
    EXPECT_EQ(listed(entriesOf(tmpdir.path())), "");
}

// A Ctrl-C (one SIGINT) in the middle of the run reaches the usbbench in the
// guest, which stops its run there and ends by it: the host's usbbench exits
// with 130 once the guest is down, and leaves nothing behind either.
TEST(UsbbenchOnTheKernel, ASigintStopsTheRunInTheGuestWith130) {
    TempFolder folder("usbbench-kernel-test");
    ASSERT_NE(folder.path(), "");
    TempFolder tmpdir("tmp", folder.path());
    ChildProcess bench({USBBENCH_PATH, "--kernel", "--quick", "--output", folder / "results.md"},
                       {"TMPDIR=" + tmpdir.path()});
    bool skip;
    std::string problem = startInTheGuest(bench, skip);
    if (skip) {
        GTEST_SKIP() << problem;
    }
    ASSERT_EQ(problem, "");
    std::string run = runFolderOfTheQemuNaming(folder.path());
    ASSERT_NE(run, "") << "no QEMU names the results' folder";
    bench.signal(SIGINT);
    EXPECT_EQ(bench.waitExit(std::chrono::seconds(60)), 130) << bench.stderrText();
    EXPECT_NE(bench.stderrText().find("usbbench: SIGINT: the run, its readers and its device are stopped"), std::string::npos)
        << bench.stderrText();
    EXPECT_TRUE(guestGone(folder.path(), run)) << "the guest runs on, or its folder " << run << " is left";
    EXPECT_EQ(listed(entriesOf(tmpdir.path())), "");
}

// A user who cannot write the build folder (not its owner) still gets a
// guest: its cache goes under the user's $TMPDIR, as an installed tool's
// does, instead of into the build folder, where it could not be made.
TEST(UsbbenchOnTheKernel, BootsForAUserWhoCannotWriteTheBuildFolder) {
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
    EXPECT_EQ(bench.waitExit(std::chrono::seconds(60)), 130) << bench.stderrText();
    EXPECT_TRUE(guestGone(tmpdir.path(), run)) << "the guest runs on, or its folder " << run << " is left";
}

}  // namespace
