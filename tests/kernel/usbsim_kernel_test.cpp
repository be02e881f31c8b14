// usbsim --kernel, run from this machine: it boots the guest, runs the same
// script and COMMAND there against the device served over USB/IP, and hands
// back COMMAND's output and exit status. One guest boot per test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "kernel/guest_gone.h"
#include "recorded_run.h"
#include "support/temp_folder.h"

namespace {

const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";
constexpr auto kBootAndRun = std::chrono::seconds(180);

// Scripts and commands in a folder of the test's own, under this machine's
// /tmp: a script reaches the guest's usbsim handed on, a COMMAND there only
// when usbsim has its folder exported.
class UsbsimOnTheKernel : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(folder_.path(), ""); }
    std::string writeScript(const std::string& name, const std::string& text) { return folder_.write(name, text); }
    TempFolder folder_{"usbsim-kernel-test"};
};

struct GuestRun {
    bool guestMissing = false;  // run-in-guest named a package to install
    int status = -1;
    std::string out;
    std::string err;
};

GuestRun runOnTheKernel(std::vector<std::string> args) {
    args.insert(args.begin(), {USBSIM_PATH, "--kernel"});
    ChildProcess sim(args);
    GuestRun run;
    run.status = sim.waitExit(kBootAndRun);
    run.out = sim.stdoutText();
    run.err = sim.stderrText();
    run.guestMissing = run.status == 127 && run.err.find("(install the package") != std::string::npos;
    return run;
}

std::string streamLines(unsigned first, unsigned count) {
    std::string lines;
    for (unsigned i = first; i < first + count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x \n", i & 0xff, i >> 8, (i * 7 + 62) & 0xff,
                      (i * 7 + 93) & 0xff, (i * 7 + 124) & 0xff);
        lines += line;
    }
    return lines;
}

TEST_F(UsbsimOnTheKernel, TheDemoPrintsWhatItPrintsOnTheEmulator) {
    GuestRun run = runOnTheKernel({});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    const std::string& out = run.out;
    const std::string& err = run.err;
    ASSERT_EQ(run.status, 0) << err;
    int failedAttempts = countOccurrences(err, "Cannot open device\n");
    EXPECT_GE(failedAttempts, 1) << "no attempt while the device was away";
    EXPECT_EQ(err, repeated("Cannot open device\n", failedAttempts));
    EXPECT_EQ(out, "Kernel Driver Active\nKernel Driver Detached!\n" + streamLines(0, 150) +
                       "Device not connected error...\n" + repeated(kQueryLine, failedAttempts + 1) +
                       "Kernel Driver Active\nKernel Driver Detached!\n" + streamLines(150, 100) +
                       "Data read: 1 2 3 4 5 \n" + kExitLine);
}

// On the kernel a refused claim is another process's claim: to take the
// interface that process had to detach usbhid first, so the refused attempt
// finds no driver to detach, and nothing binds usbhid again afterwards. The
// emulator prints the same.
TEST_F(UsbsimOnTheKernel, AScriptOfFaults) {
    const std::string script = TEST_SCRIPTS_DIR "/faults.txt";  // as on the emulator
    GuestRun run = runOnTheKernel({"--script", script});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    const std::string& out = run.out;
    const std::string& err = run.err;
    ASSERT_EQ(run.status, 0) << err;
    int failedOpens = countOccurrences(err, "Cannot open device\n");
    EXPECT_EQ(err, repeated("Cannot open device\n", failedOpens) + "Cannot claim interface\n");
    EXPECT_EQ(out, "Kernel Driver Active\nKernel Driver Detached!\n"
                   "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \n"  // the errors in between print nothing
                   "Device not connected error...\n" +
                       repeated(kQueryLine, failedOpens + 2) +  // the failed opens, the refused claim, the open
                       "Data read: 3 0 0 0 0 \nData read: 4 0 0 0 0 \n" + kExitLine);
}

