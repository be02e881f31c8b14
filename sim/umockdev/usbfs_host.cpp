#include "usbfs_host.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool debugEnabled() {
    static const bool enabled = std::getenv("SIM_DEBUG") != nullptr;
    return enabled;
}

// The interface a control transfer belongs to, as the kernel's usbfs finds it
// before it lets the transfer through; -1 for requests to the device itself.
int interfaceOf(const DeviceModel::Setup& setup) {
    switch (setup.requestType & USB_RECIP_MASK) {
    case USB_RECIP_INTERFACE:
        return setup.index & 0xff;
    case USB_RECIP_ENDPOINT:
        return 0;
    default:
        return -1;
    }
}

constexpr size_t kSetupBytes = sizeof(usb_ctrlrequest);

// What usbfs checks of a URB before it claims the endpoint's interface, in its
// order: the length and the buffer, then that the endpoint exists (only a
// control transfer reaches endpoint 0; the others look for the endpoint among
// the interfaces'). Returns the endpoint's transfer type, or the kernel's
// negative errno.
int urbEndpointType(const usbdevfs_urb& urb, const Descriptors& descriptors) {
    if (urb.buffer_length < 0 || (urb.buffer_length > 0 && urb.buffer == nullptr)) {
        return -EINVAL;
    }
    const bool endpointZero = (urb.endpoint & ~USB_ENDPOINT_DIR_MASK) == 0;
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
        return type == USB_ENDPOINT_XFER_CONTROL && urb.buffer_length >= static_cast<int>(kSetupBytes) ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_BULK:
        return type == USB_ENDPOINT_XFER_BULK || type == USB_ENDPOINT_XFER_INT ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        return type == USB_ENDPOINT_XFER_INT ? 0 : -EINVAL;
    case USBDEVFS_URB_TYPE_ISO:
        return type == USB_ENDPOINT_XFER_ISOC ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

}  // namespace

// An ioctl's third argument: for a request whose number carries a size, a
// pointer to that many bytes of the client's, read from the client once,
// when a request first needs them (a reap with nothing done needs nothing);
// for the others (a discard) the value itself.
class UsbfsHost::Argument {
public:
    Argument(UsbfsMemory& arg, unsigned long request) : arg_(arg), size_(_IOC_SIZE(request)) {}

    // The block, or null when there is none or the client has gone.
    template <typename T>
    T* as() {
        if (!read_ && size_ >= sizeof(T)) {
            read_ = true;
            block_ = arg_.follow(0, size_);
            gone_ = block_ == nullptr;
        }
        return block_ != nullptr && block_->size() >= sizeof(T) ? reinterpret_cast<T*>(block_->bytes()) : nullptr;
    }
    // The block, to be kept beyond the answer.
    std::unique_ptr<UsbfsMemory> take() { return std::move(block_); }
    unsigned long value() const {
        unsigned long value = 0;
        std::memcpy(&value, arg_.bytes(), std::min(sizeof value, arg_.size()));
        return value;
    }
    bool gone() const { return gone_; }

private:
    UsbfsMemory& arg_;
    const size_t size_;
    bool read_ = false;
    bool gone_ = false;
    std::unique_ptr<UsbfsMemory> block_;
};

struct UsbfsHost::Call {
    ClientId client;
    Argument& argument;
    Reply& reply;
};

const UsbfsHost::Request UsbfsHost::kRequests[] = {
    // A URB of an earlier plug can still be reaped or discarded: the kernel
    // ends it with ENODEV, and the program must be able to take it back.
    {USBDEVFS_REAPURBNDELAY, &UsbfsHost::reap, true},
    {USBDEVFS_DISCARDURB, &UsbfsHost::discard, true},
    {USBDEVFS_GET_CAPABILITIES, &UsbfsHost::capabilities, false},
    {USBDEVFS_GETDRIVER, &UsbfsHost::driver, false},
    {USBDEVFS_IOCTL, &UsbfsHost::disconnect, false},
    {USBDEVFS_CLAIMINTERFACE, &UsbfsHost::claim, false},
    {USBDEVFS_RELEASEINTERFACE, &UsbfsHost::release, false},
    {USBDEVFS_CLEAR_HALT, &UsbfsHost::clearHalt, false},
    {USBDEVFS_SUBMITURB, &UsbfsHost::submit, false},
};

UsbfsHost::UsbfsHost(DeviceModel& model) : model_(model) {
    model_.setAnswerHandler([this](DeviceModel::ClientId, DeviceModel::RequestId request,
                                   const DeviceModel::Answer& answer) { onAnswer(request, answer); });
}

