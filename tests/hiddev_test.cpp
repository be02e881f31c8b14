// HIDDev against the emulated device, in this process, through the real libusb.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "captured_output.h"
#include "child_process.h"
#include "device_ids.h"
#include "hiddev.h"
#include "left_behind.h"
#include "reportmon_lines.h"
#include "transport_fixture.h"
#include "transports.h"
#include "virtual_device.h"

using namespace std::chrono_literals;

// Counts the calls HIDDev makes into libusb that leave no trace at the
// device: a release of an interface that was never claimed, and transfers.
// Also fails the next kernel-driver query on request: the emulator's never
// fails, a kernel's does (for example when the device goes between the open
// and the query).
namespace {
std::atomic<int> releaseCalls{0};
std::atomic<int> transferCalls{0};
std::atomic<int> nextDriverQueryError{0};

template <typename Function>
Function realLibusb(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int libusb_release_interface(libusb_device_handle* handle, int interface) {
    static auto real = realLibusb<int (*)(libusb_device_handle*, int)>("libusb_release_interface");
    ++releaseCalls;
    return real(handle, interface);
}

extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                    int length, int* transferred, unsigned int timeout) {
    static auto real = realLibusb<int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*,
                                          unsigned int)>("libusb_bulk_transfer");
    ++transferCalls;
    return real(handle, endpoint, data, length, transferred, timeout);
}

extern "C" int libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    static auto real = realLibusb<int (*)(libusb_device_handle*, int)>("libusb_kernel_driver_active");
    int error = nextDriverQueryError.exchange(0);
    return error != 0 ? error : real(handle, interface);
}

// Every device open HIDDev asks libusb for, the event thread's included:
// how many, and the ids of the last one.
std::atomic<int> openCalls{0};
std::atomic<int> lastOpenedVendor{-1};
std::atomic<int> lastOpenedProduct{-1};

extern "C" libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                 uint16_t product) {
    static auto real = realLibusb<libusb_device_handle* (*)(libusb_context*, uint16_t, uint16_t)>(
        "libusb_open_device_with_vid_pid");
    lastOpenedVendor = vendor;
    lastOpenedProduct = product;
    ++openCalls;
    return real(context, vendor, product);
}

// The event thread's part, played by hand in the races below. HIDDev keeps
// it private; an explicit instantiation may name a private member, and the
// friend it defines hands the member's pointer to the tests alone.
namespace {
template <typename Tag, typename Tag::type Member>
struct PrivateMember {
    friend typename Tag::type memberOf(Tag) { return Member; }
};
struct ConnectionMutexTag {
    using type = std::mutex HIDDev::*;
    friend type memberOf(ConnectionMutexTag);
};
struct TryReconnectTag {
    using type = bool (HIDDev::*)();
    friend type memberOf(TryReconnectTag);
};
struct FinishAttemptTag {
    using type = void (HIDDev::*)(bool);
    friend type memberOf(FinishAttemptTag);
};
}  // namespace
template struct PrivateMember<ConnectionMutexTag, &HIDDev::connectionMutex>;
template struct PrivateMember<TryReconnectTag, &HIDDev::tryReconnect>;
template struct PrivateMember<FinishAttemptTag, &HIDDev::finishReconnectAttempt>;

namespace {

constexpr int kVendor = kDeviceVendorId;
constexpr int kProduct = kDeviceProductId;

int threadsOfThisProcess() {
    auto threads = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(begin(threads), end(threads)));
}

// This process's descriptors but its event fds: a thread that first touches
// the emulated device may get a wake-up eventfd of umockdev's with it, which
// stays with the thread, while a device handle left open shows as a socket
// to umockdev's emulation of the node.
int descriptorsButEventfds() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventfd]";
    }
    return count;
}

class HIDDevTest : public CapturingOutput<testing::Test> {
protected:
    void SetUp() override {
        releaseCalls = 0;
        transferCalls = 0;
        lastOpenedVendor = -1;
        lastOpenedProduct = -1;
        CapturingOutput::SetUp();
    }

    // Closes `dev` and waits out more than one period of its event thread:
    // true when that thread tried to open the device meanwhile, as it does
    // only when a loss left a reconnect pending.
    bool attemptsAReconnectAfterClose(HIDDev& dev) {
        dev.closeDevice();
        int opensBefore = openCalls;
        std::this_thread::sleep_for(1500ms);
        return openCalls != opensBefore;
    }

