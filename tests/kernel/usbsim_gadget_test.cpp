// usbsim --gadget, run from this machine: it boots the guest, and there the
// device is served by the kernel's own USB gadget stack (FunctionFS on
// dummy_hcd) to the guest's own host side, where COMMAND runs. One guest
// boot per test; what can be told without a boot is told without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "descriptors.h"
#include "device_ids.h"
#include "guest/guest_launcher.h"
#include "hex.h"
#include "output_text.h"
#include "recorded_run.h"
#include "script.h"
#include "support/temp_folder.h"

namespace {

const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";
constexpr auto kBootAndRun = std::chrono::seconds(240);

class UsbsimOnTheGadget : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(folder_.path(), ""); }
    std::string writeScript(const std::string& name, const std::string& text) { return folder_.write(name, text); }
    TempFolder folder_{"usbsim-gadget-test"};
};

struct GuestRun {
    bool guestMissing = false;  // run-in-guest named a package to install
    int status = -1;
    std::string out;
    std::string err;
};

// usbsim with `transport`'s option ("" for the emulator) and `args`.
GuestRun runOnTheGadget(std::vector<std::string> args, const std::string& transport = "--gadget") {
    if (!transport.empty()) {
        args.insert(args.begin(), transport);
    }
    args.insert(args.begin(), USBSIM_PATH);
    ChildProcess sim(args);
    GuestRun run;
    run.status = sim.waitExit(kBootAndRun);
    run.out = sim.stdoutText();
    run.err = sim.stderrText();
    run.guestMissing = run.status == kGuestCannotStart;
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

TEST_F(UsbsimOnTheGadget, TheDemoPrintsWhatItPrintsOnTheEmulator) {
    GuestRun run = runOnTheGadget({});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    int failedAttempts = countOccurrences(run.err, "Cannot open device\n");
    EXPECT_GE(failedAttempts, 1) << "no attempt while the device was away";
    EXPECT_EQ(run.err, repeated("Cannot open device\n", failedAttempts));
    EXPECT_EQ(run.out, "Kernel Driver Active\nKernel Driver Detached!\n" + streamLines(0, 150) +
                           "Device not connected error...\n" + repeated(kQueryLine, failedAttempts + 1) +
                           "Kernel Driver Active\nKernel Driver Detached!\n" + streamLines(150, 100) +
                           "Data read: 1 2 3 4 5 \n" + kExitLine);
}

// A halt of IN 0x81 fails the read that meets it (-1) until the reader's
// CLEAR_FEATURE; the reports queued behind the halt come after it, in order,
// none lost: as on the emulator.
TEST_F(UsbsimOnTheGadget, AHaltLastsUntilTheHostClearsIt) {
    std::string script = writeScript("gadget-halt.txt", "plug\nwait \"opened\" 60s\nreport 01\nhalt\nreport 02\nreport 03\n");
    GuestRun run = runOnTheGadget({"--script", script, "--", USBLINK_READER_PATH, "4"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "opened\n1 01\n-1\n1 02\n1 03\n" + kExitLine);
}

// What the host writes to OUT reaches the model and shows as on the other
// transports (the host names the endpoint as the configuration gives it).
TEST_F(UsbsimOnTheGadget, ShowsWhatTheHostWrites) {
    std::string script = writeScript("gadget-plugged.txt", "plug driver\n");
    GuestRun run = runOnTheGadget({"--script", script, "--", HOST_DESCRIPTORS_PATH, "11", "22", "fe"});
    if (run.guestMissing) {
        GTEST_SKIP() << run.err;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "usbsim: OUT 0x01: 11 22 fe\n");
    EXPECT_NE(run.out.find("\nwrote 3\n"), std::string::npos) << run.out;
}

// The capture recorded in the guest, replayed through the gadget: the
// recorded lines, the recorded gaps within 300 ms and 20 %.
TEST_F(UsbsimOnTheGadget, AReplayedCaptureGivesTheRecordedRun) {
    const std::string captures = TEST_CAPTURES_DIR;
    ChildProcess sim({USBSIM_PATH, "--gadget", "--replay", captures + "/recorded.pcap"});
    recorded::Arrivals arrived;
    bool lastLine = recorded::untilTheLastLine(sim, kBootAndRun, arrived);
    // untilTheLastLine() also ends at usbsim's end, as when its guest cannot start.
    if (sim.waitExit(std::chrono::seconds(lastLine ? 0 : 1)) == kGuestCannotStart) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_TRUE(lastLine) << sim.stdoutText() << sim.stderrText();
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << sim.stderrText();
    recorded::expectTheRecordedRun(sim.stdoutText(), arrived, captures + "/recorded-reportmon.out", 1, 300, 0.2);
    EXPECT_NE(sim.stderrText().find("Cannot open device"), std::string::npos) << "no attempt while unplugged";
}

// What the host's side must do cannot be asked of the gadget: refused with
// the line, before a guest boots (no QEMU is found here), naming the kernel
// the guest would boot, not this machine's.
TEST_F(UsbsimOnTheGadget, StepsTheGadgetCannotDoAreRefusedBeforeAGuestBoots) {
    ChildRun printed = ChildProcess::run({RUN_IN_GUEST_PATH, "--print-kernel"});
    const std::string guestKernel = printed.status == 0 ? printed.out.substr(0, printed.out.find('\n')) : "unknown";
    const struct {
        const char* script;
        const char* refusal;
    } cases[] = {
        {"plug\nreport 01\nfail pipe\n", ":3: a failed transfer cannot happen on the device served by the USB gadget stack"},
        {"refuse-claim\nplug\n", ":1: a refused claim cannot happen on the device served by the USB gadget stack"},
        // Strings the gadget framework would put elsewhere, or not at all.
        {"# the device\ndescriptor string 1 \"Pad\"\nplug\n",
         ":2: the descriptors stated cannot be served on the device served by the USB gadget stack of a QEMU guest "},
        {"descriptor device 12 01 00 02 00 00 00 40 33 28 02 00 00 01 01 02 03 01\ndescriptor string 1 \"M\"\n"
         "descriptor string 2 \"P\"\nplug\n",
         ":1: the descriptors stated cannot be served on the device served by the USB gadget stack of a QEMU guest "},
        {"descriptor device 12 01 00 02 00 00 00 40 33 28 02 00 00 01 01 02 03 01\ndescriptor string 1 \"M\"\n"
         "descriptor string 2 \"P\"\ndescriptor string 3 \"S\"\ndescriptor string 3 0x0407 \"S\"\nplug\n",
         ":1: the descriptors stated cannot be served on the device served by the USB gadget stack of a QEMU guest "},
    };
    for (const auto& each : cases) {
        std::string script = writeScript("gadget-cannot.txt", each.script);
        ChildProcess sim({USBSIM_PATH, "--gadget", "--script", script}, {"QEMU=/nonexistent/qemu"});
        EXPECT_EQ(sim.waitExit(std::chrono::seconds(20)), 2) << each.script;
        EXPECT_EQ(sim.stderrText().rfind("usbsim: " + script + each.refusal, 0), 0u) << sim.stderrText();
        EXPECT_NE(sim.stderrText().find("(Linux " + guestKernel + ", FunctionFS on dummy_hcd)"), std::string::npos)
            << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), "");
    }
}

