// run-in-guest as its users meet it, from this machine: where it may be run
// from, the status it hands back, and how its guest ends. Each test boots a
// guest with a cache of its own (seeded from the build's, so that nothing is
// rebuilt or probed), so that what is left behind is the test's own to see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kernel/guest_gone.h"
#include "kernel/unprivileged_user.h"
#include "support/temp_folder.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBoot = std::chrono::seconds(180);

// The run folders left in a cache.
int runFoldersIn(const std::string& cache) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) {
        count += entry.path().filename().string().rfind("run.", 0) == 0;
    }
    return count;
}

class GuestRunner : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(cache_.path(), "");
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(GUEST_CACHE, ignored)) {
            std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && (name == "accel" || name.rfind("initramfs-", 0) == 0)) {
                std::filesystem::copy_file(entry.path(), cache_ / name, ignored);
            }
        }
    }

    // run-in-guest with this test's cache, from folder `from`, leading a
    // process group of its own as at a terminal.
    std::unique_ptr<ChildProcess> start(const std::string& from, std::vector<std::string> command) {
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", from,
                                      RUN_IN_GUEST_PATH, "--cache", cache_.path(), "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        ChildOptions asAtATerminal;
        asAtATerminal.ownSession = true;
        asAtATerminal.extraEnv = {"REPORTMON_REQUIRE_KERNEL=0"};
        return std::make_unique<ChildProcess>(argv, asAtATerminal);
    }
    static bool skipped(ChildProcess& rig) {
        return rig.waitExit(0ms) == 77;
    }
    static bool waitForStdout(ChildProcess& rig, const std::string& text) {
        return rig.waitUntil([&](const ChildOutput& output) { return output.out.find(text) != std::string::npos || output.ended; },
                             std::chrono::steady_clock::now() + kBoot) &&
               rig.stdoutText().find(text) != std::string::npos;
    }
    // Whether, in time (goneInTime), no QEMU of this test runs and no run folder is left.
    bool guestGone() {
        return goneInTime([&] { return noProcessNames(cache_.path()) && runFoldersIn(cache_.path()) == 0; });
    }

    TempFolder cache_{"guest-cache"};
};

// The guest's /tmp is its own: a folder of this machine's /tmp, whose name
// holds a space and a comma, is the current one there too, the command in
// it runs, and what it writes there lands here.
TEST_F(GuestRunner, RunsFromAFolderUnderTmpAndHandsBackTheCommandsStatus) {
    TempFolder here("run in, guest", "/tmp");
    ASSERT_NE(here.path(), "");
    std::string tool = here.write("my tool", "#!/bin/sh\necho \"in $(pwd)\"\necho made > made.txt\nexit 7\n");
    chmod(tool.c_str(), 0755);
    auto rig = start(here.path(), {"./my tool"});
    int status = rig->waitExit(kBoot);
    if (skipped(*rig)) {
        GTEST_SKIP() << rig->stderrText();
    }
    EXPECT_EQ(status, 7) << rig->stderrText();
    EXPECT_EQ(rig->stdoutText(), "in " + here.path() + "\n");
    std::ifstream made(here / "made.txt");
    std::string line;
    EXPECT_TRUE(std::getline(made, line) && line == "made") << "nothing written back";
    EXPECT_TRUE(guestGone());
}

