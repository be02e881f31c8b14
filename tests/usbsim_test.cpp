// usbsim: its script language, and whole runs of the tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "script.h"

namespace {

using Kind = Step::Kind;
const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";

TEST(ScriptParser, ReadsEveryKindOfStep) {
    ParseResult result = parseScript(
        "# a comment\n"
        "\n"
        "plug driver\n"
        "report 01 00 FF  # trailing comment\n"
        "report\n"
        "stream 150 at 50/s\n"
        "pause 2.5s\n"
        "pause 300ms\n"
        "unplug\n"
        "plug\n"
        "refuse-claim\n"
        "fail pipe\n"
        "fail overflow\n"
        "fail io\n"
        "sigint\n"
        "wait \"Data read: 1 \"\n"
        "wait \"[INFO] Query\" 3s\n",
        "demo.txt");
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.steps.size(), 15u);
    const std::vector<Step>& s = result.steps;
    EXPECT_EQ(s[0].kind, Kind::Plug);
    EXPECT_TRUE(s[0].kernelDriver);
    EXPECT_EQ(s[0].line, 3);
    EXPECT_EQ(s[1].bytes, (std::vector<uint8_t>{0x01, 0x00, 0xff}));
    EXPECT_TRUE(s[2].bytes.empty());
    EXPECT_EQ(s[3].count, 150);
    EXPECT_EQ(s[3].rate, 50);
    EXPECT_EQ(s[4].duration.count(), 2500);
    EXPECT_EQ(s[5].duration.count(), 300);
    EXPECT_EQ(s[6].kind, Kind::Unplug);
    EXPECT_FALSE(s[7].kernelDriver);
    EXPECT_EQ(s[8].kind, Kind::RefuseClaim);
    EXPECT_EQ(s[9].urbStatus, -EPIPE);
    EXPECT_EQ(s[10].urbStatus, -EOVERFLOW);
    EXPECT_EQ(s[11].urbStatus, -EPROTO);
    EXPECT_EQ(s[12].kind, Kind::Sigint);
    EXPECT_EQ(s[13].text, "Data read: 1 ");
    EXPECT_EQ(s[13].duration.count(), 10000);
    EXPECT_EQ(s[14].text, "[INFO] Query");
    EXPECT_EQ(s[14].duration.count(), 3000);
}

TEST(ScriptParser, TheBuiltInScriptIsValid) {
    ParseResult result = parseScript(kDefaultScript, "built-in");
    EXPECT_EQ(result.error, "");
    EXPECT_GT(result.steps.size(), 5u);
}

TEST(ScriptParser, NamesTheFileTheLineAndWhatWasExpected) {
    const std::string tooLong = "report" + [] {
        std::string bytes;
        for (int i = 0; i < 65; ++i) bytes += " 00";
        return bytes;
    }();
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"jump 3", "unknown step 'jump'; expected report, stream, pause, plug, unplug, refuse-claim, fail, sigint or "
                   "wait"},
        {"report 1g", "'report' expects bytes as two hex digits (00 to ff), not '1g'"},
        {"report 100", "'report' expects bytes as two hex digits (00 to ff), not '100'"},
        {tooLong, "'report' takes at most 64 bytes, not 65"},
        {"stream 10", "'stream' expects a count and a rate, as in 'stream 100 at 50/s'"},
        {"stream ten at 5/s", "'stream' expects a count and a rate, as in 'stream 100 at 50/s'"},
        {"stream 10 at 0/s", "'stream' expects a count and a rate, as in 'stream 100 at 50/s'"},
        {"pause", "'pause' expects one duration, as in 'pause 500ms' or 'pause 2.5s'"},
        {"pause 5", "'pause' expects one duration, as in 'pause 500ms' or 'pause 2.5s'"},
        {"pause -1s", "'pause' expects one duration, as in 'pause 500ms' or 'pause 2.5s'"},
        {"plug hub", "'plug' takes nothing or 'driver', not 'hub'"},
        {"unplug now", "'unplug' takes nothing, not 'now'"},
        {"fail stall", "'fail' expects one of pipe, overflow or io"},
        {"wait Data", "'wait' expects a non-empty text in double quotes and an optional duration, as in 'wait "
                      "\"Data read\" 5s'"},
        {"wait \"\"", "'wait' expects a non-empty text in double quotes and an optional duration, as in 'wait "
                      "\"Data read\" 5s'"},
        {"wait \"Data read", "a text that starts with \" must end with \""},
    };
    for (const Case& c : cases) {
        ParseResult result = parseScript("plug\n# fine so far\n" + c.line + "\nunplug\n", "my.txt");
        EXPECT_EQ(result.error, "my.txt:3: " + c.error) << c.line;
        EXPECT_TRUE(result.steps.empty()) << c.line;
    }
}

