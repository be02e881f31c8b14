#include "virtual_device.h"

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

// Device, configuration, interface (HID), HID, endpoint 0x81 and endpoint
// 0x01 descriptors: one configuration, one interface with two interrupt
// endpoints of 64 bytes.
const char kDescriptors[] =
    "12010002000000403328020000010000000109022900010100803209040000020300000009211101000122190007058103400001070501034000"
    "01";

// The HID report descriptor: one vendor-defined input report and one output
// report of 64 bytes each, without report ids.
const uint8_t kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75,
                                     0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xc0};

std::string format(const char* fmt, int value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

bool debugEnabled() {
    static const bool enabled = std::getenv("USBEMU_DEBUG") != nullptr;
    return enabled;
}

}  // namespace

bool VirtualDevice::inMockEnvironment() {
    // umockdev_in_mock_environment() only answers true once a testbed
    // exists, and caches its first answer; the preload itself is what counts.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void VirtualDevice::enterMockEnvironment(int argc, char** argv) {
    if (inMockEnvironment()) {
        return;
    }
    const char* program = argc > 0 ? argv[0] : "usbemu";
    if (const char* slash = std::strrchr(program, '/')) {
        program = slash + 1;
    }
    if (std::getenv("USBEMU_REEXECUTED") != nullptr) {
        std::fprintf(stderr, "%s: umockdev-wrapper did not preload umockdev\n", program);
        std::exit(127);
    }
    setenv("USBEMU_REEXECUTED", "1", 1);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "%s: cannot find its own executable: %s\n", program, std::strerror(errno));
        std::exit(127);
    }
    self[length] = '\0';
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "%s: cannot run umockdev-wrapper (is the umockdev package installed?): %s\n", program,
                 std::strerror(errno));
    std::exit(127);
}

VirtualDevice::VirtualDevice() {
    if (!inMockEnvironment()) {
        std::fprintf(stderr, "VirtualDevice needs the process to run under umockdev-wrapper\n");
        std::abort();
    }
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&VirtualDevice::onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&VirtualDevice::onClientConnected), this);
}

VirtualDevice::~VirtualDevice() {
    releaseHeldClaim();
    if (isPlugged()) {
        unplug();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Urb& urb : urbs_) {
            g_clear_object(&urb.buffer);
            g_object_unref(urb.urb);
        }
        urbs_.clear();
    }
    for (int address : attachedAddresses_) {
        address_ = address;
        umockdev_testbed_detach_ioctl(testbed_, devnode().c_str(), nullptr);
    }
    g_object_unref(handler_);
    g_object_unref(testbed_);
}

std::string VirtualDevice::syspath() const {
    return format("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", address_);
}

std::string VirtualDevice::devnode() const {
    return format("/dev/bus/usb/001/%03d", address_);
}

void VirtualDevice::plug(bool kernelDriver, int address) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plugged_) {
            return;
        }
        address_ = address;
        kernelDriver_ = kernelDriver;
        claimed_ = false;
        ++generation_;
    }
    // The handler must be in place before libusb can see the device.
    if (std::find(attachedAddresses_.begin(), attachedAddresses_.end(), address) == attachedAddresses_.end()) {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, devnode().c_str(), handler_, &error)) {
            std::fprintf(stderr, "cannot attach the ioctl handler: %s\n", error->message);
            std::abort();
        }
        attachedAddresses_.push_back(address);
    }
    std::string record = "P: " + syspath().substr(4) + "\n" + format("N: bus/usb/001/%03d\n", address) +
                         "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n" + format("E: DEVNUM=%03d\n", address) +
                         "E: DEVNAME=" + devnode() + "\n" + "A: busnum=1\\n\n" + format("A: devnum=%d\\n\n", address) +
                         "A: speed=12\\n\nA: bConfigurationValue=1\\n\n" + "H: descriptors=" + kDescriptors + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::fprintf(stderr, "cannot add the device: %s\n", error->message);
        std::abort();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = true;
    changed_.notify_all();
}

void VirtualDevice::unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_) {
            return;
        }
        plugged_ = false;
        claimed_ = false;
    }
    // Without the uevent libusb keeps the device in its cached list and a
    // re-open would find a device that is not there.
    umockdev_testbed_uevent(testbed_, syspath().c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath().c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    for (Urb& urb : urbs_) {
        if (!urb.done) {
            complete(urb, -ENODEV, 0);
        }
    }
    changed_.notify_all();
}

bool VirtualDevice::isPlugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

void VirtualDevice::sendReport(Bytes report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    deliverLocked();
}

