// The emulated host's usbfs alone, its requests made in this process's own
// memory as a program makes them: claims, the kernel driver and its detach,
// held claims, and whose URBs a reap hands out.
#include <gtest/gtest.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_model.h"
#include "own_memory.h"
#include "usbfs_host.h"

namespace {

// Positive, so that it differs from the results these tests expect of a request: 0 or a negative
// errno.
constexpr int kLater = 1;  // what ioctl() below gives for a claim held back

class UsbfsHostTest : public testing::Test {
protected:
    struct Late {
        UsbfsHost::ClientId client;
        int result;
    };

    void SetUp() override {
        // A held claim's result comes through this callback and not from answer(), so the tests
        // find it in `late`.
        host.setLateAnswer([this](UsbfsHost::ClientId client, int result) { late.push_back({client, result}); });
        replug(false);
    }

    // Ends whatever claims there were and starts a new plug. The host is unplugged before the
    // model and plugged after it, so it never has a device plugged in that the model lacks.
    void replug(bool kernelDriver) {
        host.unplug();
        model.unplug();
        model.plug();
        host.plug(kernelDriver);
    }

    // One request of `client`, `arg` its third argument.
    int ioctl(UsbfsHost::ClientId client, unsigned long request, void* arg) {
        OwnMemory argument(&arg, sizeof arg);
        UsbfsHost::Reply reply = host.answer(client, true, request, argument);
        EXPECT_FALSE(reply.clientGone);
        return reply.later ? kLater : reply.result;
    }
    int claim(UsbfsHost::ClientId client, unsigned interface = 0) {
        return ioctl(client, USBDEVFS_CLAIMINTERFACE, &interface);
    }
    int release(UsbfsHost::ClientId client, unsigned interface = 0) {
        return ioctl(client, USBDEVFS_RELEASEINTERFACE, &interface);
    }
    // A transfer on interface 0 without a claim first, which usbfs claims for it.
    int clearHalt(UsbfsHost::ClientId client) {
        unsigned endpoint = 0x81;
        return ioctl(client, USBDEVFS_CLEAR_HALT, &endpoint);
    }
    // The caller's `urb` has to outlive the transfer, since its address is what a later reap gives
    // back. All reads share the one `buffer`, which is enough while a single read is in flight.
    int submitRead(UsbfsHost::ClientId client, usbdevfs_urb& urb) {
        urb = usbdevfs_urb{};
        urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
        urb.endpoint = 0x81;
        urb.buffer = buffer;
        urb.buffer_length = sizeof buffer;
        return ioctl(client, USBDEVFS_SUBMITURB, &urb);
    }
    // The URB a reap of `client` gives; null for none.
    usbdevfs_urb* reap(UsbfsHost::ClientId client) {
        void* reaped = nullptr;
        // USBDEVFS_REAPURBNDELAY does not wait: when the client has no finished transfer it fails,
        // and any failure becomes null here.
        return ioctl(client, USBDEVFS_REAPURBNDELAY, &reaped) == 0 ? static_cast<usbdevfs_urb*>(reaped) : nullptr;
    }

    // Declared before `host`, which refers to it, so that it is built first and destroyed last.
    DeviceModel model;
    UsbfsHost host{model};
    std::vector<Late> late;
    uint8_t buffer[64] = {};
};

TEST_F(UsbfsHostTest, ClaimsBelongToOneClientAtATime) {
    struct Step {
        const char* what;
        std::function<int()> action;
        int expected;
    };
    // The steps run in this order on one device, each starting from the claim the earlier ones
    // left, so none can be moved alone.
    const Step steps[] = {
        {"1 claims", [&] { return claim(1); }, 0},
        {"1 claims again", [&] { return claim(1); }, 0},
        {"2 claims while 1 holds", [&] { return claim(2); }, -EBUSY},
        {"2 uses the interface while 1 holds", [&] { return clearHalt(2); }, -EBUSY},
        {"2 releases what it does not hold", [&] { return release(2); }, -EINVAL},
        {"interface 1 does not exist", [&] { return claim(1, 1); }, -ENOENT},
        {"1 releases", [&] { return release(1); }, 0},
        {"2 uses the free interface: claimed for it", [&] { return clearHalt(2); }, 0},
        {"1 claims while 2 holds", [&] { return claim(1); }, -EBUSY},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.action(), step.expected) << step.what;
    }
    DeviceModel::Counters counters = model.counters();
    // Client 1's first claim and the one made for client 2's clearHalt; the repeated claim and the
    // refused ones do not count.
    EXPECT_EQ(counters.claims, 2);
    EXPECT_EQ(counters.releases, 1);
}

TEST_F(UsbfsHostTest, ATransferOnAnUnclaimedInterfaceClaimsItOrIsRefusedAsBusy) {
    usbdevfs_urb urb;
    // No claim request comes before this read, so the one claim counted below can only be the one
    // made for the transfer.
    ASSERT_EQ(submitRead(1, urb), 0);
    EXPECT_TRUE(host.interfaceClaimed()) << "the read went through without the interface";
    EXPECT_EQ(model.counters().claims, 1);
    usbdevfs_urb other;
    EXPECT_EQ(submitRead(2, other), -EBUSY) << "a second program read on the first one's interface";
    EXPECT_EQ(release(1), 0) << "the claim made on use is the client's own, to give back";
}