UsbfsHost::~UsbfsHost() {
    model_.setAnswerHandler(nullptr);
}

void UsbfsHost::setLateAnswer(LateAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    lateAnswer_ = std::move(answer);
}

UsbfsHost::Reply UsbfsHost::answer(ClientId client, bool onThisPlug, unsigned long request, UsbfsMemory& arg) {
    model_.countRequest();
    Reply reply;
    Argument argument(arg, request);
    Call call{client, argument, reply};
    const Request* known = std::find_if(std::begin(kRequests), std::end(kRequests),
                                        [&](const Request& each) { return each.number == request; });
    if (known == std::end(kRequests)) {
        known = nullptr;
    }
    if (!onThisPlug && (known == nullptr || !known->onAnyPlug)) {
        reply.result = -ENODEV;
    } else if (known == nullptr) {
        if (debugEnabled()) {
            std::fprintf(stderr, "sim: unhandled ioctl 0x%lx\n", request);
        }
        reply.result = -ENOTTY;
    } else {
        reply.result = (this->*known->handler)(call);
    }
    reply.clientGone = reply.clientGone || argument.gone();
    if (std::unique_ptr<UsbfsMemory> block = argument.take()) {
        reply.written.push_back(std::move(block));
    }
    return reply;
}

int UsbfsHost::reap(Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ready = std::find_if(urbs_.begin(), urbs_.end(),
                              [&](const Urb& urb) { return urb.client == call.client && urb.done; });
    if (ready == urbs_.end()) {
        return -EAGAIN;
    }
    void** slot = call.argument.as<void*>();
    if (slot == nullptr) {
        return 0;  // the transfer stays for clientGone() to free
    }
    call.reply.written.push_back(call.argument.take());
    call.reply.written.back()->pointAt(0, *ready->urb);
    call.reply.written.push_back(std::move(ready->urb));
    if (ready->buffer != nullptr) {
        call.reply.written.push_back(std::move(ready->buffer));
    }
    urbs_.erase(ready);
    return 0;
}

// A transfer answered in the meantime cannot be discarded: the kernel says
// EINVAL, and the reap brings the answer.
int UsbfsHost::discard(Call& call) {
    const unsigned long address = call.argument.value();
    std::optional<DeviceModel::RequestId> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) {
            return urb.client == call.client && urb.clientAddress == address && !urb.done;
        });
        if (found != urbs_.end()) {
            pending = found->request;
        }
    }
    if (!pending || !model_.cancel(call.client, *pending)) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) { return urb.request == *pending; });
    if (found != urbs_.end()) {
        completeLocked(*found, {-ENOENT, 0, {}});
    }
    return 0;
}

int UsbfsHost::capabilities(Call& call) {
    if (uint32_t* capabilities = call.argument.as<uint32_t>()) {
        *capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    }
    return 0;
}

int UsbfsHost::driver(Call& call) {
    auto* query = call.argument.as<usbdevfs_getdriver>();
    if (query == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return -ENODEV;
    }
    if (query->interface != 0 || !kernelDriver_) {
        return -ENODATA;
    }
    std::snprintf(query->driver, sizeof query->driver, "%s", "usbhid");
    return 0;
}

// Of the requests USBDEVFS_IOCTL passes on, only the detach of the driver.
int UsbfsHost::disconnect(Call& call) {
    auto* command = call.argument.as<usbdevfs_ioctl>();
    if (command == nullptr) {
        return 0;
    }
    if (command->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT) || command->ifno < 0) {
        return -ENOTTY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return -ENODEV;
    }
    if (command->ifno != 0 || !kernelDriver_) {
        return -ENODATA;
    }
    if (failDetach_) {
        failDetach_ = false;
        return -EPERM;
    }
    kernelDriver_ = false;
    return 0;
}

// -EBUSY while another client or a kernel driver holds the interface; a
// claim the client holds already is granted again.
int UsbfsHost::claim(Call& call) {
    const unsigned* interface = call.argument.as<unsigned>();
    if (interface == nullptr) {
        return 0;
    }
    int result = 0;
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((result = interfaceErrorLocked(*interface)) != 0) {
            return result;
        }
        if (holdClaim_) {
            holdClaim_ = false;
            heldClaim_ = HeldClaim{call.client, plugCount_};
            call.reply.later = true;
            changed_.notify_all();
            return 0;
        }
        if (refuseClaim_) {
            refuseClaim_ = false;
            return -EBUSY;
        }
        result = takeInterfaceLocked(call.client, claimed);
    }
    if (claimed) {
        model_.countClaim();
    }
    return result;
}

