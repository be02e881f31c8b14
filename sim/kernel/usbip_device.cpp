/*
 * Plays a USB HID device to the local kernel over USB/IP. plug() gives one end of a socket pair to
 * vhci_hcd and a UsbipServer the other; that server's thread then calls submit() and cancel() for
 * what the kernel asks. IN transfers queue in pendingIn_ until deliverLocked() pairs them with a
 * fault or a report, whichever side comes first. mutex_ guards the queues and the connection,
 * which callers and the server's thread share, so the waits for the kernel to enumerate or release
 * the device are made without it.
 */
#include "usbip_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "vhci.h"

extern char** environ;

namespace {

// Device, configuration (interface 0 of class HID, the HID descriptor,
// interrupt IN 0x81 and OUT 0x01 of 64 bytes, bInterval 1), full speed.
const uint8_t kDeviceDescriptor[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x33,
                                     0x28, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const uint8_t kConfigurationDescriptor[] = {
    0x09, 0x02, 0x29, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02,
    0x03, 0x00, 0x00, 0x00, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x19, 0x00, 0x07,
    0x05, 0x81, 0x03, 0x40, 0x00, 0x01, 0x07, 0x05, 0x01, 0x03, 0x40, 0x00, 0x01};
const uint8_t kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75,
                                     0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xc0};
// usbhid's quirk HID_QUIRK_IGNORE: its probe turns the device down.
const char kIgnoreQuirk[] = "0x00000004";

// Gives the exit status of the program, looked up in PATH, or -1 when it cannot be started or a
// signal ended it, so a test against 0 covers all three failures. posix_spawnp needs the closing
// null that is added here.
int run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that is missing or unreadable gives an empty string, not an error; findDevice() and the
// polling in plug() rely on this while sysfs entries come and go.
std::string readLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The sysfs name of the device with these ids, such as "3-1", or empty.
std::string findDevice(const std::string& vendor, const std::string& product) {
    std::string found;
    DIR* dir = opendir("/sys/bus/usb/devices");
    if (dir == nullptr) {
        return found;
    }
    // The directory also lists interfaces such as "3-1:1.0", which have no idVendor file: they
    // read as empty and never match. With two devices of the same ids, the first one listed wins.
    while (dirent* entry = readdir(dir)) {
        std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
        if (readLine(base + "/idVendor") == vendor && readLine(base + "/idProduct") == product) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// A request may ask for less or more than there is: 9 bytes wanted of the 41-byte configuration
// gives the first 9, and 255 wanted gives all 41.
std::vector<uint8_t> clip(const uint8_t* data, size_t size, size_t wanted) {
    return std::vector<uint8_t>(data, data + std::min(size, wanted));
}

}  // namespace

bool UsbipDevice::available(std::string& why) {
    if (geteuid() != 0) {
        why = "serving a device to vhci_hcd needs root";
        return false;
    }
    if (!vhci::available() && run({"modprobe", "vhci-hcd"}) != 0) {
        why = "vhci_hcd is not loaded and modprobe vhci-hcd failed";
        return false;
    }
    return true;
}

// usbhid binds to every HID interface it sees, and udevd loads it by the
// device's modalias when it is not there: a device that no driver takes is one
// that usbhid was loaded to ignore.
void UsbipDevice::loadUsbhid(bool bindToTheDevice) {
    // The parameter file exists only while usbhid is loaded, so a failed read means that the
    // module is absent.
    std::ifstream parameter("/sys/module/usbhid/parameters/quirks");
    std::string quirks;
    std::getline(parameter, quirks);
    bool loaded = static_cast<bool>(parameter);
    std::string ids = "0x" + vendor_ + ":0x" + product_;
    bool ignoring = quirks.find(ids) != std::string::npos;
    // Nothing to do when the loaded module already treats this device as wanted: binding asked for
    // and no quirk for its ids, or no binding asked for and the quirk there. Otherwise it has to
    // be reloaded, as the quirk is given as a load parameter.
    if (loaded && ignoring != bindToTheDevice) {
        return;
    }
    if (loaded) {
        run({"modprobe", "-r", "usbhid"});
    }
    if (bindToTheDevice) {
        run({"modprobe", "usbhid"});
    } else {
        // For the default ids this is quirks=0x2833:0x0002:0x00000004.
        std::string parameter = "quirks=" + ids + ":" + kIgnoreQuirk;
        run({"modprobe", "usbhid", parameter.c_str()});
    }
}

UsbipDevice::UsbipDevice(uint16_t vendorId, uint16_t productId) {
    std::memcpy(deviceDescriptor_, kDeviceDescriptor, sizeof deviceDescriptor_);
    // USB sends words low byte first, so 0x2833 becomes 0x33, 0x28. The text forms made below keep
    // the leading zeros, 0x0002 giving "0002", because findDevice() compares them with sysfs as
    // strings.
    deviceDescriptor_[8] = static_cast<uint8_t>(vendorId);
    deviceDescriptor_[9] = static_cast<uint8_t>(vendorId >> 8);
    deviceDescriptor_[10] = static_cast<uint8_t>(productId);
    deviceDescriptor_[11] = static_cast<uint8_t>(productId >> 8);
    char id[8];
    std::snprintf(id, sizeof id, "%04x", vendorId);
    vendor_ = id;
    std::snprintf(id, sizeof id, "%04x", productId);
    product_ = id;
}

UsbipDevice::~UsbipDevice() {
    unplug();
}

bool UsbipDevice::plug(bool kernelDriver) {
    if (isPlugged()) {
        return true;
    }
    // Must come before the attach: the kernel looks for a driver as soon as the interface appears.
    loadUsbhid(kernelDriver);
    std::string error;
    int port = vhci::freePort(error);
    int ends[2];
    if (port < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::fprintf(stderr, "usbsim: cannot plug the device: %s\n", port < 0 ? error.c_str() : std::strerror(errno));
        return false;
    }
    {
        // The server is built before the attach, so that someone is reading when the kernel sends
        // its first request. Its thread starts at once, and the lock keeps that thread's calls
        // waiting until server_ is set.
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        port_ = port;
        server_.reset(new UsbipServer(ends[0], *this));
    }
    bool attached = vhci::attach(port, ends[1], (1u << 16) | static_cast<uint32_t>(port + 2), vhci::kFullSpeed, error);
    // The kernel's end is not kept open here: a copy left in this process would hide the kernel's
    // closing from the reading thread, which would then never see the end of the stream.
    close(ends[1]);
    if (!attached) {
        std::fprintf(stderr, "usbsim: cannot plug the device: %s\n", error.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        server_.reset();
        port_ = -1;
        return false;
    }
    // The kernel enumerates it on its own time; COMMAND must find it complete.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string name;
    // mutex_ is not held while polling, because the kernel's enumeration requests are answered on
    // the server's thread, and answerControl() needs it.
    for (;;) {
        name = findDevice(vendor_, product_);
        if (!name.empty()) {
            std::string interface = "/sys/bus/usb/devices/" + name + ":1.0";
            char path[64];
            // Bus 3, device 2 gives /dev/bus/usb/003/002. A number that cannot be read yet counts
            // as 0, which names no node, so the loop tries again.
            std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d",
                          std::atoi(readLine("/sys/bus/usb/devices/" + name + "/busnum").c_str()),
                          std::atoi(readLine("/sys/bus/usb/devices/" + name + "/devnum").c_str()));
            // The ids show up in sysfs before the interface, the node and the driver link do, so
            // each is waited for on its own.
            if (exists(interface) && exists(path) && (!kernelDriver || exists(interface + "/driver"))) {
                std::lock_guard<std::mutex> lock(mutex_);
                devnode_ = path;
                sysfsName_ = name;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "usbsim: the kernel did not enumerate the device within 20 s\n");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    changed_.notify_all();
    return true;
}

void UsbipDevice::unplug() {
    std::unique_ptr<UsbipServer> server;
    int port;
    int holder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_) {
            return;
        }
        // Once server_ is moved out, late calls from the server's thread find it null and answer
        // nothing. Waiting transfers are forgotten with their connection, but queued reports and
        // faults stay for the readers of the next plug().
        server = std::move(server_);
        port = port_;
        port_ = -1;
        devnode_.clear();
        pendingIn_.clear();
        holder = claimHolder_;
        claimHolder_ = -1;
    }
    if (holder >= 0) {
        close(holder);
    }
    // Detach first: closing the socket alone also disconnects, but the port
    // then stays busy for a while and a replug at once fails.
    std::string error;
    if (!vhci::detach(port, error)) {
        std::fprintf(stderr, "usbsim: %s\n", error.c_str());
    }
    // Done without mutex_: the destructor joins the reading thread, which may itself be waiting
    // for mutex_ in submit() or cancel().
    server.reset();
    vhci::waitUntilFree(port, 5000);
    changed_.notify_all();
}

bool UsbipDevice::isPlugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_ != nullptr;
}

std::string UsbipDevice::interfaceDriver() {
    std::string link = "/sys/bus/usb/devices/" + sysfsNameCopy() + ":1.0/driver";
    char target[PATH_MAX];
    // readlink() adds no terminator, hence the byte kept free for it. The link's last component is
    // the driver's name: a target ending in /drivers/usbhid gives "usbhid". Without a link no
    // driver is bound.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return "";
    }
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

std::string UsbipDevice::sysfsNameCopy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sysfsName_;
}

