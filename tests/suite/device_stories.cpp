// The device as a libusb client in the test's own process sees it, on every
// transport: what ends its transfers, and what usbfs checks before a request
// reaches the device.
#include <gtest/gtest.h>
#include <libusb.h>

#include <future>
#include <vector>

#include "libusb_client.h"
#include "listed_skips.h"
#include "transport_fixture.h"

namespace {

class DeviceStories : public TransportTest {
protected:
    // A client of the test's own with interface 0 claimed.
    void open(LibusbClient& client) {
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.claim(), 0);
    }
};
RUN_ON_EVERY_TRANSPORT(DeviceStories);

// hidapi-style readers keep more than one read in flight: an unplug ends all.
TEST_P(DeviceStories, AnUnplugEndsEveryReadInFlight) {
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient client;
    ASSERT_NO_FATAL_FAILURE(open(client));
    std::vector<int> statuses = client.readsInFlight(2, 0, [&] {
        // Both are in the host's kernel once submitted; a model that sees
        // the reads also has them before the cable goes.
        if (transport.counts.whyNoSubmittedReads.empty()) {
            ASSERT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.inSubmitted == 2; }));
        }
        device.unplug();
    });
    ASSERT_EQ(statuses.size(), 2u);
    for (int status : statuses) {
        EXPECT_TRUE(status == LIBUSB_TRANSFER_NO_DEVICE ||
                    (tolerancesOf(transport.kind).unplugMayFailReadsInFlight && status == LIBUSB_TRANSFER_ERROR))
            << "a read in flight at the unplug ended with libusb's status " << status;
    }
}

// libusb cancels a read whose timeout passes; the device must neither keep it
// nor hand it the next report.
TEST_P(DeviceStories, AReadCancelledByItsTimeoutEndsAndTheNextReadGetsTheNextReport) {
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient client;
    ASSERT_NO_FATAL_FAILURE(open(client));
    EXPECT_EQ(client.readsInFlight(1, 200, [] {}), std::vector<int>{LIBUSB_TRANSFER_TIMED_OUT});
    std::future<int> read = client.startRead();
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x05});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(client.received(), Bytes{0x05});
    EXPECT_EQ(device.counters().reportsDelivered, 1);
}

// A halt that comes while a report waits in the device's buffer (a gadget's
// controller holds one packet) comes after that report: the host reads it,
// then stalls until it clears the halt. usbfs checks the endpoint of a
// clear-halt, and whether a URB's type fits its endpoint.
TEST_P(DeviceStories, ClearHaltAndTransferTypesAreCheckedAsUsbfsDoes) {
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient client;
    ASSERT_NO_FATAL_FAILURE(open(client));
    libusb_device_handle* handle = client.handle();
    unsigned char buffer[64] = {};
    int transferred = 0;

    device.sendReport({0x0a});
    device.haltInEndpoint();
    device.sendReport({0x0b});
    ASSERT_EQ(libusb_interrupt_transfer(handle, 0x81, buffer, 64, &transferred, 5000), 0);
    EXPECT_EQ(buffer[0], 0x0a) << "the report ahead of the halt";
    EXPECT_EQ(libusb_interrupt_transfer(handle, 0x81, buffer, 64, &transferred, 5000), LIBUSB_ERROR_PIPE)
        << "the halt did not reach the host; it read " << std::hex << int(buffer[0]);
    EXPECT_EQ(libusb_clear_halt(handle, 0x81), 0);
    EXPECT_EQ(libusb_clear_halt(handle, 0x01), 0) << "clearing an endpoint that is not halted";

    EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, buffer, 64, &transferred, 5000), 0)
        << "a bulk URB on an interrupt endpoint is taken as interrupt";
    EXPECT_EQ(buffer[0], 0x0b);
    const bool seesReads = transport.counts.whyNoSubmittedReads.empty();
    const int submitted = device.counters().inSubmitted;
    EXPECT_EQ(client.refusedRequests(),
              (std::vector<int>{LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO,
                                LIBUSB_ERROR_INVALID_PARAM}));
    if (seesReads) {
        EXPECT_EQ(device.counters().inSubmitted, submitted) << "a refused URB reached the device";
    }
}

// The device sees the host's CLEAR_FEATURE(ENDPOINT_HALT) of either endpoint,
// halted or not.
TEST_P(DeviceStories, TheDeviceSeesTheHostsClearHalts) {
    SKIP_WHERE_UNABLE(tolerancesOf(transport.kind).whyNoHaltRequests);
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient client;
    ASSERT_NO_FATAL_FAILURE(open(client));
    unsigned char buffer[64] = {};
    int transferred = 0;
    device.haltInEndpoint();
    EXPECT_EQ(libusb_interrupt_transfer(client.handle(), 0x81, buffer, 64, &transferred, 5000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(device.counters().inHaltClears, 0);
    EXPECT_EQ(libusb_clear_halt(client.handle(), 0x81), 0);
    EXPECT_EQ(libusb_clear_halt(client.handle(), 0x01), 0);
    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.stalledTransfers, 1);
    EXPECT_EQ(counters.inHaltClears, 1);
    EXPECT_EQ(counters.outHaltClears, 1);
}

// A device loses what it had not sent when the cable is pulled.
TEST_P(DeviceStories, AReportNotYetReadIsLostAtAnUnplug) {
    ASSERT_NO_FATAL_FAILURE(plug());
    device.sendReport({0x01});
    device.unplug();
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient client;
    ASSERT_NO_FATAL_FAILURE(open(client));
    std::future<int> read = client.startRead();
    ASSERT_TRUE(device.waitForIdleReader()) << "the report from before the unplug was read";
    device.sendReport({0x02});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(client.received(), Bytes{0x02});
}

}  // namespace