// --cpus sets the guest's CPU count (usbbench's side-by-side run needs
// three); a count that is no number from 1 on is refused before any boot.
// Values follow their option as the next word or after '=', an --env's
// own '=' kept.
TEST_F(GuestRunner, CpusSetsTheGuestsCpuCount) {
    auto with = [&](std::vector<std::string> options) {
        std::vector<std::string> argv{RUN_IN_GUEST_PATH, "--cache", cache_.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", "sh", "-c", "nproc; echo \"$GREETING\""});
        return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"REPORTMON_REQUIRE_KERNEL=0"});
    };
    for (const char* bad : {"0", "two", "", "03"}) {
        for (const std::vector<std::string>& options : {std::vector<std::string>{"--cpus", bad}, {"--cpus=" + std::string(bad)}}) {
            auto rig = with(options);
            EXPECT_EQ(rig->waitExit(30s), 2) << "--cpus '" << bad << "': " << rig->stderrText();
            EXPECT_NE(rig->stderrText().find("--cpus needs a number from 1 on"), std::string::npos) << rig->stderrText();
        }
    }
    auto rig = with({"--cpus=3", "--env=GREETING=a=b"});
    int status = rig->waitExit(kBoot);
    if (skipped(*rig)) {
        GTEST_SKIP() << rig->stderrText();
    }
    EXPECT_EQ(status, 0) << rig->stderrText();
    EXPECT_EQ(rig->stdoutText(), "3\na=b\n");
    EXPECT_TRUE(guestGone());
}

// The guest runs as long as its command: only --timeout (1 to 86400 s) puts
// a limit on it, and a guest that outlives it ends with 125 and a message
// that says how to give it longer. A stand-in for QEMU tells the limit it
// runs under and hangs where asked, so that no boot is waited for.
TEST_F(GuestRunner, TheGuestHasATimeLimitOnlyWhenOneIsGiven) {
    const std::string report = cache_ / "limit";
    auto run = [&](std::vector<std::string> options, bool hangs) {
        std::remove(report.c_str());
        std::vector<std::string> argv{RUN_IN_GUEST_PATH, "--cache", cache_.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", "true"});
        ChildOptions standIn;
        standIn.extraEnv = {"REPORTMON_REQUIRE_KERNEL=0", "RIG_ACCEL=tcg", "QEMU=" STAND_IN_QEMU_PATH,
                            "STAND_IN_REPORT=" + report, hangs ? "STAND_IN_HANGS=1" : "STAND_IN_HANGS=0"};
        ChildRun rig = ChildProcess::run(argv, standIn);
        std::ifstream file(report);
        std::string limit;
        std::getline(file, limit);
        return std::make_pair(rig, limit);
    };
    struct Case {
        std::vector<std::string> options;
        bool hangs;
        int status;
        std::string limit;  // what the stand-in saw; empty: it was not started
        std::string error;  // how standard error begins
    } cases[] = {
        {{}, false, 0, "limit none", ""},
        {{"--timeout", "86400"}, false, 0, "limit 86400", ""},
        {{"--timeout=60"}, false, 0, "limit 60", ""},
        {{"--timeout", "1"}, true, 125, "limit 1",
         "run-in-guest: the guest did not finish within 1 s (--timeout 1; a larger one, up to 86400, or none gives it "
         "longer)\n"},
    };
    for (const Case& c : cases) {
        auto [rig, limit] = run(c.options, c.hangs);
        if (rig.status == 77) {
            GTEST_SKIP() << rig.err;
        }
        const std::string name = c.options.empty() ? "no --timeout" : c.options.back();
        EXPECT_EQ(rig.status, c.status) << name << ": " << rig.err;
        EXPECT_EQ(limit, c.limit) << name;
        EXPECT_EQ(rig.err.substr(0, c.error.size()), c.error) << name;
    }
    for (const std::string bad : {"0", "090", "", "1.5", "86401", "123456789012345678901"}) {
        for (const std::vector<std::string>& options : {std::vector<std::string>{"--timeout", bad}, {"--timeout=" + bad}}) {
            auto [rig, limit] = run(options, false);
            EXPECT_EQ(rig.status, 2) << options.back() << ": " << rig.err;
            EXPECT_EQ(rig.err, "run-in-guest: --timeout needs a number of seconds from 1 to 86400\n") << options.back();
            EXPECT_EQ(limit, "") << options.back() << " started QEMU";
        }
    }
}

TEST_F(GuestRunner, ASigkillLeavesNoQemuAndNoRunFolderBehind) {
    auto rig = start(".", {"/bin/sh", "-c", "echo up; sleep 300"});
    if (!waitForStdout(*rig, "up\n")) {
        if (skipped(*rig)) {
            GTEST_SKIP() << rig->stderrText();
        }
        FAIL() << "the command did not start: " << rig->stderrText();
    }
    rig->signal(SIGKILL);
    EXPECT_TRUE(guestGone());
    EXPECT_NE(rig->waitExit(20s), -1) << "the guest's output is still open";
}

// A Ctrl-C goes on to the command, which here takes it; a second one stops
// the guest and says so, and SIGTERM and Ctrl-\ (SIGQUIT) do at once. The
// first comes as a terminal sends it, to the whole process group, which
// QEMU is not in: it would end there.
TEST_F(GuestRunner, ASecondCtrlCOrASigtermStopsTheGuest) {
    for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
        auto rig = start(".", {"/bin/sh", "-c", "trap 'echo INT' INT; echo up; while :; do sleep 1; done"});
        if (!waitForStdout(*rig, "up\n")) {
            if (skipped(*rig)) {
                GTEST_SKIP() << rig->stderrText();
            }
            FAIL() << "the command did not start: " << rig->stderrText();
        }
        if (signal == SIGINT) {
            rig->signalGroup(SIGINT);
            ASSERT_TRUE(waitForStdout(*rig, "up\nINT\n")) << rig->stderrText();
            EXPECT_EQ(rig->waitExit(2s), -1) << "the first Ctrl-C ended the guest";
        }
        rig->signal(signal);
        EXPECT_EQ(rig->waitExit(30s), 128 + signal) << rig->stderrText();
        EXPECT_TRUE(guestGone()) << signal;
        EXPECT_EQ(rig->stderrText(),
                  signal == SIGINT ? "run-in-guest: a second Ctrl-C: stopping the guest, and the command with it\n" : "")
            << signal;
    }
}