std::string UsbipDevice::devnode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return devnode_;
}

void UsbipDevice::sendReport(Bytes report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    deliverLocked();
}

// Replaces any earlier series. The generator gets 0 to count - 1, one number each time a transfer
// waits and the report queue is empty. It runs with mutex_ held, so it must not call back into
// this object's locking methods.
void UsbipDevice::serveReports(unsigned count, std::function<Bytes(unsigned)> generator) {
    std::lock_guard<std::mutex> lock(mutex_);
    serveCount_ = count;
    served_ = 0;
    generator_ = std::move(generator);
    deliverLocked();
}

// Transfers already waiting go on waiting, and queued faults are kept.
void UsbipDevice::dropReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    serveCount_ = 0;
    served_ = 0;
}

void UsbipDevice::failNextTransfer(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(status);
    deliverLocked();
}

void UsbipDevice::refuseNextClaim() {
    // devnode() takes mutex_ itself, so the lock for claimHolder_ is taken only further down;
    // taking it here would deadlock.
    std::string node = devnode();
    int fd = node.empty() ? -1 : open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "usbsim: refuse-claim needs the device plugged in\n");
        return;
    }
    // usbfs refuses a claim while another driver holds the interface, so that driver is detached
    // first.
    usbdevfs_ioctl disconnect{};
    disconnect.ifno = 0;
    disconnect.ioctl_code = USBDEVFS_DISCONNECT;
    ioctl(fd, USBDEVFS_IOCTL, &disconnect);  // fails with ENODATA when no driver is bound
    unsigned int interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        std::fprintf(stderr, "usbsim: cannot claim interface 0: %s\n", std::strerror(errno));
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimHolder_ >= 0) {
        close(claimHolder_);
    }
    // The claim lasts as long as this descriptor is open, so it is stored rather than closed;
    // unplug() closes it.
    claimHolder_ = fd;
}

