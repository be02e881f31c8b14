// reportmon and usblink through the kernel's own USB stack: the device is
// served over USB/IP to vhci_hcd, the kernel enumerates it and binds usbhid,
// and libusb reaches it through the real usbfs. Runs inside the guest.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "usbip_device.h"

using namespace std::chrono_literals;
using Bytes = UsbipDevice::Bytes;

namespace {

const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";

class KernelTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(UsbipDevice::available(why)) << why;
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> env = {}) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{REPORTMON_PATH}, env);
    }

    void deliver(const std::vector<Bytes>& reports) {
        for (const Bytes& report : reports) {
            ASSERT_TRUE(device.waitForIdleReader());
            device.sendReport(report);
        }
        ASSERT_TRUE(device.waitForIdleReader());
    }

    UsbipDevice device;
};

TEST_F(KernelTest, PrintsTheReportLinesOfAShortStream) {
    ASSERT_TRUE(device.plug(false));
    EXPECT_EQ(device.interfaceDriver(), "");
    auto child = start();
    deliver({{0x09}, {0x01, 0x00, 0xff, 0x10, 0x0a, 0x33}, {0x80, 0x7f, 0x05, 0x00, 0xff}, {0x42}, {}});
    child->signal(SIGINT);
    std::this_thread::sleep_for(100ms);
    device.sendReport({0x0a});
    ASSERT_EQ(child->waitExit(), 0) << child->stderrText();
    EXPECT_EQ(child->stdoutText(),
              "Data read: 9 0 0 0 0 \nData read: 1 0 ff 10 a \nData read: 80 7f 5 0 ff \n"
              "Data read: 42 7f 5 0 ff \nData read: a 7f 5 0 ff \n" + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

}  // namespace
