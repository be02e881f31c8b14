#include "usbip_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_modules.h"
#include "vhci.h"

namespace {

// A connection taken out of the transport ends outside its lock: its reader
// may be answering through onAnswer, which takes it.
void endConnection(std::unique_ptr<UsbipConnection> connection, std::thread reader) {
    connection->stop();
    reader.join();
}

}  // namespace

bool UsbipTransport::available(std::string& why) {
    if (geteuid() != 0) {
        why = "serving a device to vhci_hcd needs root";
        return false;
    }
    if (!vhci::available() && modprobe({"vhci-hcd"}) != 0) {
        why = "vhci_hcd is not loaded and modprobe vhci-hcd failed (is this the guest of run-in-guest?)";
        return false;
    }
    return true;
}

UsbipTransport::UsbipTransport(DeviceModel& model)
    : model_(model),
      vendorId_(vendorIdOf(model.descriptors())),
      productId_(productIdOf(model.descriptors())) {
    model_.setAnswerHandler([this](DeviceModel::ClientId client, DeviceModel::RequestId request,
                                   const DeviceModel::Answer& answer) { onAnswer(client, request, answer); });
}

UsbipTransport::~UsbipTransport() {
    unplug();
    model_.setAnswerHandler(nullptr);
}

bool UsbipTransport::plug(bool kernelDriver, int, std::string& why) {
    bool refuse;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse = refuseClaim_;
        refuseClaim_ = false;
    }
    loadUsbhid(vendorId_, productId_, kernelDriver);
    std::string error;
    int port = vhci::freePort(error);
    int ends[2];
    if (port < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        why = port < 0 ? error : std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
        connection_ = std::make_unique<UsbipConnection>(ends[0], model_, ++plugs_);
        reader_ = std::thread(&UsbipConnection::serve, connection_.get());
    }
    uint32_t devid = (1u << 16) | static_cast<uint32_t>(port + 2);
    bool attached = vhci::attach(port, ends[1], devid, vhci::kFullSpeed, error);
    close(ends[1]);  // vhci holds its own reference
    if (!attached) {
        why = error;
        std::unique_ptr<UsbipConnection> connection;
        std::thread reader;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection = std::move(connection_);
            reader = std::move(reader_);
            port_ = -1;
        }
        endConnection(std::move(connection), std::move(reader));
        return false;
    }
    // The kernel enumerates it on its own time; a program started now must
    // find it configured, with usbhid bound when asked for, unless our claim
    // is to hold the interface: then it is taken as soon as it can be.
    UsbDeviceInSysfs found = waitUntilConfigured(vendorId_, productId_, kernelDriver && !refuse);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sysfs_ = found;
    }
    if (refuse) {
        claimAsAnotherProgram();
    }
    return true;
}

void UsbipTransport::unplug() {
    std::unique_ptr<UsbipConnection> connection;
    std::thread reader;
    int port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_) {
            return;
        }
        connection = std::move(connection_);
        reader = std::move(reader_);
        port = port_;
        port_ = -1;
        sysfs_ = UsbDeviceInSysfs{};
    }
    claim_.release();
    // Detach first: closing the socket alone also disconnects, but the port
    // then stays busy for a while and a replug at once fails.
    std::string error;
    if (!vhci::detach(port, error)) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
    }
    endConnection(std::move(connection), std::move(reader));
    vhci::waitUntilFree(port, 5000);
}

void UsbipTransport::refuseNextClaim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sysfs_.devnode.empty()) {
            refuseClaim_ = true;  // taken once the device is plugged
            return;
        }
    }
    claimAsAnotherProgram();
}

void UsbipTransport::claimAsAnotherProgram() {
    std::string error;
    if (!claim_.take(inSysfs().devnode, error)) {
        std::fprintf(stderr, "usbsim: refuse-claim: %s\n", error.c_str());
    }
}

UsbDeviceInSysfs UsbipTransport::inSysfs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sysfs_;
}

void UsbipTransport::onAnswer(DeviceModel::ClientId client, DeviceModel::RequestId request,
                              const DeviceModel::Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) {
        connection_->deliver(client, request, answer);
    }
}