void UsbipDevice::setWriteObserver(std::function<void(const Bytes&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeObserver_ = std::move(observer);
}

std::vector<UsbipDevice::Bytes> UsbipDevice::writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

bool UsbipDevice::waitForIdleReader(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A waiting transfer also means that a serveReports() series is used up, since deliverLocked()
    // would otherwise have fed it. False means the timeout passed first.
    return changed_.wait_for(lock, timeout,
                             [&] { return reports_.empty() && faults_.empty() && !pendingIn_.empty(); });
}

// Hands queued reports and faults to the oldest IN transfers still waiting.
void UsbipDevice::deliverLocked() {
    // The caller holds mutex_. Faults go before reports: with two transfers waiting, one fault and
    // one report queued, the older transfer fails and the other gets the report.
    while (server_ && !pendingIn_.empty()) {
        if (reports_.empty() && served_ < serveCount_) {
            reports_.push_back(generator_(served_++));
        }
        Transfer transfer = pendingIn_.front();
        if (!faults_.empty()) {
            server_->answer(transfer.seqnum, faults_.front(), {});
            faults_.pop_front();
        } else if (!reports_.empty()) {
            Bytes& report = reports_.front();
            // An answer may not exceed what was asked for: a 64-byte report for a 16-byte read is
            // cut to 16, and the rest is lost.
            if (report.size() > transfer.length) {
                report.resize(transfer.length);
            }
            server_->answer(transfer.seqnum, 0, report);
            reports_.pop_front();
        } else {
            break;
        }
        pendingIn_.pop_front();
    }
    changed_.notify_all();
}

void UsbipDevice::submit(const usbip::Command& command, Bytes outData) {
    // Left before the lock is taken, because answerControl() locks mutex_ itself.
    if (command.endpoint == 0) {
        answerControl(command, outData);
        return;
    }
    std::function<void(const Bytes&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_) {
            return;
        }
        if (command.endpoint != 1) {
            server_->answer(command.seqnum, -EPIPE, {});
            return;
        }
        if (command.direction == usbip::kDirectionIn) {
            pendingIn_.push_back({command.seqnum, command.transferLength});
            deliverLocked();
            return;
        }
        // Recorded before it is answered, so a writer whose transfer has completed finds it in
        // writes().
        writes_.push_back(outData);
        observer = writeObserver_;
        server_->answer(command.seqnum, 0, {}, static_cast<uint32_t>(outData.size()));
    }
    // The observer is a copy called after the lock is released, so it can answer a write with
    // sendReport() without deadlock.
    if (observer) {
        observer(outData);
    }
}

