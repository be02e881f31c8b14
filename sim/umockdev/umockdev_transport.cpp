#include "umockdev_transport.h"

#include "child_process.h"
#include "proc.h"
#include "run_folder.h"
#include "umockdev_client.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

std::string format(const char* fmt, int value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// A block of a client's memory as umockdev copies it: written back when the
// request is answered, while a reference is held.
class UmockdevMemory : public UsbfsMemory {
public:
    explicit UmockdevMemory(UMockdevIoctlData* data) : data_(data) {}  // takes the reference
    ~UmockdevMemory() override { g_object_unref(data_); }
    UmockdevMemory(const UmockdevMemory&) = delete;
    UmockdevMemory& operator=(const UmockdevMemory&) = delete;

    uint8_t* bytes() override { return data_->data; }
    size_t size() const override { return data_->data_len; }
    unsigned long address() const override { return data_->client_addr; }
    // umockdev reads the client's memory through its connection, and gives
    // null when the client died in the meantime (a reader killed in its ioctl).
    std::unique_ptr<UsbfsMemory> follow(size_t offset, size_t length) override {
        UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data_, offset, length, nullptr);
        return child == nullptr ? nullptr : std::make_unique<UmockdevMemory>(child);
    }
    void pointAt(size_t offset, UsbfsMemory& target) override {
        umockdev_ioctl_data_set_ptr(data_, offset, static_cast<UmockdevMemory&>(target).data_);
    }

private:
    UMockdevIoctlData* data_;
};

}  // namespace

bool UmockdevTransport::inMockEnvironment() {
    // umockdev_in_mock_environment() only answers true once a testbed
    // exists, and caches its first answer; the preload itself is what counts.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void UmockdevTransport::enterMockEnvironment(int argc, char** argv, std::string& why) {
    // Set for the process started again: one that still lacks the preload
    // then says so instead of starting itself without end.
    if (std::getenv("SIM_REEXECUTED") != nullptr) {
        why = "umockdev-wrapper did not preload umockdev";
        return;
    }
    setenv("SIM_REEXECUTED", "1", 1);
    std::string self = selfExecutable();
    if (self.empty()) {
        why = std::string("cannot find its own executable: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> args{"umockdev-wrapper", self};
    args.insert(args.end(), argv + 1, argv + argc);
    InPlaceOptions options;
    options.searchPath = true;
    execInPlace(args, options);
    why = std::string("cannot run umockdev-wrapper (is the umockdev package installed?): ") + std::strerror(errno);
}

UmockdevTransport::UmockdevTransport(DeviceModel& model) : model_(model), host_(model) {
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    mark_ = std::make_unique<LiveRunMark>("usbsim", root);
    g_free(root);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UmockdevTransport::onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&UmockdevTransport::onClientConnected), this);
    host_.setLateAnswer([this](DeviceModel::ClientId id, int result) { onLateAnswer(id, result); });
}

UmockdevTransport::~UmockdevTransport() {
    for (int address : attachedAddresses_) {
        umockdev_testbed_detach_ioctl(testbed_, devnode(address).c_str(), nullptr);
    }
    g_signal_handlers_disconnect_by_data(handler_, this);
    host_.setLateAnswer(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : clients_) {
            // A client that died since its last request still has its
            // connection open here, and must not be freed so.
            if (umockdevClientHasGone(entry.first, handler_)) {
                closeGoneUmockdevClient(entry.first, handler_);
            }
            g_object_unref(entry.second.client);
        }
        clients_.clear();
    }
    g_object_unref(handler_);
    g_object_unref(testbed_);
}

std::string UmockdevTransport::syspath(int address) const {
    return format("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", address);
}

std::string UmockdevTransport::devnode(int address) const {
    return format("/dev/bus/usb/001/%03d", address);
}

