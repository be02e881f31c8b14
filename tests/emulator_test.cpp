// The emulator on umockdev as libusb sees it: who may claim the interface,
// what happens to the transfers of a client that has gone, and a client that
// opens the device the moment it appears.
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>

#include <future>
#include <memory>

#include "child_process.h"
#include "device_ids.h"
#include "left_behind.h"
#include "libusb_client.h"
#include "umockdev_transport.h"
#include "transports.h"
#include "virtual_device.h"

using namespace std::chrono_literals;
using Bytes = VirtualDevice::Bytes;

namespace {

using Client = LibusbClient;

class EmulatorTest : public testing::Test {
protected:
    // reportmon with its interface claimed and its first read waiting.
    std::unique_ptr<ChildProcess> startReader() {
        auto reader = std::make_unique<ChildProcess>(std::vector<std::string>{REPORTMON_PATH});
        EXPECT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.claims == 1; }));
        EXPECT_TRUE(device.waitForIdleReader());
        return reader;
    }

    NothingLeftBehind nothingLeft;  // checked once the device is gone
    VirtualDevice device{transportFactory(TransportKind::Emulator)};
};

TEST_F(EmulatorTest, AClaimHeldByAnotherLiveProcessIsBusy) {
    device.plug();
    auto reader = startReader();
    Client client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.claim(), LIBUSB_ERROR_BUSY);
    EXPECT_TRUE(device.interfaceClaimed());
    EXPECT_EQ(device.counters().claims, 1);

    // The holder still reads: the refused claim took nothing from it.
    device.sendReport({0x42});
    EXPECT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.reportsDelivered == 1; }));
    EXPECT_TRUE(device.waitForIdleReader());
    EXPECT_EQ(reader->waitExit(0ms), -1);
}

TEST_F(EmulatorTest, AReaderKilledWhileItsReadWaitsLeavesTheClaimAndTheNextReportToTheNextReader) {
    device.plug();
    auto reader = startReader();
    reader->signal(SIGKILL);
    ASSERT_EQ(reader->waitExit(), 128 + SIGKILL);

    Client next;
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.claim(), 0) << "the claim of a process that has gone is free";
    std::future<int> read = next.startRead();
    ASSERT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.inSubmitted == 2; }));
    device.sendReport({0x01, 0x02, 0x03});
    ASSERT_EQ(read.get(), 0) << "the report went to the transfer of the dead reader";
    EXPECT_EQ(next.received(), (Bytes{0x01, 0x02, 0x03}));
    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.claims, 2);
    EXPECT_EQ(counters.reportsDelivered, 1);
}

// umockdev leaves the connection of a client whose answer it could not write
// open, as if the client were still there.
TEST_F(EmulatorTest, AReaderKilledInsideARequestHasGoneAsWell) {
    device.plug();
    device.holdNextClaim();
    ChildProcess reader({REPORTMON_PATH});
    ASSERT_TRUE(device.waitForHeldClaim());
    reader.signal(SIGKILL);
    ASSERT_EQ(reader.waitExit(), 128 + SIGKILL);
    device.releaseHeldClaim();  // granted to a process that is not there

    Client next;
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.claim(), 0);
}

TEST_F(EmulatorTest, AHandleFromBeforeAReplugStaysDeadAndHoldsNothing) {
    device.plug();
    Client before;
    ASSERT_TRUE(before.open());
    ASSERT_EQ(before.claim(), 0);
    std::future<int> lost = before.startRead();
    ASSERT_TRUE(device.waitForIdleReader());
    device.unplug();
    EXPECT_EQ(lost.get(), LIBUSB_ERROR_NO_DEVICE);
    device.plug();

    EXPECT_EQ(before.startRead().get(), LIBUSB_ERROR_NO_DEVICE) << "an old handle reached the new plug";
    Client after;
    ASSERT_TRUE(after.open());
    EXPECT_EQ(after.claim(), 0) << "the claim of the old plug outlived the unplug";
    std::future<int> read = after.startRead();
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x07});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(after.received(), Bytes{0x07});
}