TEST_F(UsbsimOnTheKernel, ShowsWhatAProgramBuiltOnUsblinkWrites) {
    std::string script = writeScript("kernel-plugged.txt", "plug\n");
    GuestRun run = runOnTheKernel({"--script", script, "--", USBLINK_WRITER_PATH, "11", "22", "fe"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    const std::string& out = run.out;
    const std::string& err = run.err;
    ASSERT_EQ(run.status, 0) << err;
    EXPECT_EQ(err, "usbsim: OUT 0x01: 11 22 fe\n");
    EXPECT_EQ(out, "wrote 3 bytes\n" + kExitLine);
}

// The same script as on the emulator, with the same reads.
TEST_F(UsbsimOnTheKernel, AReaderGetsTheReportsAndFailuresInTheOrderOfTheScript) {
    const std::string script = TEST_SCRIPTS_DIR "/ordered.txt";
    GuestRun run = runOnTheKernel({"--script", script, "--", USBLINK_READER_PATH, "9"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "opened\n1 0a\n1 0b\n-1\n1 0c\n-1\n-1\n1 0d\n0\n64 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n" + kExitLine);
    EXPECT_EQ(run.err, "");
}

// A refused claim at the top of a script is in place before COMMAND starts:
// the claim usbsim holds has taken interface 0 from usbhid (sysfs shows
// usbfs bound) by the time COMMAND's first look comes, however soon.
TEST_F(UsbsimOnTheKernel, ARefusedClaimAtTheTopIsInPlaceBeforeCommandStarts) {
    std::string script = writeScript("kernel-refused.txt", "plug driver\nrefuse-claim\n");
    GuestRun run = runOnTheKernel({"--script", script, "--", "/bin/sh", "-c",
                                   "for d in /sys/bus/usb/devices/*; do "
                                   "[ \"$(cat \"$d/idVendor\" 2>/dev/null)\" = 2833 ] && "
                                   "basename \"$(readlink \"$d/${d##*/}:1.0/driver\")\"; done; exit 0"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "usbfs\n") << run.err;
}

// A Ctrl-C on usbsim --kernel reaches COMMAND in the guest, as on the
// emulator: here reportmon, waiting after a failed first open, ends with its
// exit line and status 0.
TEST_F(UsbsimOnTheKernel, ACtrlCReachesTheCommandInTheGuest) {
    std::string script = writeScript("kernel-absent.txt", "pause 120s\n");
    ChildProcess sim({USBSIM_PATH, "--kernel", "--script", script});
    if (!sim.waitForStderr("Unable to open device initially.\n", 1, kBootAndRun)) {
        std::string err = sim.stderrText();
        if (sim.waitExit(std::chrono::seconds(1)) == 127 && err.find("(install the package") != std::string::npos) {
            GTEST_SKIP() << err;
        }
        FAIL() << "reportmon did not start in the guest: " << err;
    }
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), kExitLine);
    EXPECT_EQ(sim.stderrText(), "usbsim: warning: " + script +
                                    ": the script never plugs the device in ('plug'), so COMMAND will not find it\n"
                                    "Cannot open device\nUnable to open device initially.\n");
}

// The capture made in the guest while reportmon ran, replayed through the
// kernel: the recorded lines, and the recorded gaps within 300 ms and 20 %
// (the guest is emulated, and its output comes back over a virtual console).
TEST_F(UsbsimOnTheKernel, AReplayedCaptureGivesTheRecordedRun) {
    const std::string captures = TEST_CAPTURES_DIR;
    ChildProcess sim({USBSIM_PATH, "--kernel", "--replay", captures + "/recorded.pcap"});
    std::map<std::string, std::chrono::steady_clock::time_point> arrived;
    bool lastLine = recorded::untilTheLastLine(sim, kBootAndRun, arrived);
    if (!lastLine && sim.waitExit(std::chrono::seconds(1)) == 127 &&
        sim.stderrText().find("(install the package") != std::string::npos) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_TRUE(lastLine) << sim.stdoutText() << sim.stderrText();
    sim.signal(SIGINT);  // reaches the usbsim in the guest, which passes it on and pulls the device
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << sim.stderrText();
    recorded::expectTheRecordedRun(sim.stdoutText(), arrived, captures + "/recorded-reportmon.out", 1, 300, 0.2);
    EXPECT_NE(sim.stderrText().find("Cannot open device"), std::string::npos) << "no attempt while unplugged";
}

// The script is read once, on this machine, and handed to the usbsim in the
// guest: there a pipe has nothing left, and /dev/stdin is the guest's own.
TEST_F(UsbsimOnTheKernel, AScriptThroughAPipeIsReadOnce) {
    ChildProcess sim({"/bin/sh", "-c", "printf 'plug\\nreport 07\\n' | \"$0\" --kernel --script /dev/stdin -- \"$1\" 1",
                      USBSIM_PATH, USBLINK_READER_PATH});
    const int status = sim.waitExit(kBootAndRun);
    if (status == 127 && sim.stderrText().find("(install the package") != std::string::npos) {
        GTEST_SKIP() << sim.stderrText();
    }
    EXPECT_EQ(status, 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "opened\n1 07\n" + kExitLine);
    EXPECT_EQ(sim.stderrText(), "");
}

// The script is read on this machine, before any guest boots: with no QEMU
// to be found, a bad script is still reported as on the emulator.
TEST_F(UsbsimOnTheKernel, ABadScriptIsReportedBeforeAGuestBoots) {
    std::string script = writeScript("kernel-bad.txt", "plug\njump 3\n");
    ChildProcess sim({USBSIM_PATH, "--kernel", "--script", script}, {"QEMU=/nonexistent/qemu"});
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(20)), 2);
    EXPECT_EQ(sim.stderrText().rfind("usbsim: " + script + ":2: unknown step 'jump'", 0), 0u) << sim.stderrText();
    EXPECT_EQ(sim.stderrText().find("run-in-guest"), std::string::npos) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "");
}