    // Blocks in read() on another thread until the device is unplugged under it.
    int readThroughUnplug(HIDDev& dev) {
        unsigned char buffer[64];
        auto reading = std::async(std::launch::async, [&] { return dev.read(buffer, sizeof buffer); });
        EXPECT_TRUE(device.waitForIdleReader());
        device.unplug();
        return reading.get();
    }

    NothingLeftBehind nothingLeft;  // checked once the device is gone
    UsbfsHost* host = nullptr;  // the emulator's kernel, where a refused detach and a held claim are played
    VirtualDevice device{reachingTheEmulatedHost(TransportKind::Emulator, host)};  // outlives every HIDDev of a test
};

// Orderings between the owner, the event thread and the device; CI repeats them.
using HIDDevRaces = HIDDevTest;

// What only the emulator makes happen: a refused detach, and a failed
// kernel-driver query, whose answer the claim then decides.
TEST_F(HIDDevTest, AFailedDetachOrDriverQueryLeavesItToTheClaim) {
    struct Case {
        const char* name;
        bool kernelDriver;
        bool detachFails;
        int driverQueryError;
        bool opens;
        const char* out;
        const char* err;
    } cases[] = {
        {"detach fails, driver keeps the interface", true, true, 0, false, "Kernel Driver Active\n",
         "Cannot claim interface\n"},
        // A query that fails says nothing about a driver: no line, no detach.
        {"driver query fails, no driver", false, false, LIBUSB_ERROR_OTHER, true, "", ""},
        {"driver query fails, driver keeps the interface", true, false, LIBUSB_ERROR_OTHER, false, "",
         "Cannot claim interface\n"},
    };
    for (const Case& c : cases) {
        device.plug(c.kernelDriver);
        if (c.detachFails) {
            host->failNextDetach();
        }
        nextDriverQueryError = c.driverQueryError;
        bool opened;
        {
            HIDDev dev;
            int descriptorsBefore = descriptorsButEventfds();
            int releasesBefore = releaseCalls;
            opened = dev.openDevice(kVendor, kProduct);
            EXPECT_EQ(dev.isConnected(), opened) << c.name;
            EXPECT_EQ(host->interfaceClaimed(), opened) << c.name;
            if (!opened) {
                // The failed claim gave the interface and the handle back.
                EXPECT_EQ(releaseCalls - releasesBefore, 1) << c.name;
                // umockdev closes its end of the connection on its own thread, a moment later.
                EXPECT_TRUE(eventually([&] { return descriptorsButEventfds() == descriptorsBefore; }))
                    << c.name;
                unsigned char buffer[64];
                EXPECT_EQ(dev.read(buffer, sizeof buffer), -1) << c.name;
            }
        }
        device.unplug();
        takeOutput();
        EXPECT_EQ(opened, c.opens) << c.name;
        EXPECT_EQ(out, std::string(c.out) + kExitLine) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        startCapture();
    }
}

TEST_F(HIDDevTest, FailedOpenStoresTheIdsAndWritesItsReason) {
    HIDDev dev;
    EXPECT_FALSE(dev.openDevice(kVendor, kProduct));
    EXPECT_FALSE(dev.isConnected());
    EXPECT_EQ(lastOpenedVendor, kVendor);
    EXPECT_EQ(lastOpenedProduct, kProduct);
    unsigned char buffer[64] = {};
    EXPECT_EQ(dev.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(dev.write(buffer, 8), -1);
    EXPECT_EQ(transferCalls, 0) << "a transfer reached libusb while not connected";
    takeOutput();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Cannot open device\n");
}

TEST_F(HIDDevTest, IdsAboveSixteenBitsOpenByTheirLowBits) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(0x7ff12833, 0x10002));
    EXPECT_EQ(lastOpenedVendor, kVendor);
    EXPECT_EQ(lastOpenedProduct, kProduct);
    // The reconnect opens with the ids that openDevice kept.
    ASSERT_EQ(readThroughUnplug(dev), -1);
    lastOpenedVendor = -1;
    lastOpenedProduct = -1;
    device.plug();
    ASSERT_TRUE(eventually([&] { return dev.isConnected(); }));
    EXPECT_EQ(lastOpenedVendor, kVendor) << "the reconnect lost the ids";
    EXPECT_EQ(lastOpenedProduct, kProduct) << "the reconnect lost the ids";
    EXPECT_FALSE(dev.openDevice(0x2834, kProduct)) << "the low 16 bits must match";
}