int UsbfsHost::release(Call& call) {
    const unsigned* interface = call.argument.as<unsigned>();
    if (interface == nullptr) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (int error = interfaceErrorLocked(*interface)) {
            return error;
        }
        if (claimant_ != call.client) {
            return -EINVAL;
        }
        claimant_.reset();
        changed_.notify_all();
    }
    model_.countRelease();
    return 0;
}

// As usbfs: an endpoint of an interface, claimed for the client if it is
// free, then CLEAR_FEATURE(ENDPOINT_HALT) to the device.
int UsbfsHost::clearHalt(Call& call) {
    const unsigned* endpoint = call.argument.as<unsigned>();
    if (endpoint == nullptr) {
        return 0;
    }
    if ((*endpoint & ~unsigned{USB_ENDPOINT_DIR_MASK | USB_ENDPOINT_NUMBER_MASK}) != 0) {
        return -EINVAL;
    }
    if ((*endpoint & ~unsigned{USB_ENDPOINT_DIR_MASK}) == 0 ||
        endpointTransferType(model_.descriptors(), static_cast<uint8_t>(*endpoint)) < 0) {
        return -ENOENT;
    }
    if (int error = useInterface(call.client, 0)) {
        return error;
    }
    DeviceModel::Setup clearHalt;
    clearHalt.requestType = kStandardToEndpoint;
    clearHalt.request = USB_REQ_CLEAR_FEATURE;
    clearHalt.value = USB_ENDPOINT_HALT;
    clearHalt.index = static_cast<uint16_t>(*endpoint);
    return model_.submitControl(call.client, clearHalt, {}).status;
}

int UsbfsHost::submit(Call& call) {
    const auto* raw = call.argument.as<usbdevfs_urb>();
    if (raw == nullptr) {
        return 0;
    }
    const int type = urbEndpointType(*raw, model_.descriptors());
    if (type < 0) {
        return type;
    }
    // A data endpoint's interface is claimed for the client, if it is free,
    // before its type is looked at, as usbfs does.
    if ((raw->endpoint & ~USB_ENDPOINT_DIR_MASK) != 0) {
        if (int error = useInterface(call.client, 0)) {
            return error;
        }
    }
    if (int error = urbTypeRefusal(*raw, type)) {
        return error;
    }
    return submitChecked(call, call.argument.take(), type);
}

// The URB's buffer, the setup of a control transfer and the interface it
// addresses; then the URB is in flight.
int UsbfsHost::submitChecked(Call& call, std::unique_ptr<UsbfsMemory> urbBlock, int type) {
    const auto& raw = *reinterpret_cast<const usbdevfs_urb*>(urbBlock->bytes());
    const uint8_t endpoint = raw.endpoint;
    Urb urb{0, call.client, urbBlock->address(), nullptr, nullptr, type == USB_ENDPOINT_XFER_CONTROL, false};
    // Written back with a refusal, like every block the request read.
    auto refuse = [&](int error) {
        call.reply.written.push_back(std::move(urbBlock));
        if (urb.buffer != nullptr) {
            call.reply.written.push_back(std::move(urb.buffer));
        }
        return error;
    };
    // umockdev cannot read an empty block: a zero-length transfer has no buffer.
    if (raw.buffer_length > 0) {
        urb.buffer = urbBlock->follow(offsetof(usbdevfs_urb, buffer), static_cast<size_t>(raw.buffer_length));
        if (urb.buffer == nullptr) {
            call.reply.clientGone = true;
            return refuse(0);
        }
    }
    DeviceModel::Setup setup;
    if (urb.control) {
        setup = DeviceModel::Setup::parse(urb.buffer->bytes());
        // usbfs refuses a buffer too short for the data the setup announces.
        if (raw.buffer_length < static_cast<int>(kSetupBytes) + setup.length) {
            return refuse(-EINVAL);
        }
        const int interface = interfaceOf(setup);  // a data endpoint's was taken by submit()
        if (interface >= 0) {
            if (int error = useInterface(call.client, static_cast<unsigned>(interface))) {
                return refuse(error);
            }
        }
    }
    urb.urb = std::move(urbBlock);
    start(call.client, std::move(urb), setup, endpoint);
    return 0;
}

