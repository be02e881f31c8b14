// usbsim: its script language, and whole runs of the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "guest/guest_launcher.h"
#include "script.h"
#include "usb_vocabulary.h"
#include "usbsim_fixture.h"

// The stories of tests/suite/usbsim_stories.cpp, on the emulator.
INSTANTIATE_TEST_SUITE_P(, UsbsimOn, testing::Values(TransportKind::Emulator), transportName);

namespace {

using Kind = Step::Kind;
const char kUsageLine[] =
    "usage: usbsim [--kernel | --gadget] [--udc NAME] [--script FILE | --replay CAPTURE [--speed FACTOR] "
    "[--as-fast-as-asked] [--from SECONDS] [--to SECONDS] [--device BUS:DEV] [--errors-as-halts] [--print-script]] "
    "[--] [COMMAND [ARG...]]\n";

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
        "unplug after-reads\n"
        "plug\n"
        "refuse-claim\n"
        "fail pipe\n"
        "fail overflow\n"
        "fail io\n"
        "halt\n"
        "sigint\n"
        "wait \"Data read: 1 \"\n"
        "wait \"[INFO] Query\" 3s\n",
        "demo.txt");
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.steps.size(), 16u);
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
    EXPECT_TRUE(s[6].afterReads);
    EXPECT_FALSE(s[7].kernelDriver);
    EXPECT_EQ(s[8].kind, Kind::RefuseClaim);
    EXPECT_EQ(s[9].urbStatus, -EPIPE);
    EXPECT_EQ(s[10].urbStatus, -EOVERFLOW);
    EXPECT_EQ(s[11].urbStatus, -EPROTO);
    EXPECT_EQ(s[12].kind, Kind::Halt);
    EXPECT_EQ(s[13].kind, Kind::Sigint);
    EXPECT_EQ(s[14].text, "Data read: 1 ");
    EXPECT_EQ(s[14].duration.count(), 10000);
    EXPECT_EQ(s[15].text, "[INFO] Query");
    EXPECT_EQ(s[15].duration.count(), 3000);
}

TEST(ScriptParser, AFormattedScriptReadsBackAsItself) {
    // Every kind of step, as --replay --print-script writes them.
    const std::string text =
        "plug driver\nreport 01 00 ff\nreport\nstream 150 at 50/s\npause 2500ms\nunplug\nunplug after-reads\nplug\n"
        "refuse-claim\nfail pipe\nfail overflow\nfail io\nhalt\nsigint\nwait \"Data read: 1 \" 3000ms\n";
    ParseResult result = parseScript(text, "all.txt");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(formatScript(result.steps), text);
}

TEST(ScriptParser, StatesDescriptorsBeforeThePlugAndWritesThemBack) {
    const std::string text =
        "descriptor device 12 01 00 02 00 00 00 40 33 28 02 00 00 02 01 02 03 01\n"
        "descriptor configuration 09 02 29 00 01 01 00 80 32 09 04 00 00 02 03 00 00 00 09 21 11 01 00 01 22 05 00 "
        "07 05 81 03 40 00 01 07 05 01 03 40 00 01\n"
        "descriptor report 06 00 ff 09 01\n"
        "descriptor string 0 04 03 07 04\n"
        "descriptor string 2 0x0407 06 03 50 00 61 00\n"
        "plug\n";
    ParseResult result = parseScript(text, "described.txt");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(formatScript(result.steps), text);
    ASSERT_EQ(result.steps.size(), 6u);
    const Step& string = result.steps[4];
    EXPECT_EQ(string.kind, Kind::Describe);
    EXPECT_EQ(string.descriptorType, USB_DT_STRING);
    EXPECT_EQ(string.descriptorIndex, 2);
    EXPECT_EQ(string.languageId, 0x0407);

    // Hex in longer words, a text (UTF-16LE, a pair of surrogates for what
    // lies beyond 16 bits), and the language by default.
    ParseResult packed = parseScript("descriptor string 1 \"P\xc3\xa4" "d \xf0\x9f\x8e\xae\"\n"
                                     "descriptor string 3 0a034100 4200430044 00\nplug\n",
                                     "packed.txt");
    ASSERT_EQ(packed.error, "");
    EXPECT_EQ(packed.steps[0].bytes,
              (std::vector<uint8_t>{0x0e, 0x03, 'P', 0, 0xe4, 0, 'd', 0, ' ', 0, 0x3c, 0xd8, 0xae, 0xdf}));
    EXPECT_EQ(packed.steps[0].languageId, 0x0409);
    EXPECT_EQ(packed.steps[1].bytes, (std::vector<uint8_t>{0x0a, 0x03, 'A', 0, 'B', 0, 'C', 0, 'D', 0}));
    EXPECT_EQ(formatScript(packed.steps),
              "descriptor string 1 0x0409 0e 03 50 00 e4 00 64 00 20 00 3c d8 ae df\n"
              "descriptor string 3 0x0409 0a 03 41 00 42 00 43 00 44 00\nplug\n");
}

