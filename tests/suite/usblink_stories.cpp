// A program built on usblink.o (tests/usblink_writer.cpp) writing to the
// device, on every transport.
#include <gtest/gtest.h>

#include <vector>

#include "listed_skips.h"
#include "transport_fixture.h"

namespace {

// usblink writes to OUT endpoint 0x01, the one the device describes.
class UsblinkStories : public TransportTest {};
RUN_ON_EVERY_TRANSPORT(UsblinkStories);

TEST_P(UsblinkStories, AProgramLinkedAgainstUsblinkWritesToEndpointOne) {
    // A fatal failure inside plug() returns only from plug() itself; the macro makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(plug(true));
    auto child = start({USBLINK_WRITER_PATH, "11", "22", "fe"});
    ASSERT_EQ(child->waitExit(), 0) << child->stderrText();
    EXPECT_EQ(child->stdoutText(), kDetached + "wrote 3 bytes\n" + kExitLine);
    // Three bytes sent as separate transfers would fail here, and stopping on a wrong count keeps
    // the index below in range.
    ASSERT_EQ(device.writes().size(), 1u);
    EXPECT_EQ(device.writes()[0], (Bytes{0x11, 0x22, 0xfe}));
}

TEST_P(UsblinkStories, AWriteToAHaltedOutEndpointClearsItForTheNext) {
    SKIP_WHERE_UNABLE(tolerancesOf(transport.kind).whyNoHaltRequests);
    ASSERT_NO_FATAL_FAILURE(plug());
    device.haltOutEndpoint();
    auto stalled = start({USBLINK_WRITER_PATH, "31", "32"});
    EXPECT_EQ(stalled->waitExit(), 1);
    EXPECT_EQ(stalled->stdoutText(), "wrote -1 bytes\n" + kExitLine);
    // The test itself lifts no halt between the two runs, so this write succeeds only if a writer
    // cleared it.
    auto next = start({USBLINK_WRITER_PATH, "33"});
    EXPECT_EQ(next->waitExit(), 0);
    EXPECT_EQ(next->stdoutText(), "wrote 1 bytes\n" + kExitLine);
    // The stalled 31 32 must not show up among the writes, only the second run's byte.
    EXPECT_EQ(device.writes(), std::vector<Bytes>{{0x33}});
    VirtualDevice::Counters counters = device.counters();
    // Counted over both runs: a single stall means the second write did not fail first and retry.
    EXPECT_EQ(counters.stalledTransfers, 1);
    EXPECT_EQ(counters.outHaltClears, 1);
}

}  // namespace