void VirtualDevice::serveReports(unsigned count, std::function<Bytes(unsigned)> generator) {
    std::lock_guard<std::mutex> lock(mutex_);
    serveCount_ = count;
    served_ = 0;
    generator_ = std::move(generator);
    deliverLocked();
}

void VirtualDevice::dropReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    serveCount_ = 0;
    served_ = 0;
}

void VirtualDevice::failNextTransfer(int urbStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(urbStatus);
    deliverLocked();
}

void VirtualDevice::refuseNextClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseClaim_ = true;
}

void VirtualDevice::failNextDetach() {
    std::lock_guard<std::mutex> lock(mutex_);
    failDetach_ = true;
}

void VirtualDevice::holdNextClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdClaim_ = true;
}

void VirtualDevice::releaseHeldClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heldClaim_ == nullptr) {
        return;
    }
    auto known = clientGeneration_.find(heldClaim_);
    if (plugged_ && known != clientGeneration_.end() && known->second == generation_) {
        claimed_ = true;
        ++counters_.claims;
        umockdev_ioctl_client_complete(heldClaim_, 0, 0);
    } else {
        umockdev_ioctl_client_complete(heldClaim_, -1, ENODEV);
    }
    g_object_unref(heldClaim_);
    heldClaim_ = nullptr;
    changed_.notify_all();
}

bool VirtualDevice::waitForHeldClaim(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return heldClaim_ != nullptr; });
}

void VirtualDevice::setWriteObserver(std::function<void(const Bytes&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeObserver_ = std::move(observer);
}

std::vector<VirtualDevice::Bytes> VirtualDevice::writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

VirtualDevice::Counters VirtualDevice::counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

bool VirtualDevice::interfaceClaimed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_;
}

bool VirtualDevice::waitFor(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(counters_); });
}

bool VirtualDevice::waitForIdleReader(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return reports_.empty() && faults_.empty() &&
               std::any_of(urbs_.begin(), urbs_.end(), [](const Urb& urb) { return urb.in && !urb.done; });
    });
}

void VirtualDevice::complete(Urb& urb, int status, int actualLength) {
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    raw->status = status;
    raw->actual_length = actualLength;
    urb.done = true;
}

// Hands queued reports and faults to the oldest IN transfers still waiting.
void VirtualDevice::deliverLocked() {
    for (Urb& urb : urbs_) {
        if (!urb.in || urb.done) {
            continue;
        }
        if (reports_.empty() && served_ < serveCount_) {
            reports_.push_back(generator_(served_++));
        }
        if (!faults_.empty()) {
            complete(urb, faults_.front(), 0);
            faults_.pop_front();
        } else if (!reports_.empty()) {
            const Bytes& report = reports_.front();
            int length = std::min<int>(report.size(), urb.buffer != nullptr ? urb.buffer->data_len : 0);
            if (length > 0) {
                std::memcpy(urb.buffer->data, report.data(), length);
            }
            complete(urb, 0, length);
            reports_.pop_front();
            ++counters_.reportsDelivered;
        } else {
            break;
        }
    }
    changed_.notify_all();
}

// Generic HID readers ask for the report descriptor and set the idle rate;
// every other control request stalls, as on a device without strings.
void VirtualDevice::answerControl(Urb& urb) {
    if (urb.buffer == nullptr || urb.buffer->data_len < 8) {
        complete(urb, -EPIPE, 0);
        return;
    }
    const uint8_t* setup = urb.buffer->data;
    const unsigned value = setup[2] | setup[3] << 8;
    const size_t wanted = setup[6] | setup[7] << 8;
    if (setup[0] == 0x81 && setup[1] == 0x06 && value == 0x2200) {
        size_t length = std::min({wanted, sizeof kReportDescriptor, static_cast<size_t>(urb.buffer->data_len - 8)});
        std::memcpy(urb.buffer->data + 8, kReportDescriptor, length);
        complete(urb, 0, static_cast<int>(length));
    } else if (setup[0] == 0x21 && setup[1] == 0x0a) {
        complete(urb, 0, 0);
    } else {
        complete(urb, -EPIPE, 0);
    }
}

void VirtualDevice::dropClientLocked(UMockdevIoctlClient* client) {
    for (auto it = urbs_.begin(); it != urbs_.end();) {
        if (it->client == client) {
            g_clear_object(&it->buffer);
            g_object_unref(it->urb);
            it = urbs_.erase(it);
        } else {
            ++it;
        }
    }
}

void VirtualDevice::onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* device = static_cast<VirtualDevice*>(self);
    std::lock_guard<std::mutex> lock(device->mutex_);
    device->dropClientLocked(client);  // transfers of a closed client that had this address
    device->clientGeneration_[client] = device->plugged_ ? device->generation_ : 0;
}

int VirtualDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<VirtualDevice*>(self)->handleIoctl(client) ? TRUE : FALSE;
}

bool VirtualDevice::handleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::function<void(const Bytes&)> observer;
    Bytes written;

    // resolve() hands over a reference; they are dropped after the ioctl is
    // completed, which is when umockdev copies the data back to the client.
    std::vector<UMockdevIoctlData*> resolved;
    auto resolve = [&](UMockdevIoctlData* data, size_t offset, size_t length) {
        UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, nullptr);
        resolved.push_back(child);
        return child;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    ++counters_.ioctls;
    auto known = clientGeneration_.find(client);
    const bool live = plugged_ && known != clientGeneration_.end() && known->second == generation_;
    long result = 0;
    int error = 0;
    bool answerLater = false;

    switch (request) {
    case USBDEVFS_REAPURBNDELAY: {
        auto ready = std::find_if(urbs_.begin(), urbs_.end(),
                                  [&](const Urb& urb) { return urb.client == client && urb.done; });
        if (ready == urbs_.end()) {
            result = -1;
            error = EAGAIN;
            break;
        }
        UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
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
        auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) {
            return urb.client == client && urb.clientAddress == address && !urb.done;
        });
        if (found == urbs_.end()) {
            result = -1;
            error = EINVAL;
        } else {
            complete(*found, -ENOENT, 0);
        }
        break;
    }
    default:
        if (!live) {
            result = -1;
            error = ENODEV;
            break;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolve(arg, 0, sizeof(uint32_t));
            *reinterpret_cast<uint32_t*>(caps->data) =
                USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            break;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_getdriver));
            auto* query = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            if (query->interface == 0 && kernelDriver_) {
                std::snprintf(query->driver, sizeof query->driver, "usbhid");
            } else {
                result = -1;
                error = ENODATA;
            }
            break;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            auto* command = reinterpret_cast<usbdevfs_ioctl*>(data->data);
            if (command->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT) || command->ifno != 0) {
                result = -1;
                error = ENOTTY;
            } else if (!kernelDriver_) {
                result = -1;
                error = ENODATA;
            } else if (failDetach_) {
                failDetach_ = false;
                result = -1;
                error = EPERM;
            } else {
                kernelDriver_ = false;
            }
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* data = resolve(arg, 0, sizeof(unsigned int));
            unsigned int interface = *reinterpret_cast<unsigned int*>(data->data);
            if (interface != 0) {
                result = -1;
                error = ENOENT;
            } else if (request == USBDEVFS_RELEASEINTERFACE) {
                if (claimed_) {
                    claimed_ = false;
                    ++counters_.releases;
                } else {
                    result = -1;
                    error = EINVAL;
                }
            } else if (holdClaim_) {
                holdClaim_ = false;
                heldClaim_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
                answerLater = true;  // by releaseHeldClaim()
            } else if (refuseClaim_ || kernelDriver_) {
                // A bound kernel driver keeps the interface busy, as the kernel does.
                refuseClaim_ = false;
                result = -1;
                error = EBUSY;
            } else {
                claimed_ = true;
                ++counters_.claims;
            }
            break;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
            auto* raw = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            if (!claimed_) {
                result = -1;
                error = ENOENT;
                break;
            }
            resolved.pop_back();  // the transfer keeps it until it is reaped
            // umockdev cannot resolve an empty block: a zero-length transfer has no buffer.
            UMockdevIoctlData* buffer =
                raw->buffer_length > 0
                    ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), raw->buffer_length, nullptr)
                    : nullptr;
            Urb urb{client, urbData->client_addr, urbData, buffer,
                    raw->type != USBDEVFS_URB_TYPE_CONTROL && (raw->endpoint & 0x80) != 0, false};
            if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
                answerControl(urb);
            } else if (urb.in) {
                ++counters_.inSubmitted;
            } else {
                if (buffer != nullptr) {
                    written.assign(buffer->data, buffer->data + buffer->data_len);
                }
                writes_.push_back(written);
                observer = writeObserver_;
                complete(urb, 0, static_cast<int>(written.size()));
            }
            urbs_.push_back(urb);
            deliverLocked();
            break;
        }
        default:
            if (debugEnabled()) {
                std::fprintf(stderr, "usbemu: unhandled ioctl 0x%lx\n", request);
            }
            result = -1;
            error = ENOTTY;
        }
    }
    if (!answerLater) {
        umockdev_ioctl_client_complete(client, result, error);
    }
    changed_.notify_all();
    lock.unlock();
    for (UMockdevIoctlData* data : resolved) {
        g_object_unref(data);
    }
    if (observer) {
        observer(written);
    }
    return true;
}