// Each descriptor that does not hold together is refused with its line, before anything starts.
TEST(ScriptParser, RefusesADescriptorThatDoesNotHoldTogether) {
    const std::string device = "descriptor device 12 01 00 02 00 00 00 40 33 28 02 00 00 01 00 00 00 ";
    const std::string configuration = "descriptor configuration ";
    const std::string model = "0902290001010080320904000002030000000921110100012219000705810340000107050103400001";
    auto withByte = [&](size_t at, const char* byte) { return std::string(model).replace(at * 2, 2, byte); };
    const size_t kReportLengthAt = 25;  // in the HID descriptor
    struct Case {
        std::string lines;  // from line 3 on
        int line;
        std::string error;
    } cases[] = {
        {"descriptor device 12 01 00 02", 3, "'descriptor device': a device descriptor is 18 bytes, not 4"},
        {device + "01 00", 3, "'descriptor device': a device descriptor is 18 bytes, not 19"},
        {"descriptor device 11" + (device + "01").substr(20), 3,
         "'descriptor device': bLength of a device descriptor is 18, not 17"},
        {"descriptor device 12 02" + (device + "01").substr(23), 3,
         "'descriptor device': bDescriptorType of a device descriptor is 0x01, not 0x02"},
        {device + "02", 3, "'descriptor device': the device has one configuration: bNumConfigurations 1, not 2"},
        {configuration + "09 02 09 00 00", 3,
         "'descriptor configuration': a configuration descriptor is at least 9 bytes, not 5"},
        {configuration + withByte(2, "28"), 3,
         "'descriptor configuration': wTotalLength is the configuration's 41 bytes, not 40"},
        {configuration + model + "00", 3,
         "'descriptor configuration': wTotalLength is the configuration's 42 bytes, not 41"},
        {configuration + withByte(2, "2a") + "00", 3,
         "'descriptor configuration': the descriptors in the configuration end at byte 41, not at its end (42)"},
        {configuration + withByte(27, "08"), 3,
         "'descriptor configuration': the descriptors in the configuration end at byte 40, not at its end (41)"},
        {configuration + withByte(4, "02"), 3,
         "'descriptor configuration': bNumInterfaces is the number of interfaces in it, 1, not 2"},
        {configuration + withByte(5, "02"), 3,
         "'descriptor configuration': bConfigurationValue is 1, the configuration the device sets, not 2"},
        {configuration + withByte(19, "22"), 3,
         "'descriptor configuration': interface 0 has a HID descriptor of at least 9 bytes"},
        {configuration + withByte(29, "82"), 3,
         "'descriptor configuration': the device serves IN 0x81 and OUT 0x01 as interrupt endpoints; 0x81 is not one"},
        {configuration + withByte(37, "02"), 3,
         "'descriptor configuration': the device serves IN 0x81 and OUT 0x01 as interrupt endpoints; 0x01 is not one"},
        {configuration + withByte(0, "0a"), 3,
         "'descriptor configuration': bLength of a configuration descriptor is 9, not 10"},
        {"descriptor report 06 00 ff", 3,
         "the HID descriptor's wClassDescriptorLength is the report descriptor's 3 bytes, not 25 "
         "(the model's configuration)"},
        {configuration + withByte(kReportLengthAt, "18"), 3,
         "the HID descriptor's wClassDescriptorLength is the report descriptor's 25 bytes, not 24 "
         "(the model's report descriptor)"},
        {configuration + withByte(kReportLengthAt, "05") + "\ndescriptor report 06 00 ff 09", 4,
         "the HID descriptor's wClassDescriptorLength is the report descriptor's 4 bytes, not 5"},
        {"descriptor report", 3, "'descriptor' expects device, configuration, report or string and then the "
                                 "descriptor, as in 'descriptor report 06 00 ff ...'"},
        {"descriptor string 1 05 03 41 00 42", 3,
         "'descriptor string': a string descriptor is an even number of bytes from 2 to 254, not 5"},
        {"descriptor string 1 06 03 41 00", 3, "'descriptor string': bLength of this string descriptor is 4, not 6"},
        {"descriptor string 1 04 02 41 00", 3,
         "'descriptor string': bDescriptorType of this string descriptor is 0x03, not 0x02"},
        {"descriptor string 0 02 03", 3, "'descriptor string': string 0 lists at least one language"},
        {"descriptor string 0 0x0409 04 03 09 04", 3,
         "string 0 is the list of languages, in no language: 'descriptor string 0 HEX ...'"},
        {"descriptor string 256 04 03 41 00", 3,
         "'descriptor string' expects an index of 0 to 255, an optional language as in 0x0409, and the descriptor "
         "in hex or a text in double quotes"},
        {"descriptor string 1 \"\xff\"", 3, "a string's text is UTF-8 of at most 126 UTF-16 units"},
        {"descriptor string 1 \"" + std::string(127, 'a') + "\"", 3,
         "a string's text is UTF-8 of at most 126 UTF-16 units"},
        {"descriptor report 06 0", 3, "'descriptor' expects its bytes in hex, two digits a byte, not '0'"},
        {"descriptor hub 09 29", 3, "'descriptor' expects device, configuration, report or string, not 'hub'"},
        {"descriptor string 1 \"A\"\ndescriptor string 1 0x0409 04 03 42 00", 4,
         "this descriptor is stated already, on line 3"},
        {"plug\ndescriptor string 1 \"A\"", 4,
         "'descriptor' comes before the first 'plug': the device has its descriptors when it is plugged in"},
    };
    for (const Case& c : cases) {
        ParseResult result = parseScript("# the device\n\n" + c.lines + "\nplug\n", "my.txt");
        EXPECT_EQ(result.error, "my.txt:" + std::to_string(c.line) + ": " + c.error) << c.lines;
        EXPECT_TRUE(result.steps.empty()) << c.lines;
    }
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
    const std::string streamError = "'stream' expects a count and a rate, as in 'stream 100 at 50/s'";
    const std::string countError = "'stream' expects a count of 0 to 9999999, not '";
    const std::string rateError = "'stream' expects a rate of 0.01 to 100000 a second, as in '50/s', not '";
    const std::string pauseError = "'pause' expects one duration of up to 86400s, as in 'pause 500ms' or 'pause 2.5s'";
    const std::string waitError = "'wait' expects a non-empty text in double quotes and an optional duration of up to "
                                  "86400s, as in 'wait \"Data read\" 5s'";
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"jump 3", "unknown step 'jump'; expected descriptor, report, stream, pause, plug, unplug, refuse-claim, fail, halt, "
                   "sigint or wait"},
        {"\xc2\xa0plug", "unknown step '\\xc2\\xa0plug'; expected descriptor, report, stream, pause, plug, unplug, refuse-claim, "
                         "fail, halt, sigint or wait"},  // a no-break space shows
        {std::string(100000, 'j'), "unknown step '" + std::string(40, 'j') + "...'; expected descriptor, report, stream, pause, plug, "
                                   "unplug, refuse-claim, fail, halt, sigint or wait"},  // a long word is cut
        {"report 1g", "'report' expects bytes as two hex digits (00 to ff), not '1g'"},
        {"report 100", "'report' expects bytes as two hex digits (00 to ff), not '100'"},
        {tooLong, "'report' takes at most 64 bytes, not 65"},
        {"stream 10", streamError},
        {"stream 10 by 5/s", streamError},
        {"stream ten at 5/s", countError + "ten'"},
        {"stream 10 at 0/s", rateError + "0/s'"},
        {"stream 3 at 0.000000000000001/s", rateError + "0.000000000000001/s'"},  // its pacing would overflow the clock
        {"stream 3 at 0.0099/s", rateError + "0.0099/s'"},
        {"stream 99999999 at 10/s", countError + "99999999'"},
        {"stream 10000000 at 10/s", countError + "10000000'"},
        {"stream 10 at 100001/s", rateError + "100001/s'"},
        {"stream 10 at 5", rateError + "5'"},
        {"pause", pauseError},
        {"pause 5", pauseError},
        {"pause -1s", pauseError},
        {"pause 86401s", pauseError},
        {"plug hub", "'plug' takes nothing or 'driver', not 'hub'"},
        {"unplug now", "'unplug' takes nothing or 'after-reads', not 'now'"},
        {"halt 0x81", "'halt' takes nothing, not '0x81'"},
        {"fail stall", "'fail' expects one of pipe, overflow or io"},
        {"wait Data", waitError},
        {"wait \"\"", waitError},
        {"wait \"Data\" 86401s", waitError},
        {"wait \"Data read", "a text that starts with \" must end with \""},
    };
    for (const Case& c : cases) {
        ParseResult result = parseScript("plug\n# fine so far\n" + c.line + "\nunplug\n", "my.txt");
        EXPECT_EQ(result.error, "my.txt:3: " + c.error) << c.line;
        EXPECT_TRUE(result.steps.empty()) << c.line;
    }
}

