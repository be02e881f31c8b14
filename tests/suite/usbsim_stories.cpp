// Whole runs of usbsim that tell the same story on every transport: the
// script, COMMAND's output and its status are the device's, whether umockdev
// answers for it or a real kernel in a guest does. Each test binary
// instantiates UsbsimOn for the transports it can serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "device_model.h"
#include "hex.h"
#include "listed_skips.h"
#include "processes.h"
#include "recorded_run.h"
#include "script.h"
#include "usbsim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The lines of `count` reports of the model's stream from report `first` on.
std::vector<std::string> streamLines(unsigned first, unsigned count) {
    std::vector<std::string> lines;
    for (unsigned i = first; i < first + count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x ", i & 0xff, i >> 8, (i * 7 + 62) & 0xff,
                      (i * 7 + 93) & 0xff, (i * 7 + 124) & 0xff);
        lines.push_back(line);
    }
    return lines;
}

TEST_P(UsbsimOn, TheDemoShowsEveryPathOfReportmon) {
    // An empty LD_PRELOAD makes usbsim find its own way under umockdev-wrapper.
    ChildProcess sim(usbsim({}), {"LD_PRELOAD="});
    const int status = sim.waitExit(within(60s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();

    const int failedAttempts = countOccurrences(sim.stderrText(), "Cannot open device\n");
    EXPECT_GE(failedAttempts, 1) << "no attempt while the device was away";
    EXPECT_EQ(sim.stderrText(), repeated("Cannot open device\n", failedAttempts));
    std::vector<std::string> expected{"Kernel Driver Active", "Kernel Driver Detached!"};
    for (const std::string& line : streamLines(0, 150)) {
        expected.push_back(line);
    }
    expected.push_back("Device not connected error...");
    expected.insert(expected.end(), failedAttempts + 1, kQueryLine.substr(0, kQueryLine.size() - 1));
    expected.insert(expected.end(), {"Kernel Driver Active", "Kernel Driver Detached!"});
    for (const std::string& line : streamLines(150, 100)) {
        expected.push_back(line);
    }
    expected.insert(expected.end(), {"Data read: 1 2 3 4 5 ", kExitLine.substr(0, kExitLine.size() - 1)});
    const std::vector<std::string> lines = recorded::linesOf(sim.stdoutText());
    for (size_t at = 0; at < std::min(lines.size(), expected.size()); ++at) {
        EXPECT_EQ(lines[at], expected[at]) << "line " << at + 1;
    }
    EXPECT_EQ(lines.size(), expected.size()) << sim.stdoutText();
}

// A stream far faster than reportmon waits for it: the step after the stream
// comes only once the last report is queued, when no more than the device's
// buffer (and what the transport holds beyond it) is left unread, and what
// reportmon printed by then is the stream from its start, in order.
TEST_P(UsbsimOn, AStreamThatOutrunsItsReaderWaitsForIt) {
    const unsigned count = 1000;
    const std::string script = writeScript("flood.txt", "plug\nstream 1000 at 100000/s\nsigint\npause 500ms\nreport ff\n");
    ChildProcess sim(usbsim({"--script", script}));
    const int status = sim.waitExit(within(60s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    std::vector<std::string> lines = recorded::linesOf(sim.stdoutText());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", kExitLine);
    lines.pop_back();
    // When reportmon had read the whole stream by the Ctrl-C, the last report ends the read under way.
    if (!lines.empty() && lines.back().rfind("Data read: ff ", 0) == 0) {
        lines.pop_back();
    }
    const std::vector<std::string> stream = streamLines(0, count);
    ASSERT_LE(lines.size(), stream.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), stream.begin())) << sim.stdoutText().substr(0, 2000);
    const size_t unread = DeviceModel::kStreamBacklog + transportOf(transport()).counts.reportsAhead;
    // ... and the read under way when the Ctrl-C came.
    EXPECT_GE(lines.size() + unread + 1, count) << "the step after the stream came before reportmon had read it";
}

// A refused claim is another process's claim: to take the interface that
// process had to detach usbhid first, so the refused attempt finds no driver
// to detach, and nothing binds usbhid again afterwards.
TEST_P(UsbsimOn, AScriptDrivesTheKernelDriverClaimsAndTransferErrors) {
    SKIP_WHERE_UNABLE(cannot({HostFault::RefuseClaim, HostFault::FailTransfer}));
    ChildProcess sim(usbsim({"--script", TEST_SCRIPTS_DIR "/faults.txt"}));
    const int status = sim.waitExit(within(30s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    const std::string err = sim.stderrText();
    const int failedOpens = countOccurrences(err, "Cannot open device\n");
    EXPECT_EQ(err, repeated("Cannot open device\n", failedOpens) + "Cannot claim interface\n");
    EXPECT_EQ(sim.stdoutText(),
              "Kernel Driver Active\nKernel Driver Detached!\n"
              "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \n"  // the errors in between print nothing
              "Device not connected error...\n" +
                  repeated(kQueryLine, failedOpens + 2) +  // the failed opens, the refused claim, the open
                  "Data read: 3 0 0 0 0 \nData read: 4 0 0 0 0 \n" + kExitLine);
}

TEST_P(UsbsimOn, ShowsWhatAProgramBuiltOnUsblinkWrites) {
    const std::string script = writeScript("plugged.txt", "plug\n");
    ChildProcess sim(usbsim({"--script", script, "--", USBLINK_WRITER_PATH, "11", "22", "fe"}));
    const int status = sim.waitExit(within(20s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    EXPECT_EQ(sim.stderrText(), "usbsim: OUT 0x01: 11 22 fe\n");
    EXPECT_EQ(sim.stdoutText(), "wrote 3 bytes\n" + kExitLine);
}

// A program built on usblink that reads one transfer at a time gets the
// script's events in the script's order, one a read.
TEST_P(UsbsimOn, AReaderGetsTheReportsAndFailuresInTheOrderOfTheScript) {
    SKIP_WHERE_UNABLE(cannot({HostFault::FailTransfer}));
    ChildProcess sim(usbsim({"--script", TEST_SCRIPTS_DIR "/ordered.txt", "--", USBLINK_READER_PATH, "9"}));
    const int status = sim.waitExit(within(20s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "opened\n1 0a\n1 0b\n-1\n1 0c\n-1\n-1\n1 0d\n0\n64 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n" + kExitLine);
    EXPECT_EQ(sim.stderrText(), "");
}

// A device that differs from the model: another bcdDevice and report
// descriptor (of the same reports, 4 bytes longer), three strings, one of
// them beyond ASCII.
struct StatedDevice {
    Descriptors descriptors = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    const char* manufacturer = "Makers of Test Pads";
    const char* product = "Pad \xc3\x9c-17";
    const char* serial = "SN-0042";

    StatedDevice() {
        Bytes& device = descriptors.device;
        device[12] = 0x17;  // bcdDevice 2.17
        device[13] = 0x02;
        device[14] = 1;  // iManufacturer, iProduct, iSerialNumber
        device[15] = 2;
        device[16] = 3;
        Bytes& report = descriptors.report;
        const Bytes again = {0x75, 0x08, 0x95, 0x40};  // the output's size and count, said again
        report.insert(report.end() - 3, again.begin(), again.end());
        descriptors.configuration[25] = static_cast<uint8_t>(report.size());  // the HID descriptor's wClassDescriptorLength
    }
    // The script's lines that state it, before its plug.
    std::string script() const {
        return "descriptor device" + hexBytes(descriptors.device, " ") + "\ndescriptor configuration" +
               hexBytes(descriptors.configuration, " ") + "\ndescriptor report" + hexBytes(descriptors.report, " ") +
               "\ndescriptor string 1 \"" + manufacturer + "\"\ndescriptor string 2 \"" + product +
               "\"\ndescriptor string 3 0x0409 \"" + serial + "\"\n";
    }
};

// The string descriptor of an ASCII or Latin-1 text, by hand.
std::string stringLine(int index, const Bytes& utf16le) {
    return "string " + std::to_string(index) + " 0x0409 " + hexBytes(Bytes{static_cast<uint8_t>(2 + utf16le.size()), 3}) +
           hexBytes(utf16le) + "\n";
}

Bytes utf16le(const std::string& latin1) {
    Bytes bytes;
    for (char c : latin1) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// A script that states the device's descriptors: the host reads them back
// byte for byte with GET_DESCRIPTOR (libusb: the device, the configuration
// at wTotalLength, string 0 and each string in its language, the report
// descriptor), and on a kernel usbhid reads the same report descriptor
// (sysfs report_descriptor, hidraw's HIDIOCGRDESC).
TEST_P(UsbsimOn, TheHostSeesTheDescriptorsAScriptStates) {
    const StatedDevice stated;
    const std::string script = writeScript("described.txt", stated.script() + "plug driver\n");
    ChildProcess sim(usbsim({"--script", script, "--", HOST_DESCRIPTORS_PATH, "--all"}));
    const int status = sim.waitExit(within(20s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    const Descriptors& d = stated.descriptors;
    const std::string report = hexBytes(d.report);
    const std::string kernels = transportOf(transport()).realKernel
                                    ? "sysfs-report " + report + "\nhidraw-report " + report + "\n"
                                    : "";
    EXPECT_EQ(sim.stdoutText(), kernels + hexBytes(d.device) + "\n" + hexBytes(d.configuration) + "\n" +
                                    "string 0 04030904\n" + stringLine(1, utf16le(stated.manufacturer)) +
                                    stringLine(2, utf16le("Pad \xdc-17")) + stringLine(3, utf16le(stated.serial)) +
                                    "report " + report + "\n");
    EXPECT_EQ(sim.stderrText(), "");
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// What host_descriptors --all prints of a device of `d`: on a real kernel
// what usbhid read, then what libusb reads (strings as the device names them,
// in each language of string 0).
std::string hostSees(const Descriptors& d, bool realKernel) {
    const std::string report = hexBytes(d.report);
    std::string seen = realKernel ? "sysfs-report " + report + "\nhidraw-report " + report + "\n" : "";
    seen += hexBytes(d.device) + "\n" + hexBytes(d.configuration) + "\n";
    if (const auto languages = d.strings.find({0, 0}); languages != d.strings.end()) {
        seen += "string 0 " + hexBytes(languages->second) + "\n";
        for (const int at : {14, 15, 16}) {
            const auto string = d.strings.find({d.device[at], kEnglishLanguageId});
            if (d.device[at] != 0 && string != d.strings.end()) {
                seen += "string " + std::to_string(d.device[at]) + " 0x0409 " + hexBytes(string->second) + "\n";
            }
        }
    }
    return seen + "report " + report + "\n";
}

// The capture recorded in the guest from the device described.txt states
// (tests/captures/record.sh): its replay shows the host that device, byte for
// byte. The bytes compared are the script's stated ones, which are what was
// recorded (replay_tests finds the same in the capture). Cut before its first
// report, the capture holds no enumeration: the host sees the model's
// descriptors, and usbsim says what the capture lacks.
TEST_P(UsbsimOn, AReplayShowsTheHostTheRecordedDescriptors) {
    const std::string captures = TEST_CAPTURES_DIR;
    const ParseResult script = parseScript(readFile(captures + "/described.txt"), "described.txt");
    ASSERT_EQ(script.error, "");
    const Descriptors model = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    const Descriptors recorded = withStated(model, statedDescriptors(script.steps));
    // The packets from the first on an interrupt endpoint (usbmon's header: its type at 9, device at 11, bus at 12).
    const std::string whole = readFile(captures + "/described.pcap");
    std::string cut = whole.substr(0, 24);
    std::string device;
    for (size_t at = 24; at + 16 <= whole.size();) {
        uint32_t length = 0;
        std::memcpy(&length, whole.data() + at + 8, 4);
        const std::string packet = whole.substr(at, 16 + length);
        if (device.empty() && packet.size() > 30 && packet[16 + 9] == 1) {
            device = std::to_string(static_cast<uint8_t>(packet[16 + 12])) + ":" +
                     std::to_string(static_cast<uint8_t>(packet[16 + 11]));
        }
        cut += device.empty() ? "" : packet;
        at += 16 + length;
    }
    ASSERT_NE(device, "");
    const std::string cutPath = writeScript("cut.pcap", cut);
    struct Case {
        const char* what;
        std::vector<std::string> replay;
        const Descriptors& seen;
        const char* notice;  // a line of stderr
        // The cut capture holds none of usbhid's requests: its plug binds no HID driver.
        bool hidDriver;
    } cases[] = {
        {"the whole capture", {"--replay", captures + "/described.pcap"}, recorded, "", true},
        {"the capture cut after its enumeration", {"--replay", cutPath, "--device", device}, model,
         "the capture holds no device descriptor: it began after the device was plugged in (start it before the plug)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.replay;
        args.insert(args.end(), {"--", HOST_DESCRIPTORS_PATH, "--all"});
        ChildProcess sim(usbsim(args));
        const int status = sim.waitExit(within(30s));
        if (cannotStartHere(status)) {
            GTEST_SKIP() << sim.stderrText();
        }
        ASSERT_EQ(status, 0) << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), hostSees(c.seen, c.hidDriver && transportOf(transport()).realKernel));
        EXPECT_NE(sim.stderrText().find(c.notice), std::string::npos) << sim.stderrText();
    }
}

// reportmon reads such a device as it reads the model's.
TEST_P(UsbsimOn, ReportmonReadsADeviceOfStatedDescriptors) {
    const std::string script =
        writeScript("described.txt", StatedDevice().script() +
                                         "plug driver\nwait \"Kernel Driver Detached!\"\nreport 01 02 03 04 05\n"
                                         "wait \"Data read\"\nsigint\npause 200ms\nreport 06 07 08 09 0a\n");
    ChildProcess sim(usbsim({"--script", script}));
    const int status = sim.waitExit(within(20s));
    if (cannotStartHere(status)) {
        GTEST_SKIP() << sim.stderrText();
    }
    ASSERT_EQ(status, 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "Kernel Driver Active\nKernel Driver Detached!\nData read: 1 2 3 4 5 \n"
                                "Data read: 6 7 8 9 a \n" + kExitLine);
    EXPECT_EQ(sim.stderrText(), "");
}

// The script is read once, before usbsim hands it on: to its start again
// under umockdev-wrapper, or to the usbsim in a guest. A second read would
// find a pipe empty and a FIFO without its writer (and wait for ever, every
// signal blocked); in a guest /dev/stdin is the guest's own.
TEST_P(UsbsimOn, AScriptIsReadOnceFromAPipeAFifoOrAProcessSubstitution) {
    const std::string fifo = path("script.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "printf 'plug\\nreport 07\\n'";
    struct Case {
        const char* what;
        std::string shell;  // for bash: $u usbsim and its transport's option ("$@"), $r the reader
    } cases[] = {
        {"a pipe as /dev/stdin", script + " | \"$u\" \"$@\" --script /dev/stdin -- \"$r\" 1"},
        {"a pipe as -, standard input", script + " | \"$u\" \"$@\" --script - -- \"$r\" 1"},
        {"a FIFO", script + " > '" + fifo + "' & exec \"$u\" \"$@\" --script '" + fifo + "' -- \"$r\" 1"},
        {"a process substitution", "exec \"$u\" \"$@\" --script <(" + script + ") -- \"$r\" 1"},
    };
    std::vector<std::string> transport = usbsim({});
    transport.erase(transport.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions inAGroup;
        inAGroup.ownSession = true;  // a usbsim that hangs is killed with the shell
        std::vector<std::string> argv{"/bin/bash", "-c", "u=$0 r=$1; shift; " + c.shell, USBSIM_PATH,
                                      USBLINK_READER_PATH};
        argv.insert(argv.end(), transport.begin(), transport.end());
        ChildProcess sim(argv, inAGroup);
        const int status = sim.waitExit(within(20s));
        if (cannotStartHere(status)) {
            GTEST_SKIP() << sim.stderrText();
        }
        if (status == -1) {
            ADD_FAILURE() << "usbsim hangs";
            continue;
        }
        EXPECT_EQ(status, 0) << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), "opened\n1 07\n" + kExitLine);
        EXPECT_EQ(sim.stderrText(), "");
    }
    // A bad script through a pipe is named by the path given, standard input as such.
    for (const auto& [path, name] : {std::make_pair("/dev/stdin", "/dev/stdin"), std::make_pair("-", "(standard input)")}) {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "u=$0; p=$1; shift; printf 'plug\\nreport zz\\n' | \"$u\" \"$@\" --script \"$p\"",
                                      USBSIM_PATH, path};
        argv.insert(argv.end(), transport.begin(), transport.end());
        ChildProcess bad(argv);
        EXPECT_EQ(bad.waitExit(), 2) << path;
        EXPECT_EQ(bad.stderrText(), "usbsim: " + std::string(name) +
                                        ":2: 'report' expects bytes as two hex digits (00 to ff), not 'zz'\n");
    }
}

// The script is read before anything starts, on this machine: a bad one is
// reported with status 2, before the device is made or a guest boots (here
// there is no QEMU to boot one), and COMMAND never starts.
TEST_P(UsbsimOn, ABadScriptStartsNothing) {
    const std::vector<std::string> noQemu{"QEMU=/nonexistent/qemu"};
    const std::string marker = path("usbsim-started");
    const std::string script = writeScript("bad.txt", "plug\nreport zz\n");
    ChildProcess sim(usbsim({"--script", script, "--", "/usr/bin/touch", marker}), noQemu);
    EXPECT_EQ(sim.waitExit(), 2);
    EXPECT_EQ(sim.stderrText(), "usbsim: " + script + ":2: 'report' expects bytes as two hex digits (00 to ff), not 'zz'\n");
    EXPECT_EQ(sim.stdoutText(), "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command was started";

    ChildProcess missing(usbsim({"--script", path("no-such-script.txt")}), noQemu);
    EXPECT_EQ(missing.waitExit(), 2);
    EXPECT_EQ(missing.stderrText(),
              "usbsim: cannot read script " + path("no-such-script.txt") + ": No such file or directory\n");
}

// COMMAND's arguments reach it untouched, usbsim's own options among them,
// and its exit status comes back, also a status of a death by a signal.
TEST_P(UsbsimOn, PassesTheCommandsArgumentsAndStatusOn) {
    const std::string script = writeScript("plugged.txt", "plug\n");
    const TransportInfo& kernel = transportOf(TransportKind::Usbip);
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out;
    } cases[] = {
        {{"exit 0"}, 0, ""},
        {{"echo \"$@\"; exit 7", "sh", kernel.option, kernel.guestOption}, 7,
         kernel.option + " " + kernel.guestOption + "\n"},
        {{"kill -TERM $$"}, 128 + SIGTERM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::vector<std::string> args{"--script", script, "--", "/bin/sh", "-c"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        ChildProcess sim(usbsim(args));
        const int status = sim.waitExit(within(20s));
        if (cannotStartHere(status)) {
            GTEST_SKIP() << sim.stderrText();
        }
        EXPECT_EQ(status, c.status) << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), c.out);
    }
}

// A Ctrl-C on usbsim reaches COMMAND, in a guest too: here reportmon,
// waiting after a failed first open, ends with its exit line and status 0.
TEST_P(UsbsimOn, ACtrlCReachesACommandWaitingForTheDevice) {
    const std::string script = writeScript("absent.txt", "pause 120s\n");
    ChildProcess sim(usbsim({"--script", script}));
    if (!sim.waitForStderr("Unable to open device initially.\n", 1, within(20s))) {
        const int status = sim.waitExit(1s);
        if (cannotStartHere(status)) {
            GTEST_SKIP() << sim.stderrText();
        }
        FAIL() << "reportmon did not start: " << sim.stderrText();
    }
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(30s), 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), kExitLine);
    EXPECT_EQ(sim.stderrText(), "usbsim: warning: " + script +
                                    ": the script never plugs the device in ('plug'), so COMMAND will not find it\n"
                                    "Cannot open device\nUnable to open device initially.\n");
}

// A SIGKILL runs none of usbsim's clean-up: COMMAND dies with it all the
// same, the whole of its process group, and the next run in the same
// $TMPDIR removes what the killed one left there (the emulator's testbed)
// and says so in one line, while the folder of a run still alive stays.
TEST_P(UsbsimOn, ASigkillLeavesNoProcessAndTheNextRunRemovesWhatItLeft) {
    const std::string plugged = writeScript("plugged.txt", "plug\n");
    const std::string absent = writeScript("absent.txt", "pause 120s\n");
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> command;
        std::string ready;  // what COMMAND writes once it runs
    } cases[] = {
        {"sleep", plugged, {"/bin/sh", "-c", "echo ready; exec sleep 120"}, "ready\n"},
        {"a group that ignores SIGTERM", plugged, {"/bin/sh", "-c", "trap '' TERM HUP INT; echo ready; sleep 120; :"},
         "ready\n"},
        {"reportmon before the first plug", absent, {}, "Unable to open device initially.\n"},
    };
    auto startRun = [&](const Case& c, const std::string& mark) {
        std::vector<std::string> args{"--script", c.script};
        if (!c.command.empty()) {
            args.push_back("--");
            args.insert(args.end(), c.command.begin(), c.command.end());
        }
        auto sim = std::make_unique<ChildProcess>(usbsim(args), std::vector<std::string>{"SIGKILL_STORY=" + mark});
        const bool ready = sim->waitUntil(
            [&](const ChildOutput& output) {
                return output.ended || (output.out + output.err).find(c.ready) != std::string::npos;
            },
            std::chrono::steady_clock::now() + within(20s));
        return std::make_pair(std::move(sim), ready);
    };

    // Another usbsim in the same $TMPDIR, alive throughout, however long
    // the story takes on a busy machine: the SIGTERM at the end ends it.
    const Case liveCase{"live", plugged, {"/bin/sh", "-c", "echo ready; exec sleep 86400"}, "ready\n"};
    auto [live, liveReady] = startRun(liveCase, path("live"));
    if (!liveReady || live->waitExit(0ms) != -1) {
        const int status = live->waitExit(1s);
        if (cannotStartHere(status)) {
            GTEST_SKIP() << live->stderrText();
        }
        FAIL() << "the live run did not start: " << live->stderrText();
    }
    const std::set<std::string> withTheLiveRun = entriesOf(tmpdir());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mark = "SIGKILL_STORY=" + path(c.name);
        auto [killed, ready] = startRun(c, path(c.name));
        ASSERT_TRUE(ready) << killed->stdoutText() << killed->stderrText();
        ASSERT_FALSE(processesWhoseFileHolds("environ", mark).empty());
        killed->signal(SIGKILL);
        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(killed->waitExit(10s), 128 + SIGKILL);
        EXPECT_EQ(processesLeftWhoseFileHolds("environ", mark, 10s).size(), 0u) << "a process of the killed run is left";
        std::cout << c.name << ": the killed run's processes gone "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt)
                         .count()
                  << " ms after the SIGKILL\n";

        std::string leftNames;
        for (const std::string& name : entriesOf(tmpdir())) {
            if (withTheLiveRun.count(name) == 0) {
                leftNames += " " + name;
            }
        }
        ChildProcess next(usbsim({"--script", plugged, "--", "/bin/true"}));
        ASSERT_EQ(next.waitExit(within(20s)), 0) << next.stderrText();
        const std::string said = "usbsim: removed from " + tmpdir() + " what a killed run left:" + leftNames + "\n";
        EXPECT_EQ(countOccurrences(next.stderrText(), said), leftNames.empty() ? 0 : 1) << next.stderrText();
        EXPECT_EQ(countOccurrences(next.stderrText(), "what a killed run left"), leftNames.empty() ? 0 : 1)
            << next.stderrText();
        EXPECT_EQ(listed(entriesOf(tmpdir())), listed(withTheLiveRun)) << "left after the next run";
    }

    EXPECT_EQ(live->waitExit(0ms), -1) << "the live run ended: " << live->stderrText();
    live->signal(SIGTERM);
    EXPECT_EQ(live->waitExit(within(20s)), 128 + SIGTERM) << live->stderrText();
}

// The whole recording (tests/captures, made through the guest's kernel)
// replayed into reportmon: its lines as recorded, and the gaps between them
// as recorded (divided by the speed) within the transport's slack.
TEST_P(UsbsimOn, ReportmonPrintsTheRecordedRunWithItsGaps) {
    const std::string captures = TEST_CAPTURES_DIR;
    ChildProcess print({USBSIM_PATH, "--replay", captures + "/recorded.pcap", "--speed", "2", "--print-script"});
    ASSERT_EQ(print.waitExit(), 0);
    // The printed script keeps the capture's stall as a `fail` step, which a
    // transport that cannot fail one transfer refuses: there it is played as
    // the replay plays it, as a halt that reportmon's clear ends.
    std::string printedText = print.stdoutText();
    if (!cannot({HostFault::FailTransfer}).empty()) {
        const size_t stall = printedText.find("\nfail pipe\n");
        ASSERT_NE(stall, std::string::npos) << printedText;
        printedText.replace(stall, 11, "\nhalt\n");
    }
    const std::string printed = writeScript("printed.txt", printedText);
    struct Case {
        std::vector<std::string> args;
        double speed;
    } cases[] = {
        {{"--replay", captures + "/recorded.usbmon"}, 1},
        {{"--replay", captures + "/recorded.pcap"}, 1},
        {{"--replay", captures + "/recorded.pcapng", "--speed", "2"}, 2},
        {{"--script", printed}, 2},  // what --print-script wrote does the same
    };
    const TransportTolerances& tolerances = tolerancesOf(transport());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--", REPORTMON_PATH});
        ChildProcess sim(usbsim(args), {"LD_PRELOAD="});
        // reportmon writes to a terminal, line by line, and usbsim passes each line on as it comes.
        recorded::Arrivals arrived;
        const bool lastLine = recorded::untilTheLastLine(sim, within(60s), arrived);
        // untilTheLastLine() also ends at usbsim's end, as when its guest cannot start.
        if (cannotStartHere(sim.waitExit(lastLine ? 0s : 1s))) {
            GTEST_SKIP() << sim.stderrText();
        }
        ASSERT_TRUE(lastLine) << sim.stdoutText() << sim.stderrText();
        // The device stays as the capture left it until Ctrl-C, which reaches
        // usbsim (in a guest too, passed on), pulls it.
        sim.signal(SIGINT);
        EXPECT_EQ(sim.waitExit(30s), 0) << sim.stderrText();
        recorded::expectTheRecordedRun(sim.stdoutText(), arrived, captures + "/recorded-reportmon.out", c.speed,
                                       static_cast<double>(tolerances.gapSlack.count()), tolerances.gapSlackShare);
        EXPECT_NE(sim.stderrText().find("Cannot open device"), std::string::npos) << "no attempt while unplugged";
    }
}

// Replayed as fast as it may be, the recording's first stream queues far
// ahead of reportmon's reads, and its unplug comes a few milliseconds after
// the plug: the unplug waits until reportmon has read them (after-reads), so
// that every report of the capture shows, in the recorded order.
TEST_P(UsbsimOn, AFastReplayDeliversEveryReportBeforeItsUnplug) {
    const std::string captures = TEST_CAPTURES_DIR;
    ChildProcess sim(usbsim({"--replay", captures + "/recorded.usbmon", "--speed", "1000", "--", REPORTMON_PATH}),
                     {"LD_PRELOAD="});
    if (!playsTheRecordedRun(sim, captures + "/recorded-reportmon.out")) {
        GTEST_SKIP() << sim.stderrText();
    }
    EXPECT_EQ(countOccurrences(sim.stdoutText(), "Data read: "), 114);
}

// The recording with its stall (line 159) made a bus error, -EPROTO, as a
// flaky cable gives: a transport that cannot fail one transfer refuses it at
// its line and time, before anything starts, and names the way round;
// with --errors-as-halts it plays it as a halt. Either way reportmon prints
// the recorded run, which shows no line for the failed read.
TEST_P(UsbsimOn, AReplayedBusErrorPlaysOrIsRefusedAtItsEventWithAWayRound) {
    const std::string captures = TEST_CAPTURES_DIR;
    std::string capture = recorded::fileText(captures + "/recorded.usbmon");
    const size_t stall = capture.find(" C Ii:1:002:1 -32:1 0\n");
    ASSERT_NE(stall, std::string::npos);
    capture.replace(stall, 21, " C Ii:1:002:1 -71:1 0");
    const std::string path = writeScript("flaky.usbmon", capture);
    const bool failsTransfers = cannot({HostFault::FailTransfer}).empty();
    if (!failsTransfers) {
        const std::string marker = this->path("started");
        ChildProcess refused(usbsim({"--replay", path, "--", "/usr/bin/touch", marker}), {"QEMU=/nonexistent/qemu"});
        EXPECT_EQ(refused.waitExit(), 2);
        EXPECT_EQ(refused.stderrText(), "usbsim: " + path + ":159, at 1.69445 s: the device's read that failed with "
                                        "-EPROTO: " + cannot({HostFault::FailTransfer}) + "; '--errors-as-halts' plays "
                                        "it as a halt (the read fails as stalled), or '--from' and '--to' replay a "
                                        "part without it\n");
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "COMMAND was started";
    }
    std::vector<std::string> args{"--replay", path, "--speed", "1000", "--", REPORTMON_PATH};
    if (!failsTransfers) {
        args.insert(args.begin() + 2, "--errors-as-halts");
    }
    ChildProcess sim(usbsim(args), {"LD_PRELOAD="});
    if (!playsTheRecordedRun(sim, captures + "/recorded-reportmon.out")) {
        GTEST_SKIP() << sim.stderrText();
    }
}

}  // namespace
