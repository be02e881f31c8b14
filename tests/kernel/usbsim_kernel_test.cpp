// usbsim --kernel, run from this machine: it boots the guest, runs the script
// and COMMAND there against the device served over USB/IP, and hands back
// COMMAND's output and exit status. One guest boot per run. The stories told
// on every transport are in tests/suite/usbsim_stories.cpp; here are those of
// the guest alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "device_ids.h"
#include "kernel/guest_gone.h"
#include "usbsim_fixture.h"

INSTANTIATE_TEST_SUITE_P(, UsbsimOn, testing::ValuesIn(guestTransports()), transportName);

namespace {

// Scripts and commands in a folder of the test's own, under this machine's
// /tmp: a script reaches the guest's usbsim handed on, a COMMAND there only
// when usbsim has its folder exported.
class UsbsimOnTheKernel : public Usbsim {
protected:
    TransportKind transport() const override { return TransportKind::Usbip; }
    // Waits for COMMAND, which says "up" first, to start in the guest; the
    // test is skipped or failed when it does not.
    void awaitCommand(ChildProcess& sim) {
        if (sim.waitUntil([](const ChildOutput& output) { return output.out == "up\n" || output.ended; },
                          std::chrono::steady_clock::now() + within(std::chrono::seconds(20))) &&
            sim.stdoutText() == "up\n") {
            return;
        }
        const int status = sim.waitExit(std::chrono::seconds(1));
        if (cannotStartHere(status)) {
            GTEST_SKIP() << sim.stderrText();
        }
        FAIL() << "COMMAND did not start in the guest: " << sim.stderrText();
    }
};

// A refused claim at the top of a script is in place before COMMAND starts:
// the claim usbsim holds has taken interface 0 from usbhid (sysfs shows
// usbfs bound) by the time COMMAND's first look comes, however soon.
TEST_F(UsbsimOnTheKernel, ARefusedClaimAtTheTopIsInPlaceBeforeCommandStarts) {
    std::string script = writeScript("kernel-refused.txt", "plug driver\nrefuse-claim\n");
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", kDeviceVendorId);
    ChildProcess sim(usbsim({"--script", script, "--", "/bin/sh", "-c",
                             "for d in /sys/bus/usb/devices/*; do "
                             "[ \"$(cat \"$d/idVendor\" 2>/dev/null)\" = " + std::string(vendor) + " ] && "
                             "basename \"$(readlink \"$d/${d##*/}:1.0/driver\")\"; done; exit 0"}));
    const int status = sim.waitExit(within(std::chrono::seconds(20)));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    EXPECT_EQ(status, 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "usbfs\n") << sim.stderrText();
}

// A usbsim --kernel killed outright takes its guest with it: QEMU, whose
// command line names COMMAND's folder (exported to the guest), and the
// run's folder are gone within seconds.
TEST_F(UsbsimOnTheKernel, ASigkillTakesTheGuestWithIt) {
    std::string script = writeScript("long.txt", "plug\npause 120s\n");
    std::string command = writeScript("up.sh", "#!/bin/sh\necho up; sleep 300\n");
    ASSERT_EQ(chmod(command.c_str(), 0700), 0);
    ChildProcess sim(usbsim({"--script", script, "--", command}));
    awaitCommand(sim);
    if (IsSkipped() || HasFatalFailure()) {
        return;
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
    ChildProcess sim(usbsim({"--script", script, "--", command}));
    awaitCommand(sim);
    if (IsSkipped() || HasFatalFailure()) {
        return;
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
