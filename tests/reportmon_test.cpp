// The real reportmon program, run as a child against the emulated device.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include "proc.h"
#include "transport_fixture.h"

using namespace std::chrono_literals;

namespace {

// Runs reportmon as a child process, moves an emulated device through plugs, unplugs, held claims
// and failed transfers, and compares the child's whole stdout and stderr with the expected text.
// Tests that need a certain moment first wait for a stderr line or a held claim, and only then act
// on the device or send the interrupt. The number of reconnect attempts depends on timing, so it
// is counted from stderr and the expected stdout is built from that count. Device counters and the
// emulated host show what the output cannot: claims, releases and submitted reads.
class ReportmonTest : public OnTransport {
protected:
    ReportmonTest() : OnTransport(TransportKind::Emulator) {}

    // The fault name travels in the child's environment beside the preloaded library, so the test
    // process itself is not affected.
    std::vector<std::string> withFault(const char* fault) {
        std::vector<std::string> env = preloading({PLATFORM_FAULTS_PATH});
        env.push_back(std::string("PLATFORM_FAULT=") + fault);
        return env;
    }
};

// Orderings of Ctrl-C against reads and reconnects; CI repeats them.
using ReportmonRaces = ReportmonTest;

// The event thread's last attempt comes after the Ctrl-C; its lines still
// come before the exit line, which is the last of every run.
TEST_F(ReportmonRaces, CtrlCWhileTheDeviceIsAwayEndsWithTheExitLine) {
    device.plug();
    auto child = reportmon();
    deliver({{0x01}});
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    // Between two attempts: the next one starts after the stop.
    std::this_thread::sleep_for(300ms);
    child->interrupt();
    EXPECT_EQ(child->waitExit(), 0);
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    // One failure was seen before the interrupt, so a count of two or more proves that another
    // attempt followed it.
    EXPECT_GE(failedAttempts, 2) << "no attempt after the Ctrl-C";
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nDevice not connected error...\n" +
                                       repeated(kQueryLine, failedAttempts) + kExitLine);
    EXPECT_EQ(child->stderrText(), repeated("Cannot open device\n", failedAttempts));
}

TEST_F(ReportmonTest, ADeviceMissingAtStartIsNeverOpenedLater) {
    auto child = reportmon();
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    device.plug();
    // Leaves time for a reconnect attempt to show itself; the claim count of zero then shows that
    // none reached the device.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(device.counters().claims, 0);
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot open device\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
}

TEST_F(ReportmonTest, WithoutALibusbContextItRunsAsIfNoDeviceWerePresent) {
    // The device is present, so the messages below can come only from the injected fault and not
    // from an empty bus.
    device.plug();
    auto child = reportmon({}, withFault("libusb_init"));
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot open device\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
    EXPECT_EQ(device.counters().claims, 0);
}

TEST_F(ReportmonTest, AnEventThreadThatCannotStartEndsTheRunWithStatusOne) {
    device.plug();
    auto child = reportmon({}, withFault("thread_start"));
    EXPECT_EQ(child->waitExit(), 1);
    std::string err = child->stderrText();
    // rfind with position 0 tests for a prefix. The reason after the colon is left open, and the
    // newline count below holds the message to a single line.
    EXPECT_EQ(err.rfind("reportmon: cannot start the device event thread: ", 0), 0u) << err;
    EXPECT_EQ(countOccurrences(err, "\n"), 1) << err;
    EXPECT_EQ(child->stdoutText(), "");
    EXPECT_EQ(device.counters().claims, 0);
}

TEST_F(ReportmonRaces, CtrlCDuringTheFirstOpenSkipsTheLoop) {
    device.plug();
    // Must be set before the child starts, or the claim could pass before the test gets to hold
    // it.
    emulatedHost->holdNextClaim();
    auto child = reportmon();
    ASSERT_TRUE(emulatedHost->waitForHeldClaim(10s));
    child->interrupt();  // the main thread is inside the claim
    // Gives the signal time to be handled while the claim is still held, so that the stop is
    // already known when the open completes.
    std::this_thread::sleep_for(100ms);
    emulatedHost->releaseHeldClaim();
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(device.counters().inSubmitted, 0) << "a read was started after Ctrl-C";
    EXPECT_FALSE(emulatedHost->interfaceClaimed());
    EXPECT_EQ(child->stdoutText(), kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

TEST_F(ReportmonTest, ADeviceGoneBetweenOpenAndClaimIsAFailedOpen) {
    device.plug();
    emulatedHost->holdNextClaim();
    auto child = reportmon();
    ASSERT_TRUE(emulatedHost->waitForHeldClaim(10s));
    // The claim is already under way, so the open itself has succeeded; that is why stderr names
    // the claim and not the open.
    device.unplug();
    emulatedHost->releaseHeldClaim();
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot claim interface\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
}

TEST_F(ReportmonRaces, StoppingWhileTheDeviceIsBeingReopenedClosesWhatWasReopened) {
    device.plug();
    auto child = reportmon();
    deliver({{0x01}});
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    // Set while the device is away: the first claim is long past, so the one held is the claim of
    // the reopen.
    emulatedHost->holdNextClaim();
    device.plug();
    ASSERT_TRUE(emulatedHost->waitForHeldClaim(10s));
    // Ctrl-C with the event thread inside its attempt: main's closeDevice
    // must wait for it, and close the handle it opened.
    child->signal(SIGINT);
    std::this_thread::sleep_for(200ms);
    // With no time to wait, -1 means that the child is still running, held up by the unfinished
    // claim.
    EXPECT_EQ(child->waitExit(0ms), -1);
    emulatedHost->releaseHeldClaim();
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_FALSE(emulatedHost->interfaceClaimed());
    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.claims, 2);
    // Two claims but one release: the first interface went away with the unplug, so the release
    // belongs to the reopened one.
    EXPECT_EQ(counters.releases, 1) << "the re-opened interface was not given back";
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    // The attempt that succeeded also prints the query line but no error, hence one more than the
    // failures on stderr.
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nDevice not connected error...\n" +
                                       repeated(kQueryLine, failedAttempts + 1) + kExitLine);
}