// A Ctrl-C while the guest boots ends it without a word from QEMU.
TEST_F(GuestRunner, ACtrlCDuringTheBootEndsQuietly) {
    auto rig = start(".", {"/bin/true"});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (noProcessNames("-pidfile" + std::string(1, '\0') + cache_.path()) && rig->waitExit(0ms) == -1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (skipped(*rig)) {
        GTEST_SKIP() << rig->stderrText();
    }
    std::this_thread::sleep_for(1s);  // QEMU is under way
    rig->signal(SIGINT);
    EXPECT_EQ(rig->waitExit(30s), 130);
    EXPECT_EQ(rig->stderrText(), "");
    EXPECT_TRUE(guestGone());
}

// What boots no guest: the help, a QEMU that is not there, a cache that
// cannot be written.
TEST(GuestRunnerOptions, HelpShowsTheUsageTheOptionsAndEveryStatus) {
    for (const char* option : {"--help", "-h"}) {
        ChildRun run = ChildProcess::run({RUN_IN_GUEST_PATH, option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.err, "") << option;
        for (const char* text : {"  run-in-guest [--cache DIR]", "--export DIR ", "--timeout SECONDS ", "--missing-status N ", "-h, --help ",
                                 "QEMU=PROGRAM", "Exit status: the command's", "129, 130, 131, 143"}) {
            EXPECT_NE(run.out.find(text), std::string::npos) << option << " does not show " << text << ":\n" << run.out;
        }
        EXPECT_EQ(run.out.find("set -eu"), std::string::npos) << "more than the comment:\n" << run.out;
    }
}

TEST(GuestRunnerOptions, AQemuGivenThatIsNotThereIsNamedWithoutAPackage) {
    ChildRun run = ChildProcess::run({"/usr/bin/env", "QEMU=/no/such/qemu", "REPORTMON_REQUIRE_KERNEL=0", RUN_IN_GUEST_PATH,
                                      "--missing-status", "127", "--", "true"});
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.err, "run-in-guest: QEMU=/no/such/qemu names no program to run (without QEMU, qemu-system-x86_64 runs)\n");
}

// `run-in-guest --print-kernel` with `root`'s boot/ and modules/ in place of
// this machine's /boot and /lib/modules, in a mount namespace of its own;
// status -1 with the reason in `err` where no such namespace can be made.
ChildRun printKernelOver(const TempFolder& root) {
    const std::string standIn =
        "mount --bind \"$1/boot\" /boot && mount --bind \"$1/modules\" /lib/modules || exit 99\n"
        "exec \"$2\" --print-kernel\n";
    ChildRun run = ChildProcess::run({"/usr/bin/env", "REPORTMON_REQUIRE_KERNEL=0", "unshare", "--mount",
                                      "--propagation", "private", "/bin/sh", "-c", standIn, "sh", root.path(),
                                      RUN_IN_GUEST_PATH});
    if (run.status == 99 || run.err.rfind("unshare:", 0) == 0) {
        run.status = -1;
        run.err = "no mount namespace with a /boot of the test's own: " + run.err;
    }
    return run;
}

// The guest boots the newest kernel image that it can read and whose USB/IP
// modules are there; what it prints is the release that tools name.
TEST(GuestRunnerOptions, PrintKernelNamesTheNewestBootImageWithItsModules) {
    TempFolder root("guest-root");
    ASSERT_NE(root.path(), "");
    std::filesystem::create_directories(root / "boot");
    std::filesystem::create_directories(root / "modules");
    ChildRun none = printKernelOver(root);
    if (none.status == -1) {
        GTEST_SKIP() << none.err;
    }
    EXPECT_EQ(none.status, 77);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "run-in-guest: no readable /boot/vmlinuz-* with its modules (install the package "
                        "linux-image-amd64: apt-get install linux-image-amd64); skipped\n");

    for (const char* version : {"6.1.0-9-amd64", "6.1.0-10-amd64", "6.1.0-11-amd64", "6.1.0-12-amd64"}) {
        root.write(std::string("boot/vmlinuz-") + version, "");
        // The newest has no modules.
        if (std::string(version) != "6.1.0-12-amd64") {
            std::filesystem::create_directories(root / ("modules/" + std::string(version) + "/kernel/drivers/usb/usbip"));
        }
    }
    root.write("boot/config-6.1.0-13-amd64", "");
    ChildRun newest = printKernelOver(root);
    EXPECT_EQ(newest.status, 0) << newest.err;
    EXPECT_EQ(newest.out, "6.1.0-11-amd64\n");
    std::filesystem::permissions(root / "boot/vmlinuz-6.1.0-11-amd64", std::filesystem::perms::none);
    if (access((root / "boot/vmlinuz-6.1.0-11-amd64").c_str(), R_OK) != 0) {  // root reads it all the same
        EXPECT_EQ(printKernelOver(root).out, "6.1.0-10-amd64\n");
    }
}

// Root may write anywhere: as nobody, a cache in a folder of root's own.
TEST(GuestRunnerOptions, ACacheFolderThatCannotBeWrittenIsNamed) {
    TempFolder owned("guest-cache");
    ASSERT_NE(owned.path(), "");
    chmod(owned.path().c_str(), 0755);
    std::string whyNot;
    std::vector<std::string> argv = asNobody({RUN_IN_GUEST_PATH, "--cache", owned / "cache", "--", "true"}, whyNot);
    if (argv.empty()) {
        GTEST_SKIP() << whyNot;
    }
    ChildOptions options;
    options.searchPath = true;
    options.extraEnv = {"REPORTMON_REQUIRE_KERNEL=0"};
    ChildRun run = ChildProcess::run(argv, options);
    if (run.status == 77) {
        GTEST_SKIP() << run.err;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "run-in-guest: cannot write to the cache folder " + owned / "cache" +
                           ": give one of your own with --cache DIR\n");
}

}  // namespace
