// The device served to libusb through umockdev: a fake sysfs and /dev, and
// usbfs ioctls answered on umockdev's own thread by the emulated host's
// usbfs (usbfs_host.h); this part knows umockdev's clients and sockets.
//
// The process must run under umockdev-wrapper; libusb in this process and in
// every child it starts then sees the device.
#ifndef SIM_UMOCKDEV_TRANSPORT_H
#define SIM_UMOCKDEV_TRANSPORT_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "run_folder.h"
#include "transport.h"
#include "usbfs_host.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

class UmockdevTransport : public Transport {
public:
    // False when the process does not run under umockdev-wrapper.
    static bool inMockEnvironment();
    // Starts the process again under umockdev-wrapper, with the same
    // arguments. Returns only when that fails, with the reason in `why`.
    static void enterMockEnvironment(int argc, char** argv, std::string& why);

    explicit UmockdevTransport(DeviceModel& model);
    ~UmockdevTransport() override;
    UmockdevTransport(const UmockdevTransport&) = delete;
    UmockdevTransport& operator=(const UmockdevTransport&) = delete;

    bool plug(bool kernelDriver, int address, std::string& error) override;
    void unplug() override;
    void refuseNextClaim() override;
    // The emulated host's usbfs, where what only the host's kernel does
    // (a refused detach, a claim that waits) is played (usbfs_host.h).
    UsbfsHost& host() { return host_; }

private:
    struct Client {
        UMockdevIoctlClient* client;  // a reference of ours
        DeviceModel::ClientId id;
        unsigned plug;                // 0: connected while unplugged
    };

    static int onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    static void onClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    bool handleIoctl(UMockdevIoctlClient* client);
    void dropVanishedClients();
    void onLateAnswer(DeviceModel::ClientId id, int result);
    std::string syspath(int address) const;
    std::string devnode(int address) const;

    DeviceModel& model_;
    UsbfsHost host_;
    UMockdevTestbed* testbed_ = nullptr;
    // The testbed's folder, a live run's until the testbed and its folder are gone.
    std::unique_ptr<LiveRunMark> mark_;
    UMockdevIoctlBase* handler_ = nullptr;

    // Lock order: the model's mutex, the host's, then this one; never call
    // the model or the host with this one held.
    std::mutex mutex_;
    bool visible_ = false;
    int address_ = 1;
    std::vector<int> attachedAddresses_;
    // Clients are told apart by the plug they connected to: a handle from
    // before an unplug stays dead after the replug.
    unsigned plugCount_ = 0;
    DeviceModel::ClientId nextClient_ = 1;
    std::map<UMockdevIoctlClient*, Client> clients_;
};

#endif