TEST(ScriptParser, TakesTheLimitsThemselves) {
    ParseResult result = parseScript("plug\nstream 9999999 at 100000/s\nstream 0 at 0.5/s\npause 86400s\n"
                                     "wait \"x\" 86400s\nstream 9999999 at 0.01/s\n",
                                     "limits.txt");
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.steps.size(), 6u);
    EXPECT_EQ(result.steps[1].count, 9999999);
    EXPECT_EQ(result.steps[1].rate, 100000);
    EXPECT_EQ(result.steps[2].count, 0);
    EXPECT_EQ(result.steps[3].duration, std::chrono::hours(24));
    EXPECT_EQ(result.steps[4].duration, std::chrono::hours(24));
    EXPECT_EQ(result.steps[5].rate, 0.01);
}

TEST(ScriptParser, SkipsAByteOrderMarkAndWarnsOfAScriptThatNeverPlugs) {
    ParseResult marked = parseScript("\xef\xbb\xbfplug\nreport 01\n", "marked.txt");
    EXPECT_EQ(marked.error, "");
    ASSERT_EQ(marked.steps.size(), 2u);
    EXPECT_EQ(marked.steps[0].kind, Kind::Plug);
    EXPECT_TRUE(marked.warnings.empty());

    const std::string neverPlugs =
        "x.txt: the script never plugs the device in ('plug'), so COMMAND will not find it";
    for (const char* text : {"", "# nothing\n", "report 01\nsigint\n", "\xef\xbb\xbf"}) {
        ParseResult result = parseScript(text, "x.txt");
        EXPECT_EQ(result.error, "") << text;
        EXPECT_EQ(result.warnings, std::vector<std::string>{neverPlugs}) << text;
    }
}

// What usbsim hands on to its start again under umockdev-wrapper stays
// usbsim's: COMMAND inherits neither the memory file nor its setting.
TEST_F(Usbsim, TheCommandInheritsNothingOfTheHandedOnScript) {
    std::string script = writeScript("plugged.txt", "plug\n");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                      "echo \"[${SIM_HANDED_INPUT-}]\"; ls -l /proc/$$/fd"},
                     {"LD_PRELOAD="});
    ASSERT_EQ(sim.waitExit(), 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText().rfind("[]\n", 0), 0u) << sim.stdoutText();
    EXPECT_EQ(sim.stdoutText().find("memfd:"), std::string::npos) << sim.stdoutText();
}