TEST_F(UsbfsHostTest, AReapGivesOnlyTheClientsOwnTransfers) {
    usbdevfs_urb read;
    // Stays in flight until the model sends a report, further down.
    ASSERT_EQ(submitRead(1, read), 0);
    // GET_DESCRIPTOR(device) of another client's, answered at once.
    uint8_t setup[8 + 18] = {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 18, 0};
    usbdevfs_urb control{};
    control.type = USBDEVFS_URB_TYPE_CONTROL;
    // A control transfer's buffer starts with the 8-byte setup packet and the data follow it,
    // hence 8 + 18 = 26 bytes; the 18 in the packet is its wLength.
    control.buffer = setup;
    control.buffer_length = sizeof setup;
    ASSERT_EQ(ioctl(2, USBDEVFS_SUBMITURB, &control), 0);
    // Only client 2's transfer has finished here. After the report it is the other way round:
    // client 1's read is done and client 2 has nothing left, so both directions are checked.
    EXPECT_EQ(reap(1), nullptr) << "client 1 reaped client 2's transfer";
    EXPECT_EQ(reap(2), &control);
    model.sendReport({0x01});
    EXPECT_EQ(reap(2), nullptr) << "client 2 reaped client 1's transfer";
    usbdevfs_urb* reaped = reap(1);
    ASSERT_EQ(reaped, &read);
    // The length of the report, not the 64 bytes the read had room for.
    EXPECT_EQ(reaped->actual_length, 1);
}

TEST_F(UsbfsHostTest, AKernelDriverHoldsTheInterfaceUntilDetached) {
    // SetUp plugs the device in without a driver, so it is plugged again with one.
    replug(true);
    usbdevfs_getdriver query{};
    EXPECT_EQ(ioctl(1, USBDEVFS_GETDRIVER, &query), 0);
    EXPECT_STREQ(query.driver, "usbhid");
    // Zeroed, so its interface number is 0, the one the driver holds.
    usbdevfs_ioctl detach{};
    detach.ioctl_code = static_cast<int>(USBDEVFS_DISCONNECT);
    EXPECT_EQ(claim(1), -EBUSY);
    // Refuses a single detach: the next one fails with -EPERM and leaves the driver in place, and
    // the same request after it succeeds.
    host.failNextDetach();
    EXPECT_EQ(ioctl(1, USBDEVFS_IOCTL, &detach), -EPERM);
    EXPECT_EQ(claim(1), -EBUSY);
    EXPECT_EQ(ioctl(1, USBDEVFS_IOCTL, &detach), 0);
    EXPECT_EQ(ioctl(1, USBDEVFS_GETDRIVER, &query), -ENODATA);
    // With the driver gone there is nothing to detach, which is an error of its own and not a
    // second success.
    EXPECT_EQ(ioctl(1, USBDEVFS_IOCTL, &detach), -ENODATA);
    EXPECT_EQ(claim(1), 0);
}

TEST_F(UsbfsHostTest, AClaimEndsWithItsClientOrTheDevice) {
    struct Case {
        const char* name;
        std::function<void()> end;
    } cases[] = {
        {"the client has gone", [&] { host.clientGone(1); }},
        {"the device was unplugged", [&] { replug(false); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(claim(1), 0) << c.name;
        c.end();
        EXPECT_FALSE(host.interfaceClaimed()) << c.name;
        // Another client's claim shows that the interface is really free, beyond what
        // interfaceClaimed() says; client 2 then goes, so that the next case starts unclaimed.
        EXPECT_EQ(claim(2), 0) << c.name << ": the claim came back";
        host.clientGone(2);
    }
}

TEST_F(UsbfsHostTest, AHeldClaimIsAnsweredWhenReleasedAndFailsIfTheDeviceWasAway) {
    struct Case {
        const char* name;
        bool replugWhileHeld;
        int status;
    } cases[] = {
        {"granted", false, 0},
        {"the plug it was made on is gone", true, -ENODEV},
    };
    for (const Case& c : cases) {
        late.clear();
        host.holdNextClaim();
        ASSERT_EQ(claim(7), kLater) << c.name;
        // No time to wait is needed, because the claim is already held when answer() returns.
        EXPECT_TRUE(host.waitForHeldClaim(std::chrono::milliseconds(0))) << c.name;
        if (c.replugWhileHeld) {
            replug(false);
        }
        // Also after a replug: losing the device does not answer the held claim, only
        // releaseHeldClaim() does, before it returns.
        EXPECT_TRUE(late.empty()) << c.name;
        host.releaseHeldClaim();
        ASSERT_EQ(late.size(), 1u) << c.name;
        EXPECT_EQ(late[0].client, 7u) << c.name;
        // In the second case a device is plugged in again by now, yet the claim fails with
        // -ENODEV, as it belongs to the earlier plug.
        EXPECT_EQ(late[0].result, c.status) << c.name;
        EXPECT_EQ(host.interfaceClaimed(), c.status == 0) << c.name;
        // Ends the claim client 7 was granted in the first case, so that the next one starts on a
        // free interface.
        replug(false);
    }
}

}  // namespace