// "Data read: " and five groups of one or two lower-case hex digits, each
// followed by one space.
bool isReportLine(const std::string& line) {
    const std::string prefix = "Data read: ";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t at = prefix.size();
    for (int group = 0; group < 5; ++group) {
        size_t digits = 0;
        // The casts matter because the ctype functions are undefined for negative char values.
        while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at])) &&
               !std::isupper(static_cast<unsigned char>(line[at]))) {
            ++at;
            ++digits;
        }
        // The size check comes before line[at] is read. A group such as "1ff " fails with three
        // digits, and a doubled space fails with none.
        if (digits < 1 || digits > 2 || at >= line.size() || line[at] != ' ') {
            return false;
        }
        ++at;
    }
    // Rejects anything after the fifth group: "Data read: a 0 0 0 0 " has 11 characters of prefix
    // and five groups of two, so at ends at 21, its size.
    return at == line.size();
}

// Reports of every length from 0 to 64 with random bytes, between bursts of
// transfer errors, and a replug under another device address.
TEST_F(ReportmonTest, AHostileDeviceGetsNothingButWellFormedLines) {
    // A fixed seed makes a failing sequence repeatable with the same standard library.
    std::mt19937 random(20261222);
    std::vector<int> lengths;
    // Each length goes in twice, giving 130 reports, 65 for each side of the replug.
    for (int length = 0; length <= 64; ++length) {
        lengths.push_back(length);
        lengths.push_back(length);
    }
    std::shuffle(lengths.begin(), lengths.end(), random);
    const int errors[] = {-EPIPE, -EOVERFLOW, -EPROTO, -EILSEQ};

    device.plug();
    auto child = reportmon();
    // Mirrors the bytes reportmon keeps between reports, and so must outlive each call of play.
    // After 01 02 03 04 05, a one-byte report ff is expected to print "ff 2 3 4 5".
    uint8_t buffer[64] = {};
    std::string expected;
    auto play = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            for (int burst = random() % 4; burst > 0; --burst) {
                // Waits for an idle reader before every failure, so a burst of up to three does
                // not pile up on one read.
                ASSERT_TRUE(device.waitForIdleReader());
                device.failNextTransfer(errors[random() % 4]);
            }
            Bytes report(lengths[i]);
            for (uint8_t& byte : report) {
                byte = static_cast<uint8_t>(random());
            }
            deliver({report});
            // An empty report prints no line and leaves the kept bytes as they were.
            if (report.empty()) {
                continue;
            }
            std::copy(report.begin(), report.end(), buffer);
            char line[64];
            std::snprintf(line, sizeof line, "Data read: %x %x %x %x %x \n", buffer[0], buffer[1], buffer[2],
                          buffer[3], buffer[4]);
            expected += line;
        }
    };
    play(0, lengths.size() / 2);
    device.unplug();
    ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
    // The kernel driver on the replugged device makes reportmon print the detach text, which marks
    // below where reports resume.
    device.plug(true, 7);
    play(lengths.size() / 2, lengths.size());
    EXPECT_EQ(interruptThenSend(*child, {0xee}), 0);

    std::string out = child->stdoutText();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Data read:", 0) == 0) {
            EXPECT_TRUE(isReportLine(line)) << line;
        }
    }
    size_t lost = out.find("Device not connected error...\n");
    ASSERT_NE(lost, std::string::npos);
    size_t resumed = out.find(kDetached, lost);  // the replug's driver
    ASSERT_NE(resumed, std::string::npos);
    // Cuts out everything from the lost connection through the detach text, since the number of
    // query lines between them varies from run to run.
    std::string reports = out.substr(0, lost) + out.substr(resumed + kDetached.size());
    // The final report has one byte, so the other four printed values still come from the last
    // non-empty report.
    buffer[0] = 0xee;
    char last[64];
    std::snprintf(last, sizeof last, "Data read: ee %x %x %x %x \n", buffer[1], buffer[2], buffer[3], buffer[4]);
    EXPECT_EQ(reports, expected + last + kExitLine);
    int failedAttempts = countOccurrences(child->stderrText(), "Cannot open device\n");
    // Failed opens account for all of stderr, so the injected transfer errors must leave nothing
    // there.
    EXPECT_EQ(child->stderrText(), repeated("Cannot open device\n", failedAttempts));
}

}  // namespace