// The URB is kept until it is reaped; the model may answer it at once.
void UsbfsHost::start(ClientId client, Urb urb, const DeviceModel::Setup& setup, uint8_t endpoint) {
    // Blocks the URB owns: they live until it is reaped, which only a later
    // request of this client's can do.
    UsbfsMemory* buffer = urb.buffer.get();
    const bool control = urb.control;
    DeviceModel::RequestId transfer;
    {
        // Recorded before the model can answer it from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        transfer = nextRequest_++;
        urb.request = transfer;
        urbs_.push_back(std::move(urb));
    }
    DeviceModel::Bytes data;
    const uint8_t* bytes = buffer != nullptr ? buffer->bytes() : nullptr;
    const size_t size = buffer != nullptr ? buffer->size() : 0;
    std::optional<DeviceModel::Answer> answer;
    if (control) {
        if ((setup.requestType & USB_DIR_IN) == 0) {
            data.assign(bytes + kSetupBytes, bytes + size);
        }
        answer = model_.submitControl(client, setup, data);
    } else if ((endpoint & USB_ENDPOINT_DIR_MASK) == USB_DIR_IN) {
        answer = model_.submitIn(client, transfer, endpoint, size);
    } else {
        data.assign(bytes, bytes + size);
        answer = model_.submitOut(client, transfer, endpoint, data);
    }
    if (answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& each) { return each.request == transfer; });
        if (found != urbs_.end()) {
            completeLocked(*found, *answer);
        }
    }
}

void UsbfsHost::completeLocked(Urb& urb, const DeviceModel::Answer& answer) {
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.urb->bytes());
    int length = answer.length;
    if (urb.buffer != nullptr && !answer.data.empty()) {
        const size_t offset = urb.control ? kSetupBytes : 0;  // a control transfer's data follow its setup
        const size_t room = urb.buffer->size() - offset;
        length = static_cast<int>(std::min(answer.data.size(), room));
        std::memcpy(urb.buffer->bytes() + offset, answer.data.data(), static_cast<size_t>(length));
    }
    raw->status = answer.status;
    raw->actual_length = length;
    urb.done = true;
}

// Called by the model, with its lock held.
void UsbfsHost::onAnswer(DeviceModel::RequestId request, const DeviceModel::Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& urb) { return urb.request == request; });
    if (found != urbs_.end() && !found->done) {
        completeLocked(*found, answer);
    }
}

void UsbfsHost::clientGone(ClientId client) {
    model_.clientGone(client);
    std::vector<Urb> unused;  // freed without the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto urb = urbs_.begin(); urb != urbs_.end();) {
            if (urb->client == client) {
                unused.push_back(std::move(*urb));
                urb = urbs_.erase(urb);
            } else {
                ++urb;
            }
        }
        if (claimant_ == client) {
            claimant_.reset();
        }
        if (heldClaim_ && heldClaim_->client == client) {
            heldClaim_.reset();
        }
        changed_.notify_all();
    }
}

int UsbfsHost::interfaceErrorLocked(unsigned interface) const {
    if (!plugged_) {
        return -ENODEV;
    }
    return interface == 0 ? 0 : -ENOENT;
}

// A bound kernel driver keeps the interface busy, as another client's claim
// does. A new claim sets `claimed`, for the caller to count once it has given
// the lock back.
int UsbfsHost::takeInterfaceLocked(ClientId client, bool& claimed) {
    claimed = false;
    if (claimant_ == client) {
        return 0;
    }
    if (kernelDriver_ || claimant_) {
        return -EBUSY;
    }
    claimant_ = client;
    claimed = true;
    changed_.notify_all();
    return 0;
}

// What a kernel does with a transfer on an interface the client has not
// claimed: claims it for the client if it can.
int UsbfsHost::useInterface(ClientId client, unsigned interface) {
    bool claimed = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((result = interfaceErrorLocked(interface)) != 0) {
            return result;
        }
        result = takeInterfaceLocked(client, claimed);
    }
    if (claimed) {
        model_.countClaim();
    }
    return result;
}

void UsbfsHost::plug(bool kernelDriver) {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = true;
    ++plugCount_;
    // A refused claim is another process's claim, and a kernel gives the
    // interface to a program only once its driver is detached.
    kernelDriver_ = kernelDriver && !refuseClaim_;
    claimant_.reset();
    changed_.notify_all();
}

void UsbfsHost::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = false;
    claimant_.reset();
    changed_.notify_all();
}

void UsbfsHost::refuseNextClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseClaim_ = true;
    kernelDriver_ = false;  // detached by the process that holds the claim
}