// What the host reads from the device with GET_DESCRIPTOR is the model's,
// byte for byte, on the emulator, over USB/IP and from the gadget alike; on
// the gadget that takes holding the controller's OUT endpoints before 1.
TEST_F(UsbsimOnTheGadget, TheHostSeesTheModelsDescriptorsOnEveryTransport) {
    const Descriptors model = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    const std::string script = writeScript("plugged.txt", "plug\n");
    for (const char* transport : {"", "--kernel", "--gadget"}) {
        GuestRun run = runOnTheGadget({"--script", script, "--", HOST_DESCRIPTORS_PATH}, transport);
        if (run.guestMissing) {
            GTEST_SKIP() << run.err;
        }
        EXPECT_EQ(run.status, 0) << transport << run.err;
        EXPECT_EQ(run.out, hexBytes(model.device) + "\n" + hexBytes(model.configuration) + "\n")
            << "on '" << transport << "'";
    }
}

// The board's case, in the guest: `usbsim --gadget --udc dummy_udc.0` with no
// COMMAND serves the device, a reader started on its own reads it; SIGTERM
// and Ctrl-C leave no gadget, no FunctionFS mount and no device on the host's
// side, and after a SIGKILL the next run removes what was left, saying so.
// Without a script the device streams until Ctrl-C.
// A name that is no controller's, a path that leads to a file of sysfs
// among them, is refused with status 2 and nothing made, while dummy_udc.0
// is there to be named.
TEST_F(UsbsimOnTheGadget, OnADeviceControllerWithNoCommand) {
    const std::string serve = writeScript("serve.txt", "plug\nreport 01\nreport 02\n");
    const std::vector<std::string> notControllers = {"..", ".", "../../kernel", "dummy_udc.0/power",
                                                     "../udc/dummy_udc.0", "no-such-udc"};
    const std::string board = writeScript(
        "board.sh",
        "sim=$1 reader=$2 serve=$3 ids=$4; shift 4\n"
        "modprobe dummy_hcd is_high_speed=0\n"
        "for name in \"$@\"; do \"$sim\" --gadget --udc \"$name\" --script \"$serve\" -- /bin/true; "
        "echo \"'$name': $? [$(ls /sys/kernel/config/usb_gadget)]\"; done\n"
        "plugged() { i=0; until lsusb -d \"$ids\" > /dev/null 2>&1; do i=$((i + 1)); [ $i -lt 1200 ] || return 1; "
        "sleep 0.1; done; }\n"
        "left() { echo \"left: [$(ls /sys/kernel/config/usb_gadget)] $(grep -c functionfs /proc/mounts) "
        "$(lsusb -d \"$ids\" | wc -l)\"; }\n"
        "\"$sim\" --gadget --udc dummy_udc.0 --script \"$serve\" & pid=$!\n"
        "plugged && \"$reader\" 2\n"
        "kill -TERM $pid; wait $pid; echo \"status $?\"; left\n"
        "\"$sim\" --gadget --udc dummy_udc.0 --script \"$serve\" & pid=$!\n"
        "plugged; kill -KILL $pid; wait $pid; echo \"killed: [$(ls /sys/kernel/config/usb_gadget)]\"\n"
        "\"$sim\" --gadget --udc dummy_udc.0 --script \"$serve\" & pid=$!\n"
        "plugged && \"$reader\" 1\n"
        "kill -INT $pid; wait $pid; echo \"status $?\"; left\n"
        "\"$sim\" --gadget --udc dummy_udc.0 & pid=$!\n"
        "plugged && \"$reader\" 2\n"
        "kill -INT $pid; wait $pid; echo \"status $?\"; left\n");
    std::vector<std::string> argv{RUN_IN_GUEST_PATH, "--cache", GUEST_CACHE, "--see", board, "--", "/bin/sh", board,
                                  USBSIM_PATH, USBLINK_READER_PATH, serve, deviceIdsText()};
    argv.insert(argv.end(), notControllers.begin(), notControllers.end());
    ChildProcess guest(argv);
    const int status = guest.waitExit(kBootAndRun);
    if (status == 77) {
        GTEST_SKIP() << guest.stderrText();
    }
    ASSERT_EQ(status, 0) << guest.stderrText();
    std::string refused;
    for (const std::string& name : notControllers) {
        refused += "'" + name + "': 2 []\n";
        EXPECT_EQ(countOccurrences(guest.stderrText(),
                                   "usbsim: no USB device controller '" + name + "' in /sys/class/udc (there is "
                                   "'dummy_udc.0')\n"),
                  1)
            << name << ": " << guest.stderrText();
    }
    // With no script either, the device streams until Ctrl-C.
    std::string streamed;
    for (unsigned index : {0u, 1u}) {
        streamed += "64" + hexBytes(generatedReport(index), " ") + "\n";
    }
    EXPECT_EQ(guest.stdoutText(), refused + "opened\n1 01\n1 02\n" + kExitLine + "status 0\nleft: [] 0 0\n" +
                                      "killed: [usbsim]\nopened\n1 01\n" + kExitLine + "status 0\nleft: [] 0 0\n" +
                                      "opened\n" + streamed + kExitLine + "status 0\nleft: [] 0 0\n");
    EXPECT_EQ(countOccurrences(guest.stderrText(), "usbsim: removed the gadget 'usbsim' and its FunctionFS mount "
                                                   "/run/usbsim-ffs that an earlier run left\n"),
              1)
        << guest.stderrText();
}

}  // namespace