// While usbsim waits for a FIFO's writer, or for the end of what it writes,
// a signal ends it as it ends any program, also where umockdev's preloaded
// open() would wait with every signal blocked (under umockdev-wrapper, as
// ctest runs the tests); and once the script has come, Ctrl-C reaches the
// run (COMMAND here dies of it, and usbsim says so).
TEST_F(Usbsim, WaitingForAFifoEndsOnASignal) {
    const std::string fifo = path("script.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string preloaded = "LD_PRELOAD=libumockdev-preload.so.0";
    struct Case {
        const char* what;
        std::string writer;  // "" for none
        std::string env;     // "" for usbsim's own start again under umockdev-wrapper
        int signal;
    } cases[] = {
        {"no writer, SIGINT", "", "", SIGINT},
        {"no writer, SIGINT, preloaded", "", preloaded, SIGINT},
        {"no writer, SIGTERM, preloaded", "", preloaded, SIGTERM},
        {"no writer, SIGQUIT, preloaded", "", preloaded, SIGQUIT},
        {"a writer that has not closed it", "printf 'plug\\n'; sleep 60", "", SIGTERM},
        {"a writer that wrote it once", "printf 'plug\\n'", "", SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions inAGroup;
        inAGroup.ownSession = true;
        if (!c.env.empty()) {
            inAGroup.extraEnv.push_back(c.env);
        }
        // No core file from SIGQUIT.
        ChildProcess sim({"/bin/sh", "-c", "ulimit -c 0; exec \"$0\" --script \"$1\" -- /bin/sleep 60", USBSIM_PATH, fifo},
                         inAGroup);
        std::unique_ptr<ChildProcess> writer;
        if (!c.writer.empty()) {
            ChildOptions own;
            own.ownSession = true;
            writer = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c", "exec > \"$0\"; " + c.writer, fifo}, own);
        }
        // Long enough to be waiting in the FIFO, or to have started COMMAND.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.writer.empty() ? 300 : 1500));
        sim.signal(c.signal);
        EXPECT_EQ(sim.waitExit(std::chrono::seconds(5)), 128 + c.signal) << sim.stderrText();
    }
}

// usbsim run with its standard output and standard error on one pipe, as
// `usbsim >file 2>&1` or `usbsim 2>&1 | less` would.
std::unique_ptr<ChildProcess> startWithOneOutput(std::vector<std::string> argv) {
    ChildOptions options;
    options.stderrWithStdout = true;
    return std::make_unique<ChildProcess>(std::move(argv), options);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// reportmon writes its lines to two streams; into one file they must come in
// the order it wrote them: each failed attempt after its query line, the
// exit line last. The order is lost only now and then, so run after run.
TEST_F(Usbsim, IntoOneFileBothStreamsKeepTheOrderWritten) {
    std::string script = writeScript("order.txt", R"(plug driver
wait "Kernel Driver Detached!"
report 01
wait "Data read"
unplug
pause 1.3s
sigint
)");
    const std::string query = kQueryLine.substr(0, kQueryLine.size() - 1);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<ChildProcess>> runs;
        for (int i = 0; i < 4; ++i) {
            runs.push_back(startWithOneOutput({USBSIM_PATH, "--script", script}));
        }
        for (auto& sim : runs) {
            ASSERT_EQ(sim->waitExit(std::chrono::seconds(30)), 0) << sim->stdoutText();
            std::vector<std::string> lines = linesOf(sim->stdoutText());
            ASSERT_GE(lines.size(), 6u) << sim->stdoutText();
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                      (std::vector<std::string>{"Kernel Driver Active", "Kernel Driver Detached!",
                                                "Data read: 1 0 0 0 0 ", "Device not connected error..."}));
            int failed = 0;
            for (size_t i = 4; i + 1 < lines.size(); ++i) {
                if (lines[i] == "Cannot open device") {
                    ++failed;
                    EXPECT_EQ(lines[i - 1], query) << "line " << i + 1 << " of\n" << sim->stdoutText();
                } else {
                    EXPECT_EQ(lines[i], query) << "line " << i + 1 << " of\n" << sim->stdoutText();
                }
            }
            EXPECT_GE(failed, 1) << sim->stdoutText();
            EXPECT_EQ(lines.back(), kExitLine.substr(0, kExitLine.size() - 1)) << sim->stdoutText();
        }
    }
}

