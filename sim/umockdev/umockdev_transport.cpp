#include "umockdev_transport.h"

#include "child_process.h"
#include "proc.h"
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

bool debugEnabled() {
    static const bool enabled = std::getenv("SIM_DEBUG") != nullptr;
    return enabled;
}

// The interface a control transfer belongs to, as the kernel's usbfs finds it
// before it lets the transfer through; -1 for requests to the device itself.
int interfaceOf(const DeviceModel::Setup& setup) {
    switch (setup.requestType & 0x1f) {
    case 0x01:
        return setup.index & 0xff;
    case 0x02:
        return 0;
    default:
        return -1;
    }
}

constexpr int kControlType = 0;
constexpr int kIsochronousType = 1;
constexpr int kBulkType = 2;
constexpr int kInterruptType = 3;

// What usbfs checks of a URB before it claims the endpoint's interface, in its
// order: the length and the buffer, then that the endpoint exists (only a
// control transfer reaches endpoint 0; the others look for the endpoint among
// the interfaces'). Returns the endpoint's transfer type, or the kernel's
// negative errno.
int urbEndpointType(const usbdevfs_urb& urb, const Descriptors& descriptors) {
    if (urb.buffer_length < 0 || (urb.buffer_length > 0 && urb.buffer == nullptr)) {
        return -EINVAL;
    }
    const bool endpointZero = (urb.endpoint & 0x7f) == 0;
    const int type =
        endpointZero && urb.type != USBDEVFS_URB_TYPE_CONTROL ? -1 : endpointTransferType(descriptors, urb.endpoint);
    return type < 0 ? -ENOENT : type;
}

// What usbfs then makes of the URB's type on that endpoint: 0, or -EINVAL for
// a type the endpoint cannot carry. A bulk URB on an interrupt endpoint is
// taken as an interrupt URB, as the kernel allows. A control transfer's setup
// is checked later.
int urbTypeRefusal(const usbdevfs_urb& urb, int type) {
    switch (urb.type) {
    case USBDEVFS_URB_TYPE_CONTROL:
        return type == kControlType && urb.buffer_length >= 8 ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_BULK:
        return type == kBulkType || type == kInterruptType ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        return type == kInterruptType ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_ISO:
        return type == kIsochronousType ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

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

UmockdevTransport::UmockdevTransport(DeviceModel& model) : model_(model) {
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UmockdevTransport::onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&UmockdevTransport::onClientConnected), this);
    model_.setAnswerHandler([this](DeviceModel::ClientId, DeviceModel::RequestId request,
                                   const DeviceModel::Answer& answer) { onAnswer(request, answer); });
}

UmockdevTransport::~UmockdevTransport() {
    for (int address : attachedAddresses_) {
        umockdev_testbed_detach_ioctl(testbed_, devnode(address).c_str(), nullptr);
    }
    g_signal_handlers_disconnect_by_data(handler_, this);
    model_.setAnswerHandler(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Urb& urb : urbs_) {
            g_clear_object(&urb.buffer);
            g_object_unref(urb.urb);
        }
        urbs_.clear();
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

void UmockdevTransport::setOnVisible(std::function<void()> onVisible) {
    onVisible_ = std::move(onVisible);
}

std::string UmockdevTransport::syspath(int address) const {
    return format("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", address);
}

std::string UmockdevTransport::devnode(int address) const {
    return format("/dev/bus/usb/001/%03d", address);
}

bool UmockdevTransport::plug(bool, int address, std::string& why) {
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
            std::lock_guard<std::mutex> lock(mutex_);
            visible_ = false;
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
        std::lock_guard<std::mutex> lock(mutex_);
        visible_ = false;
        return false;
    }
    if (onVisible_) {
        onVisible_();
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
}

void UmockdevTransport::completeLocked(Urb& urb, const DeviceModel::Answer& answer) {
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    int length = 0;
    if (urb.buffer != nullptr && !answer.data.empty()) {
        const size_t offset = urb.control ? 8 : 0;  // a control transfer's data follow its setup
        length = static_cast<int>(std::min(answer.data.size(), urb.buffer->data_len - offset));
        std::memcpy(urb.buffer->data + offset, answer.data.data(), length);
    } else {
        length = answer.length;
    }
    raw->status = answer.status;
    raw->actual_length = length;
    urb.done = true;
}

// Called by the model, with its lock held.
void UmockdevTransport::onAnswer(DeviceModel::RequestId request, const DeviceModel::Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto claim = pendingClaims_.find(request);
    if (claim != pendingClaims_.end()) {
        umockdev_ioctl_client_complete(claim->second, answer.status == 0 ? 0 : -1, -answer.status);
        pendingClaims_.erase(claim);
        return;
    }
    auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) { return urb.request == request; });
    if (found != urbs_.end() && !found->done) {
        completeLocked(*found, answer);
    }
}