// COMMAND's arguments reach it untouched, --kernel among them, and its exit
// status comes back.
TEST_F(UsbsimOnTheKernel, PassesTheCommandsArgumentsAndStatusOn) {
    std::string script = writeScript("plugged.txt", "plug\n");
    GuestRun run = runOnTheKernel({"--script", script, "--", "/bin/sh", "-c", "echo \"$@\"; exit 7", "sh", "--kernel",
                                   "--in-kernel-guest"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.out, "--kernel --in-kernel-guest\n");
}

// A usbsim --kernel killed outright takes its guest with it: QEMU, whose
// command line names COMMAND's folder (exported to the guest), and the
// run's folder are gone within seconds.
TEST_F(UsbsimOnTheKernel, ASigkillTakesTheGuestWithIt) {
    std::string script = writeScript("long.txt", "plug\npause 120s\n");
    std::string command = writeScript("up.sh", "#!/bin/sh\necho up; sleep 300\n");
    ASSERT_EQ(chmod(command.c_str(), 0700), 0);
    ChildProcess sim({USBSIM_PATH, "--kernel", "--script", script, "--", command});
    if (!sim.waitUntil([](const ChildOutput& output) { return output.out == "up\n" || output.ended; },
                       std::chrono::steady_clock::now() + kBootAndRun) ||
        sim.stdoutText() != "up\n") {
        if (sim.waitExit(std::chrono::seconds(1)) == 127 && sim.stderrText().find("(install the package") != std::string::npos) {
            GTEST_SKIP() << sim.stderrText();
        }
        FAIL() << "COMMAND did not start in the guest: " << sim.stderrText();
    }
    std::string run = runFolderOfTheQemuNaming(folder_.path());
    ASSERT_NE(run, "") << "no QEMU names COMMAND's folder";
    sim.signal(SIGKILL);
    EXPECT_TRUE(guestGone(folder_.path(), run)) << "the guest runs on, or its folder " << run << " is left";
}

// A COMMAND that ignores Ctrl-C ends on the second, which is said: the guest
// goes with it, and usbsim's status names the signal. (run-in-guest's own
// tests cover Ctrl-\, which usbsim --kernel leaves to it.)
TEST_F(UsbsimOnTheKernel, ASecondCtrlCEndsTheCommandAndTheGuest) {
    std::string script = writeScript("long.txt", "plug\npause 120s\n");
    // A file of this test's folder, so that QEMU's command line names it.
    std::string command = writeScript("deaf.sh", "#!/bin/sh\ntrap '' INT; echo up; while sleep 0.1; do :; done\n");
    ASSERT_EQ(chmod(command.c_str(), 0700), 0);
    ChildProcess sim({USBSIM_PATH, "--kernel", "--script", script, "--", command});
    if (!sim.waitUntil([](const ChildOutput& output) { return output.out == "up\n" || output.ended; },
                       std::chrono::steady_clock::now() + kBootAndRun) ||
        sim.stdoutText() != "up\n") {
        if (sim.waitExit(std::chrono::seconds(1)) == 127 &&
            sim.stderrText().find("(install the package") != std::string::npos) {
            GTEST_SKIP() << sim.stderrText();
        }
        FAIL() << "COMMAND did not start in the guest: " << sim.stderrText();
    }
    std::string run = runFolderOfTheQemuNaming(folder_.path());
    ASSERT_NE(run, "") << "no QEMU names COMMAND's folder";
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(1)), -1) << "the first Ctrl-C only goes on to COMMAND";
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 128 + SIGINT) << sim.stderrText();
    EXPECT_NE(sim.stderrText().find("a second Ctrl-C: stopping the guest"), std::string::npos)
        << sim.stderrText();
    EXPECT_TRUE(guestGone(folder_.path(), run)) << "the guest runs on, or its folder " << run << " is left";
}

}  // namespace