std::string writeScript(const std::string& name, const std::string& text) {
    std::string path = testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(Usbsim, TheDemoShowsEveryPathOfReportmon) {
    // An empty LD_PRELOAD makes usbsim find its own way under umockdev-wrapper.
    ChildProcess sim({USBSIM_PATH}, {"LD_PRELOAD="});
    ASSERT_EQ(sim.waitExit(std::chrono::seconds(60)), 0) << sim.stderrText();

    std::istringstream out(sim.stdoutText());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    size_t at = 0;
    auto expectLine = [&](const std::string& expected) {
        ASSERT_LT(at, lines.size()) << "missing: " << expected;
        EXPECT_EQ(lines[at], expected) << "line " << at + 1;
        ++at;
    };
    auto expectStream = [&](unsigned first, unsigned count) {
        for (unsigned i = first; i < first + count; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x ", i & 0xff, i >> 8, (i * 7 + 62) & 0xff,
                          (i * 7 + 93) & 0xff, (i * 7 + 124) & 0xff);
            expectLine(line);
        }
    };
    expectLine("Kernel Driver Active");
    expectLine("Kernel Driver Detached!");
    expectStream(0, 150);
    expectLine("Device not connected error...");
    int failedAttempts = countOccurrences(sim.stderrText(), "Cannot open device\n");
    EXPECT_GE(failedAttempts, 1);
    for (int i = 0; i < failedAttempts + 1; ++i) {
        expectLine("[INFO] Query mode,Device disconnected, try to connect.");
    }
    expectLine("Kernel Driver Active");
    expectLine("Kernel Driver Detached!");
    expectStream(150, 100);
    expectLine("Data read: 1 2 3 4 5 ");
    expectLine("[INFO] HIDDev event thread exit...");
    EXPECT_EQ(at, lines.size());
    EXPECT_EQ(sim.stderrText(), repeated("Cannot open device\n", failedAttempts));
}

TEST(Usbsim, AScriptDrivesTheKernelDriverClaimsAndTransferErrors) {
    std::string script = writeScript("faults.txt", R"(plug driver
wait "Kernel Driver Detached!"
report 01
fail pipe
fail overflow
fail io
report 02
wait "Data read: 2 "
unplug
wait "Query mode"
refuse-claim
plug driver
wait "Cannot claim interface"
wait "Query mode"            # the next attempt
report 03
wait "Data read: 3 "
sigint
pause 200ms
report 04
)");
    ChildProcess sim({USBSIM_PATH, "--script", script});
    ASSERT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << sim.stderrText();
    std::string err = sim.stderrText();
    int failedOpens = countOccurrences(err, "Cannot open device\n");
    EXPECT_EQ(err, repeated("Cannot open device\n", failedOpens) + "Cannot claim interface\n");
    EXPECT_EQ(sim.stdoutText(),
              "Kernel Driver Active\nKernel Driver Detached!\n"
              "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \n"  // the errors in between print nothing
              "Device not connected error...\n" +
                  // the failed opens, the refused claim (the process holding it
                  // detached usbhid), the open
                  repeated(kQueryLine, failedOpens + 2) + "Data read: 3 0 0 0 0 \nData read: 4 0 0 0 0 \n" +
                  kExitLine);
}

TEST(Usbsim, ShowsWhatAProgramBuiltOnUsblinkWrites) {
    std::string script = writeScript("plugged.txt", "plug\n");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", USBLINK_WRITER_PATH, "11", "22", "fe"});
    ASSERT_EQ(sim.waitExit(), 0) << sim.stderrText();
    EXPECT_EQ(sim.stderrText(), "usbsim: OUT 0x01: 11 22 fe\n");
    EXPECT_EQ(sim.stdoutText(), "wrote 3 bytes\n" + kExitLine);
}

TEST(Usbsim, ABadScriptStartsNothing) {
    std::string marker = testing::TempDir() + "usbsim-started";
    std::remove(marker.c_str());
    std::string script = writeScript("bad.txt", "plug\nreport zz\n");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/usr/bin/touch", marker});
    EXPECT_EQ(sim.waitExit(), 2);
    EXPECT_EQ(sim.stderrText(), "usbsim: " + script + ":2: 'report' expects bytes as two hex digits (00 to ff), not 'zz'\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command was started";

    ChildProcess missing({USBSIM_PATH, "--script", testing::TempDir() + "no-such-script.txt"});
    EXPECT_EQ(missing.waitExit(), 2);
    EXPECT_EQ(missing.stderrText(), "usbsim: cannot read script " + testing::TempDir() +
                                        "no-such-script.txt: No such file or directory\n");
}

TEST(Usbsim, ACommandThatCannotStartGivesStatus127) {
    ChildProcess sim({USBSIM_PATH, "--", "/nonexistent/program"});
    EXPECT_EQ(sim.waitExit(), 127);
    EXPECT_EQ(sim.stderrText(), "usbsim: cannot start '/nonexistent/program': No such file or directory\n");
}

}  // namespace