// umockdev never says when a client has gone: look. A kernel frees what a
// process held the moment its file closes, and a report must not be handed
// to a reader that is not there any more.
void UmockdevTransport::dropVanishedClients() {
    std::vector<DeviceModel::ClientId> gone;
    std::vector<UMockdevIoctlClient*> goneClients;
    std::vector<gpointer> unused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (!umockdevClientHasGone(it->first, handler_)) {
                ++it;
                continue;
            }
            gone.push_back(it->second.id);
            for (auto urb = urbs_.begin(); urb != urbs_.end();) {
                if (urb->client == it->first) {
                    if (urb->buffer != nullptr) {
                        unused.push_back(urb->buffer);
                    }
                    unused.push_back(urb->urb);
                    urb = urbs_.erase(urb);
                } else {
                    ++urb;
                }
            }
            for (auto claim = pendingClaims_.begin(); claim != pendingClaims_.end();) {
                claim = claim->second == it->first ? pendingClaims_.erase(claim) : std::next(claim);
            }
            goneClients.push_back(it->first);
            it = clients_.erase(it);
        }
    }
    for (DeviceModel::ClientId id : gone) {
        model_.clientGone(id);
    }
    for (gpointer object : unused) {
        g_object_unref(object);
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
    model_.countRequest();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Not before every reap: readers reap in a busy loop, and a client's
    // first request after it connected comes through here anyway.
    if (request != USBDEVFS_REAPURBNDELAY) {
        dropVanishedClients();
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

    // resolve() hands over a reference; they are dropped after the ioctl is
    // completed, which is when umockdev copies the data back to the client.
    // It reads the client's memory through its connection, and gives null
    // when the client died in the meantime (a reader killed in its ioctl):
    // there is then nobody to answer.
    std::vector<UMockdevIoctlData*> resolved;
    bool clientGone = false;
    auto resolve = [&](UMockdevIoctlData* data, size_t offset, size_t length) {
        UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, nullptr);
        if (child == nullptr) {
            clientGone = true;
        } else {
            resolved.push_back(child);
        }
        return child;
    };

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
    // Each result is 0 or a negative errno.
    int result = 0;
    bool answerLater = false;

    switch (request) {
    case USBDEVFS_REAPURBNDELAY: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto ready = std::find_if(urbs_.begin(), urbs_.end(),
                                  [&](const Urb& urb) { return urb.client == client && urb.done; });
        if (ready == urbs_.end()) {
            result = -EAGAIN;
            break;
        }
        UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
        if (slot == nullptr) {
            break;  // the transfer stays for dropVanishedClients() to free
        }
        umockdev_ioctl_data_set_ptr(slot, 0, ready->urb);
        resolved.push_back(ready->urb);
        if (ready->buffer != nullptr) {
            resolved.push_back(ready->buffer);
        }
        urbs_.erase(ready);
        break;
    }
    case USBDEVFS_DISCARDURB: {
        unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
        std::optional<DeviceModel::RequestId> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) {
                return urb.client == client && urb.clientAddress == address && !urb.done;
            });
            if (found != urbs_.end()) {
                pending = found->request;
            }
        }
        // Answered in the meantime: the kernel says EINVAL, and the reap brings the answer.
        if (!pending || !model_.cancel(id, *pending)) {
            result = -EINVAL;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) { return urb.request == *pending; });
        if (found != urbs_.end()) {
            completeLocked(*found, {-ENOENT, 0, {}});
        }
        break;
    }
    default:
        if (!live) {
            result = -ENODEV;
            break;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolve(arg, 0, sizeof(uint32_t));
            if (caps == nullptr) {
                break;
            }
            *reinterpret_cast<uint32_t*>(caps->data) =
                USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            break;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_getdriver));
            if (data == nullptr) {
                break;
            }
            auto* query = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            std::string name;
            result = model_.kernelDriver(query->interface, name);
            if (result == 0) {
                std::snprintf(query->driver, sizeof query->driver, "%s", name.c_str());
            }
            break;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            if (data == nullptr) {
                break;
            }
            auto* command = reinterpret_cast<usbdevfs_ioctl*>(data->data);
            if (command->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT) || command->ifno < 0) {
                result = -ENOTTY;
            } else {
                result = model_.detachKernelDriver(static_cast<unsigned>(command->ifno));
            }
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(unsigned int));
            if (data == nullptr) {
                break;
            }
            unsigned int interface = *reinterpret_cast<unsigned int*>(data->data);
            if (request == USBDEVFS_RELEASEINTERFACE) {
                result = model_.releaseInterface(id, interface);
                break;
            }
            DeviceModel::RequestId claim;
            {
                // Recorded before the model can answer it from another thread.
                std::lock_guard<std::mutex> lock(mutex_);
                claim = nextRequest_++;
                pendingClaims_.emplace(claim, client);
            }
            result = model_.claimInterface(id, interface, claim);
            answerLater = result == DeviceModel::kAnswerLater;
            if (!answerLater) {
                std::lock_guard<std::mutex> lock(mutex_);
                pendingClaims_.erase(claim);
            }
            break;
        }
        case USBDEVFS_CLEAR_HALT: {
            // As usbfs: an endpoint of an interface, claimed for the client
            // if it is free, then CLEAR_FEATURE(ENDPOINT_HALT) to the device.
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(unsigned int));
            if (data == nullptr) {
                break;
            }
            const unsigned int endpoint = *reinterpret_cast<unsigned int*>(data->data);
            if ((endpoint & ~0x8fu) != 0) {
                result = -EINVAL;
            } else if ((endpoint & 0x7f) == 0 || endpointTransferType(model_.descriptors(), static_cast<uint8_t>(endpoint)) < 0) {
                result = -ENOENT;
            } else if ((result = model_.useInterface(id, 0)) == 0) {
                DeviceModel::Setup clearHalt;
                clearHalt.requestType = 0x02;
                clearHalt.request = 0x01;
                clearHalt.index = static_cast<uint16_t>(endpoint);
                result = model_.submitControl(id, clearHalt, {}).status;
            }
            break;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
            if (urbData == nullptr) {
                break;
            }
            auto* raw = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            const int type = urbEndpointType(*raw, model_.descriptors());
            if (type < 0) {
                result = type;
                break;
            }
            // A data endpoint's interface is claimed for the client, if it is
            // free, before its type is looked at, as usbfs does.
            if ((raw->endpoint & 0x7f) != 0 && (result = model_.useInterface(id, 0)) != 0) {
                break;
            }
            if ((result = urbTypeRefusal(*raw, type)) != 0) {
                break;
            }
            const bool control = type == kControlType;
            // umockdev cannot resolve an empty block: a zero-length transfer has no buffer.
            UMockdevIoctlData* buffer =
                raw->buffer_length > 0
                    ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), raw->buffer_length, nullptr)
                    : nullptr;
            if (raw->buffer_length > 0 && buffer == nullptr) {
                clientGone = true;
                break;
            }
            DeviceModel::Setup setup;
            if (control) {
                setup = DeviceModel::Setup::parse(buffer->data);
                // usbfs refuses a buffer too short for the data the setup announces.
                if (raw->buffer_length < 8 + setup.length) {
                    g_clear_object(&buffer);
                    result = -EINVAL;
                    break;
                }
            }
            const int interface = control ? interfaceOf(setup) : -1;  // a data endpoint's was taken above
            if (interface >= 0) {
                result = model_.useInterface(id, static_cast<unsigned>(interface));
            }
            if (result != 0) {
                g_clear_object(&buffer);
                break;
            }
            resolved.pop_back();  // the transfer keeps it until it is reaped
            DeviceModel::RequestId transfer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                transfer = nextRequest_++;
                urbs_.push_back({transfer, client, urbData->client_addr, urbData, buffer, control, false});
            }
            std::optional<DeviceModel::Answer> answer;
            if (control) {
                DeviceModel::Bytes data;
                if ((setup.requestType & 0x80) == 0) {
                    data.assign(buffer->data + 8, buffer->data + buffer->data_len);
                }
                answer = model_.submitControl(id, setup, data);
            } else if ((raw->endpoint & 0x80) != 0) {
                answer = model_.submitIn(id, transfer, raw->endpoint, buffer != nullptr ? buffer->data_len : 0);
            } else {
                DeviceModel::Bytes data;
                if (buffer != nullptr) {
                    data.assign(buffer->data, buffer->data + buffer->data_len);
                }
                answer = model_.submitOut(id, transfer, raw->endpoint, data);
            }
            if (answer) {
                std::lock_guard<std::mutex> lock(mutex_);
                auto found =
                    std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) { return urb.request == transfer; });
                completeLocked(*found, *answer);
            }
            break;
        }
        default:
            if (debugEnabled()) {
                std::fprintf(stderr, "sim: unhandled ioctl 0x%lx\n", request);
            }
            result = -ENOTTY;
        }
    }
    if (!answerLater && !clientGone) {
        umockdev_ioctl_client_complete(client, result == 0 ? 0 : -1, -result);
    }
    for (UMockdevIoctlData* data : resolved) {
        g_object_unref(data);
    }
    if (clientGone) {
        // What it held is freed now, as a kernel frees it when the process dies.
        dropVanishedClients();
    }
    return true;
}