// hidapi-style readers keep more than one read in flight: an unplug ends all.
TEST_F(EmulatorTest, AnUnplugEndsEveryReadInFlight) {
    device.plug();
    Client client;
    ASSERT_TRUE(client.open());
    ASSERT_EQ(client.claim(), 0);
    std::vector<int> statuses = client.readsInFlight(2, 0, [&] {
        ASSERT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.inSubmitted == 2; }));
        device.unplug();
    });
    EXPECT_EQ(statuses, (std::vector<int>{LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_NO_DEVICE}));
}

// libusb cancels a read whose timeout passes; the model must neither keep it
// nor hand it the next report.
TEST_F(EmulatorTest, AReadCancelledByItsTimeoutEndsAndTheNextReadGetsTheNextReport) {
    device.plug();
    Client client;
    ASSERT_TRUE(client.open());
    ASSERT_EQ(client.claim(), 0);
    EXPECT_EQ(client.readsInFlight(1, 200, [] {}), std::vector<int>{LIBUSB_TRANSFER_TIMED_OUT});
    std::future<int> read = client.startRead();
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x05});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(client.received(), Bytes{0x05});
    EXPECT_EQ(device.counters().reportsDelivered, 1);
}

// What usbfs checks before a request reaches the device: the endpoint of a
// clear-halt, and whether a URB's type fits its endpoint.
TEST_F(EmulatorTest, ClearHaltAndTransferTypesAreCheckedAsUsbfsDoes) {
    device.plug();
    Client client;
    ASSERT_TRUE(client.open());
    ASSERT_EQ(client.claim(), 0);
    libusb_device_handle* handle = client.handle();
    unsigned char buffer[64] = {};
    int transferred = 0;

    device.haltInEndpoint();
    EXPECT_EQ(libusb_interrupt_transfer(handle, 0x81, buffer, 64, &transferred, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(handle, 0x81), 0);
    EXPECT_EQ(libusb_clear_halt(handle, 0x01), 0) << "clearing an endpoint that is not halted";
    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.inHaltClears, 1);
    EXPECT_EQ(counters.outHaltClears, 1);

    device.sendReport({0x0b});
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, buffer, 64, &transferred, 1000), 0)
        << "a bulk URB on an interrupt endpoint is taken as interrupt";
    EXPECT_EQ(buffer[0], 0x0b);
    int submitted = device.counters().inSubmitted;
    EXPECT_EQ(client.refusedRequests(),
              (std::vector<int>{LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO,
                                LIBUSB_ERROR_INVALID_PARAM}));
    EXPECT_EQ(device.counters().inSubmitted, submitted) << "a refused URB reached the device";
}

// A device loses what it had not sent when the cable is pulled.
TEST_F(EmulatorTest, AReportNotYetReadIsLostAtAnUnplug) {
    device.plug();
    device.sendReport({0x01});
    device.unplug();
    device.plug();
    Client client;
    ASSERT_TRUE(client.open());
    ASSERT_EQ(client.claim(), 0);
    std::future<int> read = client.startRead();
    ASSERT_TRUE(device.waitForIdleReader()) << "the report from before the unplug was read";
    device.sendReport({0x02});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(client.received(), Bytes{0x02});
}

// A client that opens the device in the moment between it showing up and
// plug() returning is answered like any other, and keeps being answered.
TEST(EmulatorPlug, AClientThatOpensTheMomentTheDeviceAppearsIsAnswered) {
    NothingLeftBehind nothingLeft;  // checked once the device is gone
    std::unique_ptr<Client> early;
    int claimed = 1;
    VirtualDevice device([&](DeviceModel& model) {
        auto transport = std::make_unique<UmockdevTransport>(model);
        transport->setOnVisible([&] {
            // A context of its own enumerates afresh, so it sees the device at once.
            early = std::make_unique<Client>();
            if (early->open()) {
                claimed = early->claim();
            }
        });
        return transport;
    });
    device.plug();
    ASSERT_NE(early, nullptr);
    ASSERT_EQ(claimed, 0);
    std::future<int> read = early->startRead();
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x0a, 0x0b});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(early->received(), (Bytes{0x0a, 0x0b}));
}

}  // namespace
