// reportmon and usblink through the kernel's own USB stack: the device is
// served over USB/IP to vhci_hcd or by the gadget stack on dummy_hcd, the
// kernel enumerates it and binds usbhid, and libusb reaches it through the
// real usbfs. Runs inside the guest of
// run-in-guest, as root; the suite WithoutUdevd needs a guest without udevd.
// What holds on every transport is in tests/suite/; these are the kernel's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "device_ids.h"
#include "listed_skips.h"
#include "proc.h"
#include "transport_fixture.h"
#include "usb_sysfs.h"

using namespace std::chrono_literals;
using Bytes = VirtualDevice::Bytes;

namespace {

// udevadm with `args`, found in PATH: its exit status and what it wrote.
ChildRun udevadm(std::vector<std::string> args) {
    args.insert(args.begin(), "udevadm");
    ChildOptions options;
    options.searchPath = true;
    return ChildProcess::run(std::move(args), options);
}

// The device on the guest's kernel, over `kind`.
class OnTheKernel : public OnTransport {
protected:
    explicit OnTheKernel(TransportKind kind) : OnTransport(kind) {}

    // Plugs the device in; the kernel has configured it when this returns.
    void plug(bool kernelDriver) {
        ASSERT_NO_FATAL_FAILURE(OnTransport::plug(kernelDriver));
        ASSERT_TRUE(hasInterfaceZero(inSysfs())) << "the kernel did not configure the device";
    }
    UsbDeviceInSysfs inSysfs() { return findUsbDevice(kDeviceVendorId, kDeviceProductId); }
    std::string driver() { return interfaceZeroDriver(inSysfs()); }
};

// The host kernel's stories, on every transport of the guest.
class KernelTest : public OnTheKernel, public testing::WithParamInterface<TransportKind> {
protected:
    KernelTest() : OnTheKernel(GetParam()) {}
};
RUN_ON_EVERY_TRANSPORT(KernelTest);

TEST_P(KernelTest, DetachesTheBoundUsbhidDriver) {
    ASSERT_NO_FATAL_FAILURE(plug(true));
    ASSERT_EQ(driver(), "usbhid") << "usbhid did not bind";
    auto child = reportmon();
    deliver({{0x05, 0x06}});
    EXPECT_EQ(driver(), "usbfs") << "interface 0 is not reportmon's";
    bool lastRead = false;
    EXPECT_EQ(endRun(*child, {0x07}, lastRead), 0);
    EXPECT_EQ(child->stdoutText(),
              kDetached + "Data read: 5 6 0 0 0 \n" + (lastRead ? "Data read: 7 6 0 0 0 \n" : "") + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
    // Nothing gives the interface back to usbhid: reportmon detaches, never reattaches.
    EXPECT_EQ(driver(), "");
}

// SIGINT while a read waits, sent by kill() or typed at the terminal: the
// read goes on until the next report, which is printed; exit 0, exit line last.
TEST_P(KernelTest, SigintWhileAReadWaitsEndsWithTheNextReport) {
    ASSERT_NO_FATAL_FAILURE(plug(false));
    auto child = reportmon();
    deliver({{0x11}});
    EXPECT_EQ(interruptThenSend(*child, {0x12, 0x13}), 0);
    EXPECT_EQ(child->stdoutText(), "Data read: 11 0 0 0 0 \nData read: 12 13 0 0 0 \n" + kExitLine);
    EXPECT_EQ(child->stderrText(), "");
}

TEST_P(KernelTest, CtrlCTypedAtATerminalEndsWithTheNextReport) {
    ASSERT_NO_FATAL_FAILURE(plug(false));
    // As a user's shell starts it: session leader, its group in the
    // terminal's foreground, where a typed ^C sends SIGINT.
    ChildOptions atATerminal;
    atATerminal.ownTerminal = true;
    ChildProcess terminal({REPORTMON_PATH}, atATerminal);
    deliver({{0x21}});
    // A ^C typed at a terminal flushes what the terminal holds of the output
    // not yet read: the line must have reached us before the key is typed.
    const std::string firstLine = "Data read: 21 0 0 0 0 \n";
    ASSERT_TRUE(terminal.waitUntil([&](const ChildOutput& output) { return output.out == firstLine || output.ended; },
                                   std::chrono::steady_clock::now() + scaled(kReaderBound)) &&
                terminal.stdoutText() == firstLine)
        << terminal.stdoutText();
    ASSERT_TRUE(waitUntilReading()) << "reportmon never waited in its next read";
    ASSERT_TRUE(terminal.type("\x03"));
    EXPECT_EQ(terminal.waitExit(500ms), -1) << "reportmon stopped before its read returned:\n" << terminal.stdoutText();
    device.sendReport({0x22});
    ASSERT_EQ(terminal.waitExit(10s), 0) << terminal.stdoutText();
    // Raw output: the terminal leaves "\n" alone; standard error shares it.
    EXPECT_EQ(terminal.stdoutText(), "Data read: 21 0 0 0 0 \nData read: 22 0 0 0 0 \n" + kExitLine);
}

TEST_P(KernelTest, AnOrdinaryUserWithoutWriteAccessCannotOpenTheDevice) {
    ASSERT_NO_FATAL_FAILURE(plug(false));
    struct stat node {};
    ASSERT_EQ(stat(inSysfs().devnode.c_str(), &node), 0) << inSysfs().devnode;
    ASSERT_EQ(node.st_mode & S_IWOTH, 0u) << "the node is writable for everybody";
    auto child = start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", REPORTMON_PATH});
    ASSERT_TRUE(child->waitForStderr("Unable to open device initially.\n"));
    child->signal(SIGINT);
    EXPECT_EQ(child->waitExit(), 0);
    EXPECT_EQ(child->stderrText(), "Cannot open device\nUnable to open device initially.\n");
    EXPECT_EQ(child->stdoutText(), kExitLine);
    EXPECT_EQ(driver(), "") << "interface 0 was claimed after all";
}

// vhci has a few ports: once they are all taken, a plug fails, says why, and
// leaves the device unplugged rather than counted as plugged.
TEST(KernelPlug, APlugThatFindsNoFreePortFailsAndSaysWhy) {
    std::vector<std::unique_ptr<VirtualDevice>> devices;
    std::string error;
    for (int i = 0; i < 64 && error.empty(); ++i) {
        devices.push_back(std::make_unique<VirtualDevice>(transportFactory(TransportKind::Usbip)));
        bool plugged = devices.back()->plug(false, 1, &error);
        EXPECT_EQ(plugged, error.empty()) << i;
        EXPECT_EQ(devices.back()->isPlugged(), plugged) << i;
    }
    EXPECT_NE(error, "") << "every one of " << devices.size() << " plugs succeeded";
    EXPECT_GE(devices.size(), 2u) << error;
    // The next test's device finds usbhid bound in time only once udev has
    // handled the events of all these.
    devices.clear();
    EXPECT_EQ(udevadm({"settle", "--timeout=60"}).status, 0);
}

// The shipped rule, copied where udevd reads rules at run time, tags our
// device for the seat's user and leaves a device with other ids alone.
TEST_P(KernelTest, TheShippedUdevRuleTagsTheDeviceWithUaccessAndNoOther) {
    ASSERT_EQ(access("/run/udev/control", F_OK), 0) << "udevd does not run";
    mkdir("/run/udev/rules.d", 0755);
    {
        std::ifstream rule(UDEV_RULE_PATH);
        std::ofstream copy("/run/udev/rules.d/70-reportmon.rules");
        ASSERT_TRUE(rule && copy);
        copy << rule.rdbuf();
    }
    ASSERT_EQ(udevadm({"control", "--reload-rules"}).status, 0);
    struct Case {
        uint16_t vendor;
        uint16_t product;
        bool tagged;
    } cases[] = {{kDeviceVendorId, kDeviceProductId, true}, {kDeviceVendorId, 0x0003, false}, {0x1234, kDeviceProductId, false}};
    for (const Case& c : cases) {
        DeviceModel model(c.vendor, c.product);
        std::unique_ptr<Transport> other = transportFactory(GetParam())(model);
        model.plug();
        std::string error;
        ASSERT_TRUE(other->plug(false, 0, error)) << error;
        const std::string devnode = findUsbDevice(c.vendor, c.product).devnode;
        ASSERT_FALSE(devnode.empty());
        ASSERT_EQ(udevadm({"settle", "--timeout=20"}).status, 0);
        std::string properties = udevadm({"info", "-q", "property", "-n", devnode}).out;
        SCOPED_TRACE(properties);
        EXPECT_NE(properties.find("ID_VENDOR_ID=" + deviceIdsText(c.vendor, 0).substr(0, 4)), std::string::npos);
        EXPECT_EQ(properties.find(":uaccess:") != std::string::npos, c.tagged);
    }
    unlink("/run/udev/rules.d/70-reportmon.rules");
    EXPECT_EQ(udevadm({"control", "--reload-rules"}).status, 0);
}

// Without udevd, libusb never hears of a replugged device: its list follows
// udev's events. The kernel enumerates the device again, and every attempt
// to reopen it says "Cannot open device". Needs a guest without udevd.
class WithoutUdevd : public OnTheKernel {
protected:
    WithoutUdevd() : OnTheKernel(TransportKind::Usbip) {}
};

TEST_F(WithoutUdevd, AReplugIsNeverSeen) {
    ASSERT_NE(access("/run/udev/control", F_OK), 0) << "udevd runs: start the guest with --no-udevd";
    ASSERT_NO_FATAL_FAILURE(plug(false));
    ChildProcess child({REPORTMON_PATH});
    ASSERT_TRUE(device.waitForIdleReader());
    device.sendReport({0x31});
    ASSERT_TRUE(device.waitForIdleReader());
    device.unplug();
    ASSERT_TRUE(child.waitForStderr("Cannot open device\n"));
    ASSERT_NO_FATAL_FAILURE(plug(false));
    ASSERT_EQ(access(inSysfs().devnode.c_str(), F_OK), 0) << "the kernel did not enumerate it again";
    int before = countOccurrences(child.stderrText(), "Cannot open device\n");
    EXPECT_TRUE(child.waitForStderr("Cannot open device\n", before + 3, 10s)) << "attempts stopped";
    EXPECT_FALSE(device.waitForIdleReader(500ms)) << "reportmon opened the device after all";
    child.signal(SIGINT);
    ASSERT_EQ(child.waitExit(5s), 0);
    std::string out = child.stdoutText();
    std::string err = child.stderrText();
    int failed = countOccurrences(err, "Cannot open device\n");
    EXPECT_EQ(err, repeated("Cannot open device\n", failed));
    EXPECT_EQ(out, "Data read: 31 0 0 0 0 \nDevice not connected error...\n" + repeated(kQueryLine, failed) + kExitLine);
}

}  // namespace
