// HIDDev (usblink) in the test's own process, against the device on every
// transport: what it opens, claims, detaches and prints, what a lost device
// does to a write and to a read, and the reconnect. What the host's side
// holds is asked of the host, through a libusb handle of the test's own.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "captured_output.h"
#include "device_ids.h"
#include "hiddev.h"
#include "libusb_client.h"
#include "output_text.h"
#include "proc.h"
#include "transport_fixture.h"

using namespace std::chrono_literals;

namespace {

const std::string kLostLine = "Device not connected error...\n";
const std::string kCannotOpen = "Cannot open device\n";

// libusb's answer to another program's claim of interface 0 now: 0 (the
// claim is given back at once) when nobody holds it, LIBUSB_ERROR_BUSY when
// a program or a kernel driver does.
int anotherProgramsClaim() {
    LibusbClient other;
    if (!other.open()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const int result = other.claim();
    if (result == 0) {
        libusb_release_interface(other.handle(), 0);
    }
    return result;
}

// HIDDev writes its lines to the process's standard output and error: each
// story captures both.
template <typename Base>
class CapturingHIDDev : public CapturingOutput<Base> {
protected:
    using CapturingOutput<Base>::CapturingOutput;

    // Blocks in read() on another thread and unplugs the device under it.
    int readThroughUnplug(HIDDev& dev) {
        auto reading = std::async(std::launch::async, [&] {
            unsigned char buffer[64];
            return dev.read(buffer, sizeof buffer);
        });
        EXPECT_TRUE(this->device.waitForIdleReader(this->scaled(this->kReaderBound)));
        this->device.unplug();
        const int result = reading.get();
        // dummy_hcd may end the read in flight as a failed transfer before
        // the host's kernel has seen the device go: the next read finds it gone.
        if (result == -1 && dev.isConnected()) {
            unsigned char buffer[64];
            EXPECT_EQ(dev.read(buffer, sizeof buffer), -1) << "a read after the unplug";
        }
        return result;
    }
};

class HIDDevStories : public CapturingHIDDev<TransportTest> {};
RUN_ON_EVERY_TRANSPORT(HIDDevStories);

// The device plugged in with a kernel driver bound or without: the open
// detaches the driver where there is one, saying so, and holds interface 0
// until closeDevice() gives it back; every report reads as sent, and nothing
// past it in the buffer is touched.
TEST_P(HIDDevStories, OpenDetachesAKernelDriverClaimsAndReadsEachReport) {
    const struct {
        const char* name;
        bool kernelDriver;
        std::string out;
    } opens[] = {{"no driver", false, ""}, {"a driver bound", true, kDetached}};
    const struct {
        Bytes report;
        int expected;
    } reads[] = {
        {{0x01, 0x00, 0xff, 0x10, 0x0a, 0x33}, 6},
        {Bytes(64, 0x5a), 64},
        {{0x42}, 1},
        {{}, 0},
    };
    for (const auto& open : opens) {
        SCOPED_TRACE(open.name);
        device.unplug();
        ASSERT_NO_FATAL_FAILURE(plug(open.kernelDriver));
        {
            HIDDev dev;
            ASSERT_TRUE(dev.openDevice(kDeviceVendorId, kDeviceProductId));
            EXPECT_TRUE(dev.isConnected());
            EXPECT_EQ(anotherProgramsClaim(), LIBUSB_ERROR_BUSY) << "interface 0 is not held";
            for (const auto& c : reads) {
                unsigned char buffer[64];
                std::fill(std::begin(buffer), std::end(buffer), 0xee);
                device.sendReport(c.report);
                ASSERT_EQ(dev.read(buffer, sizeof buffer), c.expected);
                EXPECT_TRUE(std::equal(c.report.begin(), c.report.end(), buffer));
                if (c.expected < 64) {
                    EXPECT_EQ(buffer[c.expected], 0xee) << "read touched the buffer past the report";
                }
            }
            dev.closeDevice();
            EXPECT_EQ(anotherProgramsClaim(), 0) << "closeDevice() kept interface 0";
            EXPECT_FALSE(dev.isConnected());
        }
        takeOutput();
        EXPECT_EQ(out, open.out + kExitLine);
        EXPECT_EQ(err, "");
        startCapture();
    }
}

// Another program holds interface 0: the open fails with its line, and the
// handle it opened is closed again at once, not left to the destructor.
TEST_P(HIDDevStories, ARefusedClaimLeavesNothingOpen) {
    ASSERT_NO_FATAL_FAILURE(plug());
    LibusbClient holder;
    ASSERT_TRUE(holder.open());
    ASSERT_EQ(holder.claim(), 0);
    {
        HIDDev dev;
        const int descriptorsBefore = openDescriptorsOf("/proc/self/fd");
        EXPECT_FALSE(dev.openDevice(kDeviceVendorId, kDeviceProductId));
        EXPECT_FALSE(dev.isConnected());
        // The emulator closes its end of the connection on its own thread, a moment later.
        EXPECT_TRUE(eventually([&] { return openDescriptorsOf("/proc/self/fd") == descriptorsBefore; }, scaled(5s)))
            << "now " << openDescriptorsOf("/proc/self/fd") << ", before the open " << descriptorsBefore;
        unsigned char buffer[64] = {};
        EXPECT_EQ(dev.read(buffer, sizeof buffer), -1);
        EXPECT_EQ(dev.write(buffer, 8), -1);
    }
    takeOutput();
    EXPECT_EQ(out, kExitLine);
    EXPECT_EQ(err, "Cannot claim interface\n");
}

// A write that finds the device gone says nothing of its own (the lost-device
// line is the read's), and arms the reconnect all the same.
TEST_P(HIDDevStories, AWriteToALostDeviceArmsTheReconnectSilently) {
    ASSERT_NO_FATAL_FAILURE(plug());
    {
        HIDDev dev;
        ASSERT_TRUE(dev.openDevice(kDeviceVendorId, kDeviceProductId));
        device.unplug();
        const unsigned char command[] = {1, 2, 3};
        EXPECT_EQ(dev.write(command, sizeof command), -1);
        EXPECT_FALSE(dev.isConnected());
        ASSERT_NO_FATAL_FAILURE(plug());
        EXPECT_TRUE(eventually([&] { return dev.isConnected(); }, scaled(kReaderBound))) << "no reconnect";
        const unsigned char next[] = {4};
        EXPECT_EQ(dev.write(next, sizeof next), 1) << "the reconnected device takes no write";
    }
    ASSERT_FALSE(device.writes().empty());
    EXPECT_EQ(device.writes().back(), (Bytes{4}));
    takeOutput();
    EXPECT_EQ(countOccurrences(out, kLostLine), 0) << "write printed the lost-device line";
    const int attempts = countOccurrences(out, kQueryLine);
    EXPECT_GE(attempts, 1);
    EXPECT_EQ(out, repeated(kQueryLine, attempts) + kExitLine);
    EXPECT_EQ(err, repeated(kCannotOpen, attempts - 1));
}

// The cable pulled while a read waits, and put back with a kernel driver
// bound: one lost-device line, an attempt a second (each but the last
// failing) while it is away, none while it is there, the detach again, and
// the reads go on.
TEST_P(HIDDevStories, AnUnplugDuringAReadIsReportedOnceAndTheDeviceIsReopenedWhenBack) {
    ASSERT_NO_FATAL_FAILURE(plug(true));
    std::chrono::steady_clock::duration lostFor{};
    {
        HIDDev dev;
        ASSERT_TRUE(dev.openDevice(kDeviceVendorId, kDeviceProductId));
        EXPECT_EQ(readThroughUnplug(dev), -1);
        const auto lost = std::chrono::steady_clock::now();
        EXPECT_FALSE(dev.isConnected());
        unsigned char buffer[64];
        EXPECT_EQ(dev.read(buffer, sizeof buffer), -1) << "a read while away";
        // Away for a few attempts.
        std::this_thread::sleep_for(3500ms);
        ASSERT_NO_FATAL_FAILURE(plug(true));
        ASSERT_TRUE(eventually([&] { return dev.isConnected(); }, scaled(kReaderBound))) << "no reconnect";
        lostFor = std::chrono::steady_clock::now() - lost;
        device.sendReport({0xab, 0xcd});
        EXPECT_EQ(dev.read(buffer, sizeof buffer), 2);
        EXPECT_EQ(buffer[1], 0xcd);
        std::this_thread::sleep_for(1500ms);  // no attempt while connected
    }
    takeOutput();
    const int failedAttempts = countOccurrences(err, kCannotOpen);
    EXPECT_GE(failedAttempts, 2);
    // An attempt a second at most: the one that opened came after the failed ones.
    EXPECT_LE(failedAttempts, std::chrono::duration_cast<std::chrono::seconds>(lostFor).count())
        << "attempts faster than one a second";
    EXPECT_EQ(err, repeated(kCannotOpen, failedAttempts));
    EXPECT_EQ(out, kDetached + kLostLine + repeated(kQueryLine, failedAttempts + 1) + kDetached + kExitLine);
}

// A device of other ids: openDevice() takes the ids' low 16 bits, and the
// reconnect opens the ids it was given, not usblink's own device.
class HIDDevOfOtherIds : public CapturingHIDDev<OnTransport>, public testing::WithParamInterface<TransportKind> {
protected:
    static constexpr uint16_t kVendor = 0x1209;
    static constexpr uint16_t kProduct = 0x0001;
    HIDDevOfOtherIds() : CapturingHIDDev(GetParam(), kVendor, kProduct) {}
};
RUN_ON_EVERY_TRANSPORT(HIDDevOfOtherIds);

TEST_P(HIDDevOfOtherIds, TheReconnectOpensTheIdsOpenDeviceWasGiven) {
    ASSERT_NO_FATAL_FAILURE(plug());
    {
        HIDDev dev;
        EXPECT_FALSE(dev.openDevice(kDeviceVendorId, kDeviceProductId)) << "opened a device of other ids";
        EXPECT_FALSE(dev.openDevice(kVendor + 1, kProduct)) << "the low 16 bits must match";
        ASSERT_TRUE(dev.openDevice(0x7ff10000 | kVendor, 0x10000 | kProduct));
        EXPECT_EQ(readThroughUnplug(dev), -1);
        ASSERT_NO_FATAL_FAILURE(plug());
        EXPECT_TRUE(eventually([&] { return dev.isConnected(); }, scaled(kReaderBound)))
            << "the reconnect did not open the device of the ids given";
    }
    takeOutput();
    EXPECT_EQ(countOccurrences(out, kLostLine), 1);
}

}  // namespace