TEST_F(HIDDevTest, TransferErrorsOtherThanALostDeviceChangeNothing) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    unsigned char buffer[64];
    for (int status : {-EPIPE, -EOVERFLOW, -EPROTO, -EILSEQ}) {
        device.failNextTransfer(status);
        EXPECT_EQ(dev.read(buffer, sizeof buffer), -1) << status;
        EXPECT_TRUE(dev.isConnected()) << status;
    }
    device.sendReport({7});
    EXPECT_EQ(dev.read(buffer, sizeof buffer), 1) << "the next read tries again";
    EXPECT_FALSE(attemptsAReconnectAfterClose(dev)) << "a mere transfer error armed the reconnect";
    takeOutput();
    EXPECT_EQ(out, "") << "no attempt follows a mere transfer error";
    EXPECT_EQ(err, "");
}

// A halted endpoint fails one transfer, is cleared by it, and the next
// transfer goes through; the object says nothing and its state stays.
TEST_F(HIDDevTest, AStallClearsTheHaltOfTheEndpointOfEitherDirection) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    unsigned char buffer[64];
    device.haltInEndpoint();
    device.sendReport({0x21});
    EXPECT_EQ(dev.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(dev.read(buffer, sizeof buffer), 1) << "the IN halt was not cleared";
    EXPECT_EQ(buffer[0], 0x21);

    device.haltOutEndpoint();
    const unsigned char command[] = {0x31, 0x32};
    EXPECT_EQ(dev.write(command, sizeof command), -1);
    EXPECT_EQ(dev.write(command, sizeof command), 2) << "the OUT halt was not cleared";
    EXPECT_EQ(device.writes(), (std::vector<VirtualDevice::Bytes>{{0x31, 0x32}}));

    VirtualDevice::Counters counters = device.counters();
    EXPECT_EQ(counters.stalledTransfers, 2);
    EXPECT_EQ(counters.inHaltClears, 1);
    EXPECT_EQ(counters.outHaltClears, 1);
    EXPECT_TRUE(dev.isConnected());
    EXPECT_FALSE(attemptsAReconnectAfterClose(dev)) << "a stall armed the reconnect";
    takeOutput();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(HIDDevTest, WriteReachesTheOutEndpointUnchanged) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    const unsigned char command[] = {0x11, 0x00, 0xfe, 0x80};
    EXPECT_EQ(dev.write(command, sizeof command), 4);
    EXPECT_EQ(dev.write(command, 0), 0);
    ASSERT_EQ(device.writes().size(), 2u);
    EXPECT_EQ(device.writes()[0], VirtualDevice::Bytes(command, command + 4));
    EXPECT_TRUE(device.writes()[1].empty());
}

TEST_F(HIDDevTest, CloseDeviceTwiceOrNeverOpenedMakesNoDeviceCall) {
    device.plug();
    {
        HIDDev never;
        never.closeDevice();
        EXPECT_EQ(releaseCalls, 0);
    }
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    dev.closeDevice();
    EXPECT_EQ(releaseCalls, 1);
    EXPECT_FALSE(host->interfaceClaimed());
    dev.closeDevice();
    EXPECT_EQ(releaseCalls, 1);
    EXPECT_FALSE(dev.isConnected());
}

TEST_F(HIDDevRaces, DestroyedRightAfterConstructionWritesTheExitLineOnce) {
    { HIDDev dev; }
    takeOutput();
    EXPECT_EQ(out, kExitLine);
    EXPECT_EQ(err, "");
}

// The reopen that ends a loss clears what the loss armed: once connected
// again, the event thread tries no more (the story of the unplug itself, on
// every transport, is in tests/suite/hiddev_stories.cpp).
TEST_F(HIDDevTest, AReopenAfterALossLeavesNoReconnectPending) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    EXPECT_EQ(readThroughUnplug(dev), -1);
    device.plug(true);
    ASSERT_TRUE(eventually([&] { return dev.isConnected(); }));
    std::this_thread::sleep_for(1500ms);  // no attempt while connected
    EXPECT_FALSE(attemptsAReconnectAfterClose(dev)) << "the reconnect that opened left itself pending";
}

TEST_F(HIDDevTest, ADeviceAbsentAtTheFirstOpenIsNeverTried) {
    HIDDev dev;
    EXPECT_FALSE(dev.openDevice(kVendor, kProduct));
    device.plug();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(dev.isConnected());
    EXPECT_EQ(device.counters().claims, 0);
    takeOutput();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Cannot open device\n");
}