// A Ctrl-C ends a long pause or wait at once, reaches reportmon, and usbsim
// exits with reportmon's status.
TEST_F(Usbsim, CtrlCEndsTheScriptAtOnce) {
    for (const char* step : {"pause 60s", "wait \"never\" 60s"}) {
        std::string script =
            writeScript("long.txt", std::string("plug\nreport 01\nwait \"Data read\"\n") + step + "\nreport 02\n");
        ChildProcess sim({USBSIM_PATH, "--script", script});
        ASSERT_TRUE(sim.waitUntil([](const ChildOutput& output) { return output.out.find("Data read") != std::string::npos; },
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        sim.signal(SIGINT);
        EXPECT_EQ(sim.waitExit(), 0) << step << ": " << sim.stderrText();
        // The unplug that follows ends the read; a query line may come before the exit.
        std::string out = sim.stdoutText();
        const std::string lost = "Data read: 1 0 0 0 0 \nDevice not connected error...\n";
        int queries = countOccurrences(out, kQueryLine);
        EXPECT_EQ(out, lost + repeated(kQueryLine, queries) + kExitLine) << step;
        EXPECT_LE(queries, 1) << step;
    }
}

// A wait that times out ends the run at once: reportmon, which would wait
// for reports for ever, is ended and usbsim exits with status 3.
TEST_F(Usbsim, AWaitThatTimesOutEndsTheRunWithStatus3) {
    std::string script = writeScript("timeout.txt", "plug\nreport 01\nwait \"Data read: 2\" 1s\nreport 02\n");
    ChildProcess sim({USBSIM_PATH, "--script", script});
    EXPECT_EQ(sim.waitExit(), 3);
    EXPECT_EQ(sim.stdoutText(), "Data read: 1 0 0 0 0 \n");
    // The first line: umockdev may add a complaint about the connection of
    // the killed reportmon, whose read was still under way.
    std::string err = sim.stderrText();
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "usbsim: " + script +
                  ":3: \"Data read: 2\" did not show within 1.0s; ending COMMAND (SIGTERM to its process group, "
                  "SIGKILL after 2s) and exiting with status 3\n");

    // A command that ignores SIGTERM gets SIGKILL.
    script = writeScript("stubborn.txt", "plug\nwait \"never\" 500ms\n");
    ChildProcess stubborn({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c", "trap '' TERM; sleep 60"});
    EXPECT_EQ(stubborn.waitExit(), 3) << stubborn.stderrText();

    // A command that ends without printing the text: status 3 too, and why,
    // with the text as the terminal can show it.
    script = writeScript("ended.txt", std::string("plug\nwait \"ne\0ver\"\n", 18));
    ChildProcess ended({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c", "exit 0"});
    EXPECT_EQ(ended.waitExit(), 3);
    EXPECT_EQ(ended.stderrText(),
              "usbsim: " + script + ":2: COMMAND ended with status 0 before \"ne\\x00ver\" showed\n");
}

// `sigint` reaches every process of COMMAND's process group: reportmon in a
// pipeline, not only the shell that runs it (which here ignores it, so that
// its status is cat's whatever the shell).
TEST_F(Usbsim, SigintReachesAPipeline) {
    std::string script = writeScript("pipeline.txt", R"(plug driver
wait "Kernel Driver Detached!"
report 01
wait "Data read: 1 "
sigint
pause 200ms
report 02
)");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                      "trap '' INT; stdbuf -oL \"$0\" | cat", REPORTMON_PATH});
    ASSERT_EQ(sim.waitExit(), 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText(), "Kernel Driver Active\nKernel Driver Detached!\nData read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \n" + kExitLine);
}

TEST_F(Usbsim, SaysWhatIsWrongWithTheCommandLine) {
    std::string dir = path("usbsim-dir");
    mkdir(dir.c_str(), 0700);
    // One byte over the limit.
    const std::string bigScript = writeScript("big.txt", std::string(kMaxScriptBytes, '\n') + '#');
    const std::string tooLong = "longer than 1 MiB, the most a script may hold\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--script", dir}, "usbsim: cannot read script " + dir + ": Is a directory\n"},
        {{"--script"}, "usbsim: '--script' needs the name of a script file\n" + std::string(kUsageLine)},
        {{"--script="}, "usbsim: '--script' needs the name of a script file\n" + std::string(kUsageLine)},
        {{"--scrpit", "x"}, "usbsim: unknown option '--scrpit'\n" + std::string(kUsageLine)},
        {{"--udc", "dummy_udc.0"}, "usbsim: '--udc' goes with '--gadget'\n" + std::string(kUsageLine)},
        {{"--gadget", "--udc="},
         "usbsim: '--udc' needs the name of a USB device controller (ls /sys/class/udc)\n" + std::string(kUsageLine)},
        {{"--script", bigScript, "--script", bigScript}, "usbsim: '--script' is given twice\n" + std::string(kUsageLine)},
        {{"--script=" + bigScript, "--script", bigScript},
         "usbsim: '--script' is given twice\n" + std::string(kUsageLine)},
        // One transport at most, each option once, in either order.
        {{"--kernel", "--gadget"}, "usbsim: '--kernel' and '--gadget' do not go together\n" + std::string(kUsageLine)},
        {{"--gadget", "--kernel"}, "usbsim: '--gadget' and '--kernel' do not go together\n" + std::string(kUsageLine)},
        {{"--kernel", "--kernel"}, "usbsim: '--kernel' is given twice\n" + std::string(kUsageLine)},
        {{"--gadget", "--udc=dummy_udc.0", "--udc", "dummy_udc.0"},
         "usbsim: '--udc' is given twice\n" + std::string(kUsageLine)},
        // An abbreviation would stop meaning one option when another is added.
        {{"--scr", "x"}, "usbsim: unknown option '--scr'\n" + std::string(kUsageLine)},
        {{"-x"}, "usbsim: unknown option '-x'\n" + std::string(kUsageLine)},
        {{"--script", "/dev/zero"}, "usbsim: cannot read script /dev/zero: " + tooLong},
        {{"--script", bigScript}, "usbsim: cannot read script " + bigScript + ": " + tooLong},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{USBSIM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--", "/usr/bin/touch", path("usbsim-started")});
        ChildProcess sim(argv);
        EXPECT_EQ(sim.waitExit(), 2) << c.args[0];
        EXPECT_EQ(sim.stderrText(), c.error) << c.args[0];
        EXPECT_EQ(sim.stdoutText(), "") << c.args[0];
    }
    EXPECT_NE(access(path("usbsim-started").c_str(), F_OK), 0) << "the command was started";
}

// --udc takes a controller's name as /sys/class/udc lists it, and nothing
// else: a path through that folder, an empty name or one it does not list
// is refused with status 2 before anything is made: COMMAND is not started
// and no gadget appears in configfs. (In the guest, where dummy_udc.0 is
// listed, usbsim_gadget_test.cpp gives the same names.)
TEST_F(Usbsim, RefusesAUdcThatIsNoControllersName) {
    const std::string gadget = "/sys/kernel/config/usb_gadget/usbsim";
    const bool gadgetBefore = access(gadget.c_str(), F_OK) == 0;
    const std::string started = path("usbsim-started");
    for (const std::string name : {"", ".", "..", "../../kernel", "dummy_udc.0/power", "../udc/dummy_udc.0",
                                   "/sys/class/udc/dummy_udc.0", "no-such-udc"}) {
        ChildProcess sim({USBSIM_PATH, "--gadget", "--udc", name, "--", "/usr/bin/touch", started});
        EXPECT_EQ(sim.waitExit(), 2) << "'" << name << "': " << sim.stderrText();
        const std::string reason =
            name.empty() ? "usbsim: '--udc' needs the name of a USB device controller (ls /sys/class/udc)\n"
                         : "usbsim: no USB device controller '" + name + "' in /sys/class/udc (";
        const std::string err = sim.stderrText();
        EXPECT_EQ(err.substr(0, reason.size()), reason) << "'" << name << "'";
        EXPECT_TRUE(err.size() > std::strlen(kUsageLine) && err.compare(err.size() - std::strlen(kUsageLine),
                                                                        std::string::npos, kUsageLine) == 0)
            << err;
        EXPECT_EQ(sim.stdoutText(), "") << "'" << name << "'";
    }
    EXPECT_NE(access(started.c_str(), F_OK), 0) << "the command was started";
    if (!gadgetBefore) {
        EXPECT_NE(access(gadget.c_str(), F_OK), 0) << "a gadget was made";
    }
}

TEST_F(Usbsim, HelpListsTheOptionsStepsLimitsAndStatuses) {
    ChildProcess sim({USBSIM_PATH, "--help"});
    ASSERT_EQ(sim.waitExit(), 0);
    std::string help = sim.stdoutText();
    EXPECT_EQ(help.rfind(kUsageLine, 0), 0u);
    for (const char* item : {"--script FILE", "--kernel", "plug [driver]", "unplug", "report [HEX ...]", "stream N at RATE/s",
                             "pause DURATION", "refuse-claim", "fail pipe|overflow|io", "halt", "sigint", "wait \"TEXT\"",
                             "9999999", "0.01", "100000", "86400s", "64 bytes", "1 MiB", "127", "125", "  4  ", "  3  ", "  2  ",
                             "SIGTERM", "SIGHUP", "--script=FILE", "after '='", "64 MiB", "man usbsim"}) {
        EXPECT_NE(help.find(item), std::string::npos) << item;
    }
    // An installed usbsim comes with its man page, not with the README.
    EXPECT_EQ(help.find("README"), std::string::npos) << help;
    EXPECT_EQ(sim.stderrText(), "");
}

// Once, also when usbsim starts itself again under umockdev-wrapper (an
// empty LD_PRELOAD makes it).
TEST_F(Usbsim, WarnsOfAScriptThatNeverPlugs) {
    std::string script = writeScript("unplugged.txt", "# nothing here\n");
    for (std::string preload : {"", "LD_PRELOAD="}) {
        std::vector<std::string> env;
        if (!preload.empty()) {
            env.push_back(preload);
        }
        ChildProcess sim({USBSIM_PATH, "--script=" + script, "--", "/bin/true"}, env);  // the other spelling
        EXPECT_EQ(sim.waitExit(), 0) << preload;
        EXPECT_EQ(sim.stderrText(), "usbsim: warning: " + script +
                                        ": the script never plugs the device in ('plug'), so COMMAND will not find it\n")
            << preload;
    }
}

TEST_F(Usbsim, ACommandThatCannotStartGivesStatus127) {
    ChildProcess sim({USBSIM_PATH, "--", "/nonexistent/program"});
    EXPECT_EQ(sim.waitExit(), 127);
    EXPECT_EQ(sim.stderrText(), "usbsim: cannot start '/nonexistent/program': No such file or directory\n");
}

// usbsim ignores SIGPIPE (GLib does) and blocks the signals it forwards:
// COMMAND must not inherit either, or a reader whose pipe has closed, as
// reportmon's in `reportmon | head -1`, writes on for ever.
TEST_F(Usbsim, TheCommandStartsWithDefaultSignalsAndNoneBlocked) {
    std::string script = writeScript("plugged.txt", "plug\n");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    ASSERT_EQ(sim.waitExit(), 0) << sim.stderrText();
    std::istringstream masks(sim.stdoutText());
    std::string blockedLabel, ignoredLabel;
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    masks >> blockedLabel >> std::hex >> blocked >> ignoredLabel >> ignored;
    EXPECT_EQ(blockedLabel + ignoredLabel, "SigBlk:SigIgn:") << sim.stdoutText();
    EXPECT_EQ(blocked, 0u) << sim.stdoutText();
    // Signals 1 to 31: the C library's posix_spawn leaves its own two (32
    // and 33) ignored in every child, and no program can set those.
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << sim.stdoutText();

    script = writeScript("stream.txt", "plug\nstream 100000 at 1000/s\n");
    ChildProcess pipeline({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                           "stdbuf -oL \"$0\" | head -1; echo done", REPORTMON_PATH});
    ASSERT_NE(pipeline.waitExit(std::chrono::seconds(20)), -1) << "reportmon went on after head had gone";
    EXPECT_EQ(pipeline.stdoutText(), "Data read: 0 0 3e 5d 7c \ndone\n");
}

// Readers killed in the middle of a stream, most of them inside an ioctl:
// the device answers the next reader as a kernel would, and usbsim says
// nothing of the dead ones.
TEST_F(Usbsim, ReadersKilledMidStreamLeaveTheDeviceStanding) {
    std::string script = writeScript("stream.txt", "plug\nstream 1000000 at 1000/s\n");
    ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                      "for i in 1 2 3 4 5 6 7 8 9 10; do \"$0\" > /dev/null & sleep 0.1; kill -9 $!; wait $! 2> /dev/null; done; "
                      "\"$0\" | head -1",
                      REPORTMON_PATH});
    EXPECT_EQ(sim.waitExit(std::chrono::seconds(30)), 0) << sim.stderrText();
    EXPECT_EQ(sim.stdoutText().rfind("Data read: ", 0), 0u) << sim.stdoutText();
    EXPECT_EQ(sim.stderrText(), "");
}

