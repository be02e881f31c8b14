/*
 * Checks which open file of the device owns a claim or a transfer, using raw usbfs ioctls so that
 * the kernel's own error codes can be compared. libusb serves only to find the path of the
 * device's node. The fixture plugs the device in, looks that path up and keeps each descriptor a
 * test opens, to close them at the end. Two descriptors in one process stand for two programs,
 * since usbfs keeps claims and finished transfers per open file. The tests submit, claim and reap
 * through one descriptor, then check what the other is given or refused.
 */
#include "claims_stories.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "device_ids.h"
#include "listed_skips.h"
#include "usb_vocabulary.h"

using namespace std::chrono_literals;

namespace {

// Folds ioctl's -1 and errno into one negative value, so that a test can expect -EBUSY directly.
// It suits only requests whose success is 0, as a positive result would not count as success.
int call(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, arg) == 0 ? 0 : -errno;
}

// The usbfs file libusb finds the device at; empty when it finds none.
std::string usbfsNode() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return "";
    }
    std::string node;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count && node.empty(); ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == kDeviceVendorId &&
            descriptor.idProduct == kDeviceProductId) {
            char path[64];
            // Both numbers are padded to three digits: bus 1, address 5 gives
            // /dev/bus/usb/001/005.
            std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(list[i]),
                          libusb_get_device_address(list[i]));
            node = path;
        }
    }
    if (count >= 0) {
        // The 1 also drops the reference held on each device; this must come before libusb_exit. A
        // negative count means no list was made, so there is none to free.
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return node;
}

// A read of IN 0x81 into `buffer`.
usbdevfs_urb readUrb(uint8_t (&buffer)[64]) {
    // The kernel hands back the address of the submitted URB, so the caller's copy and its buffer
    // must stay in place until the reap.
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = 0x81;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    return urb;
}

// The URB the next reap of `fd` within `limit` gives; null when none.
usbdevfs_urb* reapWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Tries at least once, even with a limit of zero. Every error counts as "nothing yet" and is
    // retried until the deadline.
    do {
        void* reaped = nullptr;
        if (call(fd, USBDEVFS_REAPURBNDELAY, &reaped) == 0) {
            return static_cast<usbdevfs_urb*>(reaped);
        }
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

}  // namespace

void ClaimStories::SetUp() {
    TransportTest::SetUp();
    // A skip or fatal failure in the base returns only from the base's SetUp, so it has to be
    // asked for here.
    if (!IsSkipped() && !HasFatalFailure()) {
        plugAndFind(false);
    }
}

void ClaimStories::TearDown() {
    for (int fd : opened) {
        close(fd);  // takes back what is in flight, as at a program's end
    }
}

void ClaimStories::plugAndFind(bool kernelDriver) {
    device.unplug();
    plug(kernelDriver);
    // Looked up again after each plug, because a device that comes back may get a new address.
    node = usbfsNode();
    ASSERT_FALSE(node.empty()) << "libusb does not see the device";
}

int ClaimStories::open() {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        opened.push_back(fd);
    }
    return fd;
}