TEST_F(HIDDevRaces, ALossRightAfterAReopenSurvivesTheClearing) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    unsigned char buffer[64];
    {
        // Play the event thread's part by hand, with its mutex held, and
        // report a new loss between the re-open and the clearing.
        std::lock_guard<std::mutex> lock(dev.*memberOf(ConnectionMutexTag{}));
        device.failNextTransfer(-ENODEV);
        ASSERT_EQ(dev.read(buffer, sizeof buffer), -1);
        ASSERT_TRUE((dev.*memberOf(TryReconnectTag{}))());
        device.failNextTransfer(-ENODEV);
        ASSERT_EQ(dev.read(buffer, sizeof buffer), -1);
        (dev.*memberOf(FinishAttemptTag{}))(true);
    }
    EXPECT_TRUE(eventually([&] { return dev.isConnected(); })) << "the second loss was never retried";
}

TEST_F(HIDDevTest, ReplugsLeakNoDescriptors) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    int descriptorsAfterFirst = -1;
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_EQ(readThroughUnplug(dev), -1);
        device.plug();
        ASSERT_TRUE(eventually([&] { return dev.isConnected(); })) << "cycle " << cycle;
        if (cycle == 0) {
            descriptorsAfterFirst = openDescriptorsOf("/proc/self/fd");
        }
    }
    EXPECT_TRUE(eventually([&] { return openDescriptorsOf("/proc/self/fd") == descriptorsAfterFirst; }))
        << "now " << openDescriptorsOf("/proc/self/fd") << ", after the first replug " << descriptorsAfterFirst;
}

// Every object ends the libusb context it made, with libusb's descriptors
// and threads, and leaves a program's default context alone.
TEST_F(HIDDevTest, EachObjectEndsItsOwnContextAndNoOther) {
    device.plug();
    // The first open starts umockdev's own thread and descriptor for the
    // device, which stay: count from after it.
    {
        HIDDev first;
        ASSERT_TRUE(first.openDevice(kVendor, kProduct));
    }
    const int descriptorsBefore = openDescriptorsOf("/proc/self/fd");
    const int threadsBefore = threadsOfThisProcess();
    for (int i = 0; i < 3; ++i) {
        HIDDev dev;
        ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    }
    // umockdev closes its end of each connection on its own thread, a moment
    // later, so the count may still fall; it must not stay above.
    EXPECT_TRUE(eventually([&] { return openDescriptorsOf("/proc/self/fd") <= descriptorsBefore; }))
        << "now " << openDescriptorsOf("/proc/self/fd") << ", before " << descriptorsBefore;
    EXPECT_LE(threadsOfThisProcess(), threadsBefore);

    ChildProcess program({USBLINK_DEFAULT_CONTEXT_PATH});
    EXPECT_EQ(program.waitExit(), 0);
    EXPECT_EQ(program.stdoutText(), kExitLine + kExitLine + "default context kept\n");
    EXPECT_EQ(program.stderrText(), "");
}

TEST_F(HIDDevTest, CloseWithALossPendingDoesNotCancelTheReconnect) {
    device.plug();
    int claimsAfterDestruction;
    {
        HIDDev dev;
        ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
        ASSERT_EQ(readThroughUnplug(dev), -1);
        device.plug();
        dev.closeDevice();
        EXPECT_TRUE(eventually([&] { return dev.isConnected(); }));
        EXPECT_TRUE(host->interfaceClaimed());
    }
    claimsAfterDestruction = device.counters().claims;
    EXPECT_EQ(claimsAfterDestruction, 2);
    EXPECT_FALSE(host->interfaceClaimed()) << "the destructor closes what the event thread re-opened";
}

TEST_F(HIDDevRaces, CloseDuringAReconnectAttemptWaitsForTheAttempt) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    ASSERT_EQ(readThroughUnplug(dev), -1);
    host->holdNextClaim();
    device.plug();
    ASSERT_TRUE(host->waitForHeldClaim(10s)) << "the event thread made no attempt";

    // The event thread is inside libusb_claim_interface on the handle it just
    // opened; closeDevice must not touch that handle until the attempt is over.
    int releasesBefore = releaseCalls;
    auto closing = std::async(std::launch::async, [&] { dev.closeDevice(); });
    EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "closeDevice ran into the attempt";
    EXPECT_EQ(releaseCalls, releasesBefore) << "closeDevice released the interface during the attempt";
    host->releaseHeldClaim();
    closing.get();
    EXPECT_FALSE(dev.isConnected());
    EXPECT_FALSE(host->interfaceClaimed()) << "closeDevice missed the handle the attempt opened";
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(dev.isConnected()) << "the attempt succeeded, so nothing is pending any more";
}

}  // namespace