bool UmockdevTransport::plug(bool kernelDriver, int address, std::string& why) {
    host_.plug(kernelDriver);
    {
        // A client may connect the moment the device is added below; it
        // must find itself on this plug, or it stays dead for ever.
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = address;
        ++plugCount_;
        visible_ = true;
    }
    // The handler must be in place before libusb can see the device.
    if (std::find(attachedAddresses_.begin(), attachedAddresses_.end(), address) == attachedAddresses_.end()) {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, devnode(address).c_str(), handler_, &error)) {
            why = std::string("umockdev cannot attach the ioctl handler: ") + error->message;
            g_error_free(error);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                visible_ = false;
            }
            host_.unplug();
            return false;
        }
        attachedAddresses_.push_back(address);
    }
    std::string record = "P: " + syspath(address).substr(4) + "\n" + format("N: bus/usb/001/%03d\n", address) +
                         "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n" +
                         format("E: DEVNUM=%03d\n", address) + "E: DEVNAME=" + devnode(address) + "\n" +
                         "A: busnum=1\\n\n" + format("A: devnum=%d\\n\n", address) +
                         "A: speed=12\\n\nA: bConfigurationValue=1\\n\n" +
                         "H: descriptors=" + sysfsDescriptorsHex(model_.descriptors()) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        why = std::string("umockdev cannot add the device: ") + error->message;
        g_error_free(error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            visible_ = false;
        }
        host_.unplug();
        return false;
    }
    return true;
}

void UmockdevTransport::unplug() {
    int address;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        visible_ = false;
        address = address_;
    }
    // Without the uevent libusb keeps the device in its cached list and a
    // re-open would find a device that is not there.
    umockdev_testbed_uevent(testbed_, syspath(address).c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath(address).c_str());
    host_.unplug();
}

void UmockdevTransport::refuseNextClaim() {
    host_.refuseNextClaim();
}

// Called by the host, with its lock held.
void UmockdevTransport::onLateAnswer(DeviceModel::ClientId id, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : clients_) {
        if (entry.second.id == id) {
            umockdev_ioctl_client_complete(entry.first, result == 0 ? 0 : -1, -result);
            return;
        }
    }
}

// umockdev never says when a client has gone: look. A kernel frees what a
// process held the moment its file closes, and a report must not be handed
// to a reader that is not there any more.
void UmockdevTransport::dropVanishedClients() {
    std::vector<DeviceModel::ClientId> gone;
    std::vector<UMockdevIoctlClient*> goneClients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (!umockdevClientHasGone(it->first, handler_)) {
                ++it;
                continue;
            }
            gone.push_back(it->second.id);
            goneClients.push_back(it->first);
            it = clients_.erase(it);
        }
    }
    for (DeviceModel::ClientId id : gone) {
        host_.clientGone(id);
    }
    for (UMockdevIoctlClient* client : goneClients) {
        closeGoneUmockdevClient(client, handler_);
        g_object_unref(client);
    }
}

void UmockdevTransport::onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* transport = static_cast<UmockdevTransport*>(self);
    transport->dropVanishedClients();
    std::lock_guard<std::mutex> lock(transport->mutex_);
    Client entry{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), transport->nextClient_++,
                 transport->visible_ ? transport->plugCount_ : 0};
    transport->clients_.emplace(client, entry);
}

int UmockdevTransport::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<UmockdevTransport*>(self)->handleIoctl(client) ? TRUE : FALSE;
}

bool UmockdevTransport::handleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Not before every reap: readers reap in a busy loop, and a client's
    // first request after it connected comes through here anyway.
    if (request != USBDEVFS_REAPURBNDELAY) {
        dropVanishedClients();
    }
    DeviceModel::ClientId id = 0;
    bool live = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = clients_.find(client);
        if (known != clients_.end()) {
            id = known->second.id;
            live = visible_ && known->second.plug == plugCount_;
        }
    }
    UmockdevMemory arg(static_cast<UMockdevIoctlData*>(g_object_ref(umockdev_ioctl_client_get_arg(client))));
    UsbfsHost::Reply reply = host_.answer(id, live, request, arg);
    // umockdev copies what the request wrote back to the client now, from
    // the blocks still referenced: they are dropped after it.
    if (!reply.later && !reply.clientGone) {
        umockdev_ioctl_client_complete(client, reply.result == 0 ? 0 : -1, -reply.result);
    }
    reply.written.clear();
    if (reply.clientGone) {
        // What it held is freed now, as a kernel frees it when the process dies.
        dropVanishedClients();
    }
    return true;
}
