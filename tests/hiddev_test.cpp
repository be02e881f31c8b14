// HIDDev against the emulated device, in this process, through the real libusb.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "child_process.h"
#include "hiddev.h"
#include "virtual_device.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Counts the calls HIDDev makes into libusb that leave no trace at the
// device: a release of an interface that was never claimed, and transfers.
namespace {
std::atomic<int> releaseCalls{0};
std::atomic<int> transferCalls{0};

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

struct HIDDevInspector {
    static int vendorId(const HIDDev& d) { return d.vendorId; }
    static int productId(const HIDDev& d) { return d.productId; }
    static bool reconnectPending(const HIDDev& d) { return d.reconnectPending; }
    static std::mutex& connectionMutex(HIDDev& d) { return d.connectionMutex; }
    // The event thread's attempt, run here with the connection mutex held.
    static bool tryReconnect(HIDDev& d) { return d.tryReconnect(); }
    static void finishReconnectAttempt(HIDDev& d, bool opened) { d.finishReconnectAttempt(opened); }
};

namespace {

constexpr int kVendor = 0x2833;
constexpr int kProduct = 0x0002;
const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";
const std::string kLostLine = "Device not connected error...\n";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class HIDDevTest : public testing::Test {
protected:
    void SetUp() override {
        releaseCalls = 0;
        transferCalls = 0;
        CaptureStdout();
        CaptureStderr();
    }
    void TearDown() override {
        if (!captured) {
            takeOutput();
        }
    }
    // Ends the capture; call once, after the HIDDev under test is gone when
    // the event thread's lines matter.
    void takeOutput() {
        captured = true;
        out = GetCapturedStdout();
        err = GetCapturedStderr();
    }

    // Blocks in read() on another thread until the device is unplugged under it.
    int readThroughUnplug(HIDDev& dev) {
        unsigned char buffer[64];
        auto reading = std::async(std::launch::async, [&] { return dev.read(buffer, sizeof buffer); });
        EXPECT_TRUE(device.waitForIdleReader());
        device.unplug();
        return reading.get();
    }

    VirtualDevice device;  // declared first, so it outlives every HIDDev of a test
    bool captured = false;
    std::string out;
    std::string err;
};

TEST_F(HIDDevTest, ReadReturnsWhatEachReportCarries) {
    device.plug();
    HIDDev dev;
    ASSERT_TRUE(dev.openDevice(kVendor, kProduct));
    EXPECT_TRUE(dev.isConnected());
    EXPECT_TRUE(device.interfaceClaimed());

    struct Case {
        VirtualDevice::Bytes report;
        int expected;
    } cases[] = {
        {{0x01, 0x00, 0xff, 0x10, 0x0a, 0x33}, 6},
        {VirtualDevice::Bytes(64, 0x5a), 64},
        {{0x42}, 1},
        {{}, 0},
    };
    for (const Case& c : cases) {
        unsigned char buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), 0xee);
        device.sendReport(c.report);
        ASSERT_EQ(dev.read(buffer, sizeof buffer), c.expected);
        EXPECT_TRUE(std::equal(c.report.begin(), c.report.end(), buffer));
        EXPECT_EQ(buffer[c.expected == 64 ? 63 : c.expected], c.expected == 64 ? 0x5a : 0xee)
            << "read touched the buffer past the report";
    }
    takeOutput();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(HIDDevTest, OpenDetachesAKernelDriverAndReportsEachStep) {
    struct Case {
        const char* name;
        bool kernelDriver;
        bool detachFails;
        bool refuseClaim;
        bool opens;
        const char* out;
        const char* err;
    } cases[] = {
        {"no driver", false, false, false, true, "", ""},
        {"driver detached", true, false, false, true, "Kernel Driver Active\nKernel Driver Detached!\n", ""},
        {"detach fails, driver keeps the interface", true, true, false, false, "Kernel Driver Active\n",
         "Cannot claim interface\n"},
        {"claim refused", false, false, true, false, "", "Cannot claim interface\n"},
    };
    for (const Case& c : cases) {
        device.plug(c.kernelDriver);
        if (c.detachFails) {
            device.failNextDetach();
        }
        if (c.refuseClaim) {
            device.refuseNextClaim();
        }
        bool opened;
        {
            HIDDev dev;
            int descriptorsBefore = openDescriptorsOf("/proc/self/fd");
            int releasesBefore = releaseCalls;
            opened = dev.openDevice(kVendor, kProduct);
            EXPECT_EQ(dev.isConnected(), opened) << c.name;
            EXPECT_EQ(device.interfaceClaimed(), opened) << c.name;
            if (!opened) {
                // The failed claim gave the interface and the handle back.
                EXPECT_EQ(releaseCalls - releasesBefore, 1) << c.name;
                // umockdev closes its end of the connection on its own thread, a moment later.
                EXPECT_TRUE(eventually([&] { return openDescriptorsOf("/proc/self/fd") == descriptorsBefore; }))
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
        CaptureStdout();
        CaptureStderr();
        captured = false;
    }
}

}  // namespace