// A transfer done for one program waits for that program's reap, whoever
// else reaps in the meantime.
TEST_P(ClaimStories, TwoProgramsWithTransfersInFlightEachReapOnlyTheirOwn) {
    const int reader = open();
    const int other = open();
    ASSERT_GE(reader, 0);
    ASSERT_GE(other, 0);
    unsigned interface = 0;
    ASSERT_EQ(call(reader, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    uint8_t readBuffer[64] = {};
    usbdevfs_urb read = readUrb(readBuffer);
    ASSERT_EQ(call(reader, USBDEVFS_SUBMITURB, &read), 0);
    // GET_DESCRIPTOR(device) on endpoint 0, which needs no claim: it ends by itself.
    uint8_t controlBuffer[8 + 18] = {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 18, 0};
    usbdevfs_urb control{};
    control.type = USBDEVFS_URB_TYPE_CONTROL;
    control.buffer = controlBuffer;
    // 8 bytes of setup packet and 18 of data; actual_length counts the data alone, hence 18 below
    // and not 26.
    control.buffer_length = sizeof controlBuffer;
    ASSERT_EQ(call(other, USBDEVFS_SUBMITURB, &control), 0);

    usbdevfs_urb* reaped = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (reaped == nullptr && std::chrono::steady_clock::now() < deadline) {
        void* stolen = nullptr;
        ASSERT_EQ(call(reader, USBDEVFS_REAPURBNDELAY, &stolen), -EAGAIN)
            << (stolen == &control ? "the reader was handed the other program's transfer" : "the read ended unasked");
        reaped = reapWithin(other, 1ms);
    }
    ASSERT_EQ(reaped, &control) << "the control transfer did not come back to its program";
    EXPECT_EQ(control.status, 0);
    EXPECT_EQ(control.actual_length, 18);

    device.sendReport({0x01, 0x02, 0x03});
    void* none = nullptr;
    reaped = reapWithin(reader, 5s);
    // Asked before the assertion on `reaped`, so that a read given to the wrong program is
    // reported as such.
    EXPECT_EQ(call(other, USBDEVFS_REAPURBNDELAY, &none), -EAGAIN) << "the other program was handed the read";
    ASSERT_EQ(reaped, &read);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.actual_length, 3);
}

// usbfs claims a data endpoint's interface for the program that uses it
// unclaimed, and refuses it to another while it is held.
TEST_P(ClaimStories, ATransferOnAnInterfaceNobodyClaimedClaimsItForItsProgram) {
    const int reader = open();
    const int other = open();
    ASSERT_GE(reader, 0);
    ASSERT_GE(other, 0);
    uint8_t readBuffer[64] = {};
    usbdevfs_urb read = readUrb(readBuffer);
    ASSERT_EQ(call(reader, USBDEVFS_SUBMITURB, &read), 0) << "a read on a free interface was refused";
    uint8_t otherBuffer[64] = {};
    usbdevfs_urb otherRead = readUrb(otherBuffer);
    EXPECT_EQ(call(other, USBDEVFS_SUBMITURB, &otherRead), -EBUSY) << "two programs read on one interface";
    unsigned interface = 0;
    EXPECT_EQ(call(other, USBDEVFS_CLAIMINTERFACE, &interface), -EBUSY) << "the read left the interface free";
    // usbfs releases an interface only for the descriptor that holds it, so 0 shows whose claim
    // the read made.
    EXPECT_EQ(call(reader, USBDEVFS_RELEASEINTERFACE, &interface), 0) << "the claim is not the reader's";
}

TEST_P(ClaimStories, ARefusedDetachLeavesTheInterfaceToTheDriver) {
    SKIP_WHERE_UNABLE(tolerancesOf(transport.kind).whyNoRefusedDetach);
    plugAndFind(true);
    const int fd = open();
    ASSERT_GE(fd, 0);
    usbdevfs_getdriver query{};
    ASSERT_EQ(call(fd, USBDEVFS_GETDRIVER, &query), 0);
    EXPECT_STREQ(query.driver, "usbhid");
    emulatedHost->failNextDetach();
    // The interface number stays zero, which names interface 0.
    usbdevfs_ioctl detach{};
    detach.ioctl_code = static_cast<int>(USBDEVFS_DISCONNECT);
    EXPECT_EQ(call(fd, USBDEVFS_IOCTL, &detach), -EPERM);
    unsigned interface = 0;
    EXPECT_EQ(call(fd, USBDEVFS_CLAIMINTERFACE, &interface), -EBUSY);
    EXPECT_EQ(call(fd, USBDEVFS_IOCTL, &detach), 0) << "the refusal outlived its one detach";
    EXPECT_EQ(call(fd, USBDEVFS_CLAIMINTERFACE, &interface), 0);
}

RUN_ON_EVERY_TRANSPORT(ClaimStories);
