// The real reportmon program, run as a child against the device, on every
// transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libusb_client.h"
#include "proc.h"
#include "transport_fixture.h"

using namespace std::chrono_literals;

namespace {

class ReportmonStories : public TransportTest {};
RUN_ON_EVERY_TRANSPORT(ReportmonStories);
// Orderings of Ctrl-C against reads; CI repeats them.
class ReportmonStoryRaces : public TransportTest {
protected:
    // main() starts on a stack full of 0xa5 bytes, so that what reportmon
    // reads without having written it shows in every run.
    static std::vector<std::string> onADirtyStack() { return preloading(DIRTY_STACK_PATH); }
};
RUN_ON_EVERY_TRANSPORT(ReportmonStoryRaces);

TEST_P(ReportmonStoryRaces, PrintsTheFirstFiveBytesOfEveryReportUntilCtrlC) {
    ASSERT_NO_FATAL_FAILURE(plug(true));
    auto child = reportmon({"--help", "-x", "extra"}, onADirtyStack());  // arguments change nothing
    Bytes full(64);
    for (int i = 0; i < 64; ++i) {
        full[i] = static_cast<uint8_t>(0xfe - i);
    }
    struct Case {
        Bytes report;
        const char* line;
    } cases[] = {
        {{0x09}, "Data read: 9 0 0 0 0 \n"},  // the buffer starts out zeroed, whatever the stack held
        {{0x01, 0x00, 0xff, 0x10, 0x0a, 0x33}, "Data read: 1 0 ff 10 a \n"},
        {{0x80, 0x7f, 0x05, 0x00, 0xff}, "Data read: 80 7f 5 0 ff \n"},
        {full, "Data read: fe fd fc fb fa \n"},
        {{0x42}, "Data read: 42 fd fc fb fa \n"},  // past its end: what the long report left
        {{}, ""},                                   // an empty report prints nothing
        {{0xc0, 0xde}, "Data read: c0 de fc fb fa \n"},
    };
    std::string expected = kDetached;
    std::vector<Bytes> reports;
    for (const Case& c : cases) {
        reports.push_back(c.report);
        expected += c.line;
    }
    deliver(reports);
    // Into a pipe the lines wait in the buffer until the exit: none is flushed
    // on its own, so none may show while reportmon runs.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(child->stdoutText(), "") << "lines were flushed one by one";

    // A second Ctrl-C changes nothing: the waiting read still ends the run.
    EXPECT_EQ(interruptThenSend(*child, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}, 2), 0);
    expected += "Data read: b c d e f \n" + kExitLine;
    EXPECT_EQ(child->stdoutText(), expected);
    EXPECT_EQ(child->stderrText(), "");
    // Interface 0 is free for the next program: neither reportmon's claim
    // nor a kernel driver given back holds it.
    LibusbClient next;
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.claim(), 0);
}

// A transfer that fails with anything but a lost device is not reportmon's
// to report: the next read goes on as if it had not been.
TEST_P(ReportmonStories, TransferErrorsPrintNothingAndTheReadGoesOn) {
    if (const std::string why = cannot(HostFault::FailTransfer); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(plug());
    auto child = reportmon();
    deliver({{0x01}});
    for (int status : {-EPIPE, -EOVERFLOW, -EPROTO}) {
        device.failNextTransfer(status);
        ASSERT_TRUE(device.waitForIdleReader()) << "no read after the error " << status;
    }
    deliver({{0x02}});
    EXPECT_EQ(interruptThenSend(*child, {0x03}), 0);
    EXPECT_EQ(child->stdoutText(), "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \nData read: 3 0 0 0 0 \n" + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

// While the device is away a read fails at once; reportmon must not ask
// again at once, or it spends a whole core doing nothing.
TEST_P(ReportmonStories, WaitsOffTheCpuWhileTheDeviceIsAway) {
    const struct {
        const char* name;
        bool openedFirst;
    } cases[] = {{"after an unplug", true}, {"after a failed first open", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child;
        if (c.openedFirst) {
            ASSERT_NO_FATAL_FAILURE(plug());
            child = reportmon();
            ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
            device.unplug();
            ASSERT_TRUE(child->waitForStderr("Cannot open device\n"));
        } else {
            child = reportmon();
            ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
        }
        const double share = cpuShareOver(child->pid(), scaled(1500ms));
        ASSERT_GE(share, 0);
        // A busy loop takes a whole core; even a loaded machine gives it far more than this.
        EXPECT_LT(share, transport.idleCpuShare) << "share of one core while the device is away";
        child->interrupt();
        EXPECT_EQ(child->waitExit(), 0);
        std::string out = child->stdoutText();
        ASSERT_GE(out.size(), kExitLine.size());
        EXPECT_EQ(out.substr(out.size() - kExitLine.size()), kExitLine);
    }
}

// A halted endpoint stalls every read until it is cleared (through usbfs, by
// a CLEAR_FEATURE(ENDPOINT_HALT) the device sees): reportmon clears it after
// the first stall and goes on; a one-shot stall changes nothing.
TEST_P(ReportmonStories, ClearsAHaltedEndpointAfterOneStalledReadAndTheStreamResumes) {
    if (const std::string why = cannot(HostFault::FailTransfer); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(plug());
    auto child = reportmon();
    ASSERT_NO_FATAL_FAILURE(deliver({{0x01}}));
    device.failNextTransfer(-EPIPE);
    ASSERT_NO_FATAL_FAILURE(deliver({{0x02}}));
    EXPECT_EQ(device.counters().stalledTransfers, 0);
    device.haltInEndpoint();
    device.sendReport({0x03});
    bool resumed = device.waitFor([](const VirtualDevice::Counters& c) { return c.reportsDelivered == 3; });
    VirtualDevice::Counters counters = device.counters();
    ASSERT_TRUE(resumed) << "the halt was never cleared: " << counters.stalledTransfers << " stalled reads";
    EXPECT_EQ(counters.stalledTransfers, 1);
    EXPECT_GE(counters.inHaltClears, 1);
    ASSERT_TRUE(device.waitForIdleReader());
    EXPECT_EQ(interruptThenSend(*child, {0x04}), 0);
    EXPECT_EQ(child->stdoutText(),
              "Data read: 1 0 0 0 0 \nData read: 2 0 0 0 0 \nData read: 3 0 0 0 0 \nData read: 4 0 0 0 0 \n" +
                  kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

}  // namespace