bool UsbipDevice::cancel(uint32_t seqnum) {
    // The same lock covers deliverLocked(), so a transfer is either answered or cancelled, not
    // both. False tells the server that it is no longer waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                              [&](const Transfer& transfer) { return transfer.seqnum == seqnum; });
    if (found == pendingIn_.end()) {
        return false;
    }
    pendingIn_.erase(found);
    changed_.notify_all();
    return true;
}

// What the kernel asks while it enumerates the device and usbhid binds, and
// what libusb may ask; everything else stalls. SET_ADDRESS never comes: vhci
// answers it itself.
void UsbipDevice::answerControl(const usbip::Command& command, const Bytes&) {
    const uint8_t* setup = command.setup;
    const unsigned requestType = setup[0];
    const unsigned request = setup[1];
    // Setup words are low byte first: 0x00, 0x22 gives 0x2200. For device and configuration
    // descriptors only the high byte, the type, is compared.
    const unsigned value = setup[2] | setup[3] << 8;
    const size_t wanted = std::min<size_t>(setup[6] | setup[7] << 8, command.transferLength);
    int status = 0;
    Bytes data;
    if (requestType == 0x80 && request == 6 && value >> 8 == 1) {
        data = clip(deviceDescriptor_, sizeof deviceDescriptor_, wanted);
    } else if (requestType == 0x80 && request == 6 && value >> 8 == 2) {
        data = clip(kConfigurationDescriptor, sizeof kConfigurationDescriptor, wanted);
    } else if (requestType == 0x81 && request == 6 && value == 0x2200) {
        data = clip(kReportDescriptor, sizeof kReportDescriptor, wanted);
    } else if (requestType == 0x80 && request == 0) {  // GET_STATUS: bus-powered, no remote wake-up
        data = Bytes(std::min<size_t>(2, wanted), 0);
    } else if ((requestType == 0x00 && request == 9) || (requestType == 0x21 && request == 0x0a) ||
               (requestType == 0x01 && request == 11) || (requestType == 0x02 && request == 1)) {
        // SET_CONFIGURATION, SET_IDLE, SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT)
    } else {
        status = -EPIPE;  // the device qualifier of a full-speed device, strings it has none of
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Accepted requests that carry no data leave with status 0 and nothing else. After an unplug
    // there is no connection to answer on.
    if (server_) {
        server_->answer(command.seqnum, status, data);
    }
}