// `usbsim | head -1`: once nobody reads usbsim's output the run ends, as on
// a SIGTERM, and leaves nothing behind.
TEST_F(Usbsim, ItsOwnOutputClosingEndsTheRun) {
    std::string script = writeScript("stream.txt", "plug\nstream 100000 at 1000/s\n");
    ChildOptions inAGroup;
    inAGroup.ownSession = true;  // so that a usbsim that goes on is killed with the shell
    ChildProcess sim({"/bin/sh", "-c", "\"$0\" --script \"$1\" | head -1", USBSIM_PATH, script}, inAGroup);
    ASSERT_NE(sim.waitExit(std::chrono::seconds(20)), -1) << "usbsim went on after head had gone";
    EXPECT_EQ(sim.stdoutText(), "Data read: 0 0 3e 5d 7c \n");
}

// SIGTERM and SIGHUP (a closed terminal) reach COMMAND, which here takes
// them and exits with a status of its own: usbsim exits with it, and the
// fixture sees that nothing is left behind.
TEST_F(Usbsim, SigtermAndSighupGoOnToTheCommand) {
    std::string script = writeScript("long.txt", "plug\npause 60s\n");
    for (int signal : {SIGTERM, SIGHUP}) {
        ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                          "trap 'echo got TERM; exit 5' TERM; trap 'echo got HUP; exit 6' HUP; echo ready; "
                          "while sleep 0.1; do :; done"});
        ASSERT_TRUE(sim.waitUntil([](const ChildOutput& output) { return output.out == "ready\n" || output.ended; },
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        sim.signal(signal);
        EXPECT_EQ(sim.waitExit(), signal == SIGTERM ? 5 : 6) << signal << ": " << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), signal == SIGTERM ? "ready\ngot TERM\n" : "ready\ngot HUP\n");
    }
}

