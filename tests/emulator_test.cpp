// The emulator on umockdev as libusb sees it: who may claim the interface,
// what happens to the transfers of a client that has gone, and a client that
// opens the device the moment it appears.
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>

#include <functional>
#include <future>
#include <memory>

#include "left_behind.h"
#include "libusb_client.h"
#include "transport_fixture.h"
#include "umockdev_transport.h"

using namespace std::chrono_literals;
using Bytes = VirtualDevice::Bytes;

namespace {

using Client = LibusbClient;

class EmulatorTest : public OnTransport {
protected:
    EmulatorTest() : OnTransport(TransportKind::Emulator) {}

    // reportmon with its interface claimed and its first read waiting.
    std::unique_ptr<ChildProcess> startReader() {
        auto reader = reportmon();
        EXPECT_TRUE(device.waitFor([](const VirtualDevice::Counters& c) { return c.claims == 1; }));
        EXPECT_TRUE(device.waitForIdleReader());
        return reader;
    }
};

TEST_F(EmulatorTest, AClaimHeldByAnotherLiveProcessIsBusy) {
    device.plug();
    auto reader = startReader();
    Client client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.claim(), LIBUSB_ERROR_BUSY);
    EXPECT_TRUE(emulatedHost->interfaceClaimed());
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
    emulatedHost->holdNextClaim();
    ChildProcess reader({REPORTMON_PATH});
    ASSERT_TRUE(emulatedHost->waitForHeldClaim(10s));
    reader.signal(SIGKILL);
    ASSERT_EQ(reader.waitExit(), 128 + SIGKILL);
    emulatedHost->releaseHeldClaim();  // granted to a process that is not there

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

// The emulator that calls `onVisible` with its model the moment libusb can
// see the device, before its plug() returns to the device that plugs it.
class CallingOnVisible : public UmockdevTransport {
public:
    CallingOnVisible(DeviceModel& model, std::function<void(DeviceModel&)> onVisible)
        : UmockdevTransport(model), model_(model), onVisible_(std::move(onVisible)) {}

    bool plug(bool kernelDriver, int address, std::string& error) override {
        if (!UmockdevTransport::plug(kernelDriver, address, error)) {
            return false;
        }
        onVisible_(model_);
        return true;
    }

private:
    DeviceModel& model_;
    std::function<void(DeviceModel&)> onVisible_;
};

// A client that opens the device and starts its read in the moment between
// the device showing up and plug() returning is answered like any other, and
// keeps being answered.
TEST(EmulatorPlug, AClientThatOpensTheMomentTheDeviceAppearsIsAnswered) {
    NothingLeftBehind nothingLeft;  // checked once the device is gone
    std::unique_ptr<Client> early;
    int claimed = 1;
    std::future<int> read;
    bool submitted = false;
    VirtualDevice device([&](DeviceModel& model) {
        return std::make_unique<CallingOnVisible>(model, [&](DeviceModel& visible) {
            // A context of its own enumerates afresh, so it sees the device at once.
            early = std::make_unique<Client>();
            if (!early->open() || (claimed = early->claim()) != 0) {
                return;
            }
            read = early->startRead();
            submitted = visible.waitFor([](const VirtualDevice::Counters& c) { return c.inSubmitted == 1; });
        });
    });
    device.plug();
    ASSERT_NE(early, nullptr);
    ASSERT_EQ(claimed, 0);
    ASSERT_TRUE(submitted) << "the model did not take the read submitted before plug() returned";
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x0a, 0x0b});
    ASSERT_EQ(read.get(), 0);
    EXPECT_EQ(early->received(), (Bytes{0x0a, 0x0b}));
}

}  // namespace