// Ctrl-\ (SIGQUIT) goes on to COMMAND's process group like SIGTERM: a
// COMMAND that takes it exits with its own status, one that does not dies
// of it and leaves no process behind, and either way usbsim cleans up (the
// fixture sees its $TMPDIR empty) and exits with COMMAND's status.
TEST_F(Usbsim, CtrlBackslashGoesOnToTheCommandAndCleansUp) {
    std::string script = writeScript("long.txt", "plug\npause 60s\n");
    struct Case {
        std::string command;
        int status;
    } cases[] = {
        {"ulimit -c 0; trap 'echo got QUIT; exit 7' QUIT; echo $$; while sleep 0.1; do :; done", 7},
        {"ulimit -c 0; echo $$; exec sleep 60", 128 + SIGQUIT},
    };
    for (const Case& c : cases) {
        ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c", c.command});
        auto aLine = [](const ChildOutput& output) { return output.out.find('\n') != std::string::npos || output.ended; };
        ASSERT_TRUE(sim.waitUntil(aLine, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        pid_t command = static_cast<pid_t>(std::atol(sim.stdoutText().c_str()));
        ASSERT_GT(command, 0) << sim.stdoutText();
        sim.signal(SIGQUIT);
        EXPECT_EQ(sim.waitExit(), c.status) << c.command << ": " << sim.stderrText();
        EXPECT_NE(kill(command, 0), 0) << c.command << ": COMMAND outlived usbsim";
    }
}

// A second Ctrl-C ends a COMMAND that ignores the first, and says so: with
// SIGTERM, or SIGKILL when it ignores that too.
TEST_F(Usbsim, ASecondCtrlCEndsACommandThatIgnoresTheFirst) {
    std::string script = writeScript("long.txt", "plug\npause 60s\n");
    for (auto [traps, status] : {std::pair<std::string, int>{"trap '' INT", 128 + SIGTERM},
                                 std::pair<std::string, int>{"trap '' INT TERM", 128 + SIGKILL}}) {
        ChildProcess sim({USBSIM_PATH, "--script", script, "--", "/bin/sh", "-c",
                          traps + "; echo ready; while sleep 0.1; do :; done"});
        ASSERT_TRUE(sim.waitUntil([](const ChildOutput& output) { return output.out == "ready\n" || output.ended; },
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        sim.signal(SIGINT);
        EXPECT_EQ(sim.waitExit(std::chrono::milliseconds(500)), -1) << traps << ": the first Ctrl-C ended it";
        sim.signal(SIGINT);
        EXPECT_EQ(sim.waitExit(), status) << traps << ": " << sim.stderrText();
        EXPECT_EQ(sim.stderrText(),
                  "usbsim: a second Ctrl-C: ending COMMAND (SIGTERM to its process group, SIGKILL after 2s)\n")
            << traps;
    }
}

// With --kernel, what can be found out on this machine is, before a guest
// boots (here there is no QEMU to boot one), and said in a user's words.
TEST_F(Usbsim, WithKernelWhatIsMissingIsSaidBeforeABoot) {
    std::string script = writeScript("plugged.txt", "plug\n");
    struct Case {
        std::string from;
        std::string command;
        int status;
        std::string error;
    } cases[] = {
        {".", "/nonexistent/program", 127, "usbsim: cannot start '/nonexistent/program': No such file or directory\n"},
        {".", "no-such-program-here", 127, "usbsim: cannot start 'no-such-program-here': No such file or directory\n"},
        {".", "/bin/true", kGuestCannotStart,
         "run-in-guest: QEMU=/nonexistent/qemu names no program to run (without QEMU, qemu-system-x86_64 runs)\n"},
        {"/proc", "/bin/true", 2, "run-in-guest: cannot give the guest /proc: its /proc and /sys are its own\n"},
        {"/dev", "/bin/true", 2,
         "run-in-guest: cannot give the guest /dev: its /dev is its own (only /dev/shm can be shared)\n"},
    };
    for (const Case& c : cases) {
        ChildProcess sim({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", c.from, USBSIM_PATH, "--kernel",
                          "--script", script, "--", c.command},
                         {"QEMU=/nonexistent/qemu", "REPORTMON_REQUIRE_KERNEL=0"});
        EXPECT_EQ(sim.waitExit(), c.status) << c.command;
        EXPECT_EQ(sim.stderrText(), c.error) << c.command;
    }
}

// The boot is 10 to 20 s of silence: at a terminal usbsim says it has begun.
// (Here run-in-guest then finds no QEMU; what counts is the line before.)
TEST_F(Usbsim, WithKernelAtATerminalItSaysTheGuestIsBooting) {
    std::string script = writeScript("plugged.txt", "plug\n");
    ChildOptions atATerminal;
    atATerminal.stdoutOnTerminal = true;
    atATerminal.stderrWithStdout = true;
    atATerminal.extraEnv = {"QEMU=/nonexistent/qemu", "REPORTMON_REQUIRE_KERNEL=0"};
    ChildProcess sim({USBSIM_PATH, "--kernel", "--script", script, "--", "/bin/true"}, atATerminal);
    EXPECT_EQ(sim.waitExit(), kGuestCannotStart);
    EXPECT_EQ(sim.stdoutText().rfind("usbsim: booting the guest (10 to 20 s)...\n", 0), 0u) << sim.stdoutText();

    ChildProcess notATerminal({USBSIM_PATH, "--kernel", "--script", script, "--", "/bin/true"}, atATerminal.extraEnv);
    EXPECT_EQ(notATerminal.waitExit(), kGuestCannotStart);
    EXPECT_EQ(notATerminal.stderrText().find("booting"), std::string::npos) << notATerminal.stderrText();
}

// A guest run lasts as long as its script: usbsim puts no limit of its own
// on the guest, however long the script's pauses (here one of 1000 s). A
// stand-in for QEMU tells the limit it was started under and hands back
// the status of a run that succeeded, so that nothing is waited for.
TEST_F(Usbsim, WithKernelOrGadgetTheGuestHasNoTimeLimit) {
    std::string script = writeScript("long-pause.txt", "plug\nreport 01\nwait \"Data read\"\npause 1000s\nsigint\n");
    const std::string report = path("limit");
    for (const char* transport : {"--kernel", "--gadget"}) {
        std::remove(report.c_str());
        ChildProcess sim({USBSIM_PATH, transport, "--script", script},
                         {"QEMU=" STAND_IN_QEMU_PATH, "STAND_IN_REPORT=" + report, "RIG_ACCEL=tcg",
                          "REPORTMON_REQUIRE_KERNEL=0"});
        const int status = sim.waitExit();
        if (status == kGuestCannotStart) {
            GTEST_SKIP() << sim.stderrText();
        }
        EXPECT_EQ(status, 0) << transport << ": " << sim.stderrText();
        std::ifstream file(report);
        std::string limit;
        EXPECT_TRUE(std::getline(file, limit)) << transport << ": QEMU was not started";
        EXPECT_EQ(limit, "limit none") << transport;
    }
}

}  // namespace
