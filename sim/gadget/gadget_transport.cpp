#include "gadget_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "functionfs_descriptors.h"
#include "host_modules.h"
#include "usb_sysfs.h"
#include "usbmon_text.h"

namespace {

constexpr size_t kPacket = 64;
// Wakes a thread of ours out of an endpoint file's read or write: FunctionFS
// takes its transfer back then. The handler does nothing; it is there so the
// call ends with EINTR.
constexpr int kWakeSignal = SIGUSR1;
// How long an unplug waits for the host's kernel to see the device go.
constexpr auto kGoneTimeout = std::chrono::seconds(10);

// How many OUT endpoints the controller `udc` offers ahead of its endpoint 1,
// for the gadget to hold so that the host finds OUT at 0x01. dummy_udc's are
// 2, 7 and 12 (it acts like two old controllers at once); the controllers of
// boards number theirs from 1.
int outEndpointsAheadOfOne(const std::string& udc) {
    return udc.rfind("dummy_udc", 0) == 0 ? 3 : 0;
}

void installWakeHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call must end
        return sigaction(kWakeSignal, &action, nullptr) == 0;
    }();
    (void)installed;
}

// The endpoint file FunctionFS made for `address`: ep1, ep2... in the order
// of the endpoint descriptors.
std::string endpointFile(const Descriptors& descriptors, uint8_t address) {
    int number = 0;
    for (const DescriptorInRun& descriptor : descriptorsIn(descriptors.configuration)) {
        if (descriptor.type() != USB_DT_ENDPOINT) {
            continue;
        }
        ++number;
        if (descriptor.as<usb_endpoint_descriptor>().bEndpointAddress == address) {
            return ConfigfsGadget::ffsFolder() + "/ep" + std::to_string(number);
        }
    }
    return "";
}

// usbmon's text events of the bus of dummy_udc's host, dummy_hcd.0: its
// FIFO gives a report back to FunctionFS before the host has read it, and
// has no fifo_status to ask, so the host's completed reads tell.
int openDummyHcdsUsbmon(std::string& why) {
    const char* usbmonFolder = "/sys/kernel/debug/usb/usbmon";
    struct stat info;
    if (stat(usbmonFolder, &info) != 0 && modprobe({"usbmon"}) != 0) {
        why = "modprobe usbmon failed: the gadget on dummy_udc sees the host take a report in usbmon";
        return -1;
    }
    int bus = -1;
    if (DIR* folder = opendir("/sys/devices/platform/dummy_hcd.0")) {
        while (dirent* entry = readdir(folder)) {
            if (bus < 0 && std::sscanf(entry->d_name, "usb%d", &bus) != 1) {
                bus = -1;
            }
        }
        closedir(folder);
    }
    const std::string events = std::string(usbmonFolder) + "/" + std::to_string(bus) + "u";
    const int fd = bus < 0 ? -1 : open(events.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open usbmon's events of dummy_hcd's bus (" + events + "; is debugfs mounted?): " +
              std::strerror(errno);
    }
    return fd;
}

bool writeBlock(int fd, const std::vector<uint8_t>& block, const char* what, std::string& why) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        why = std::string("FunctionFS did not take the ") + what + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Ends `thread`, which has set `ended` by its last step, waking it from a
// call into an endpoint file as often as it takes.
void endThread(std::thread& thread, const std::atomic<bool>& ended) {
    if (!thread.joinable()) {
        return;
    }
    while (!ended) {
        pthread_kill(thread.native_handle(), kWakeSignal);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread.join();
}

}  // namespace

bool GadgetTransport::available(const std::string& udc, std::string& why) {
    if (geteuid() != 0) {
        why = "serving the device as a gadget needs root (configfs and FunctionFS)";
        return false;
    }
    if (udc == kDummyUdc && !ConfigfsGadget::isController(udc, why)) {
        // Full speed, the device's own: by default dummy_hcd runs at high speed.
        if (modprobe({"dummy_hcd", "is_high_speed=0"}) != 0) {
            why = "dummy_hcd is not loaded and modprobe dummy_hcd failed (is this the guest of run-in-guest?)";
            return false;
        }
    }
    return ConfigfsGadget::isController(udc, why);
}

GadgetTransport::GadgetTransport(DeviceModel& model, std::string udc) : model_(model), udc_(std::move(udc)) {
    model_.setAnswerHandler(
        [this](DeviceModel::ClientId, DeviceModel::RequestId, const DeviceModel::Answer& answer) {
            std::lock_guard<std::mutex> lock(mutex_);
            inAnswer_ = answer;
            changed_.notify_all();
        });
}

GadgetTransport::~GadgetTransport() {
    unplug();
    tearDown();
    model_.setAnswerHandler(nullptr);
}

bool GadgetTransport::hostIsHere() const {
    return udc_.rfind("dummy_udc", 0) == 0;
}

bool GadgetTransport::setUp(std::string& why) {
    const Descriptors& descriptors = model_.descriptors();
    if (!gadget_.create(descriptors, outEndpointsAheadOfOne(udc_), why)) {
        return false;
    }
    const std::string ep0 = ConfigfsGadget::ffsFolder() + "/ep0";
    ep0_ = open(ep0.c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) {
        why = "cannot open " + ep0 + ": " + std::strerror(errno);
        tearDown();
        return false;
    }
    if (!writeBlock(ep0_, functionfsDescriptors(descriptors), "descriptors", why) ||
        !writeBlock(ep0_, functionfsStrings(), "strings", why)) {
        tearDown();
        return false;
    }
    const std::string in = endpointFile(descriptors, kInEndpoint);
    const std::string out = endpointFile(descriptors, kOutEndpoint);
    // Not waiting for the endpoint to be enabled: see serveIn().
    in_ = open(in.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    out_ = open(out.c_str(), O_RDWR | O_CLOEXEC);
    stopEvent_ = eventfd(0, EFD_CLOEXEC);
    if (in_ < 0 || out_ < 0 || stopEvent_ < 0) {
        why = "cannot open the endpoint files " + in + " and " + out + ": " + std::strerror(errno);
        tearDown();
        return false;
    }
    if (hostIsHere() && (usbmon_ = openDummyHcdsUsbmon(why)) < 0) {
        tearDown();
        return false;
    }
    installWakeHandler();
    stopping_ = false;
    ep0Ended_ = inEnded_ = outEnded_ = false;
    ep0Thread_ = std::thread([this] { serveEp0(); ep0Ended_ = true; });
    inThread_ = std::thread([this] { serveIn(); inEnded_ = true; });
    outThread_ = std::thread([this] { serveOut(); outEnded_ = true; });
    if (usbmon_ >= 0) {
        usbmonEnded_ = false;
        usbmonThread_ = std::thread([this] { countTheHostsReads(); usbmonEnded_ = true; });
    }
    return true;
}

void GadgetTransport::tearDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (stopEvent_ >= 0) {
        const uint64_t one = 1;
        writeAll(stopEvent_, reinterpret_cast<const char*>(&one), sizeof one);
    }
    endThread(ep0Thread_, ep0Ended_);
    endThread(inThread_, inEnded_);
    endThread(outThread_, outEnded_);
    endThread(usbmonThread_, usbmonEnded_);
    for (int* fd : {&in_, &out_, &ep0_, &stopEvent_, &usbmon_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    gadget_.remove();
    setUp_ = false;
}

bool GadgetTransport::plug(bool kernelDriver, int, std::string& why) {
    if (!setUp_ && !(setUp_ = setUp(why))) {
        return false;
    }
    const uint16_t vendorId = vendorIdOf(model_.descriptors());
    const uint16_t productId = productIdOf(model_.descriptors());
    if (hostIsHere()) {
        loadUsbhid(vendorId, productId, kernelDriver);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++plugs_;
        plugged_ = true;
        reportsWritten_ = hostsReads_ = 0;
        changed_.notify_all();
    }
    if (!gadget_.bind(udc_, why)) {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_ = false;
        return false;
    }
    if (hostIsHere()) {
        const std::string node = waitUntilConfigured(vendorId, productId, kernelDriver).devnode;
        const size_t slash = node.rfind('/');
        devnum_ = slash == std::string::npos ? 0 : std::atoi(node.c_str() + slash + 1);
    }
    return true;
}

void GadgetTransport::unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_) {
            return;
        }
        plugged_ = false;
    }
    gadget_.unbind();
    if (hostIsHere()) {
        const uint16_t vendorId = vendorIdOf(model_.descriptors());
        const uint16_t productId = productIdOf(model_.descriptors());
        auto deadline = std::chrono::steady_clock::now() + kGoneTimeout;
        while (!findUsbDevice(vendorId, productId).name.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lastPlugsDevnum_ = devnum_;
    }
}

bool GadgetTransport::waitUntilTheHostHasTheReports(std::chrono::milliseconds timeout) {
    if (usbmon_ < 0) {
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [this] { return hostsReads_ >= reportsWritten_ || !plugged_ || stopping_; });
}

// Counts the reads of IN 0x81 that the host's kernel completed with data,
// from usbmon's events of dummy_hcd's bus: "TAG TIME C Ii:BUS:DEVNUM:1 0:1 8 = ...".
void GadgetTransport::countTheHostsReads() {
    UsbmonTextLines events;
    pollfd waits[2] = {{usbmon_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    while (!stopping_) {
        if (poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
            continue;
        }
        const ssize_t got = events.readFrom(usbmon_, [this](const char* line) {
            UsbmonEventHead head;
            if (head.parse(line) && head.event == 'C' && head.isInterruptIn(kInEndpoint & USB_ENDPOINT_NUMBER_MASK) &&
                head.status == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Address 1 is the root hub's, whose endpoint 1 tells of its ports.
                if (head.devnum > 1 && head.devnum != lastPlugsDevnum_) {
                    ++hostsReads_;
                    changed_.notify_all();
                }
            }
        });
        if (got < 0 && errno != EINTR) {
            std::fprintf(stderr, "usbsim: gadget: usbmon: %s\n", std::strerror(errno));
            break;  // an unplug after-reads then waits as long as it may
        }
    }
}

bool GadgetTransport::isThePlug(DeviceModel::ClientId client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_ && plugs_ == client && !stopping_;
}

bool GadgetTransport::isPlugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

bool GadgetTransport::waitForPlug(DeviceModel::ClientId& client) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return plugged_ || stopping_; });
    client = plugs_;
    return !stopping_;
}

// One event of the model's at a time: the next is taken once the host has
// this one, so that the model keeps what the host has not read.
void GadgetTransport::serveIn() {
    DeviceModel::RequestId request = 0;
    DeviceModel::ClientId client;
    while (waitForPlug(client)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inAnswer_.reset();
        }
        std::optional<DeviceModel::Answer> answer = model_.submitIn(client, ++request, kInEndpoint, kPacket);
        if (!answer) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return inAnswer_ || stopping_; });
            if (!inAnswer_) {
                lock.unlock();
                model_.cancel(client, request);
                break;
            }
            answer = inAnswer_;
        }
        if (answer->status == 0) {
            // Waits until the host reads it; an unplug takes it back. A
            // blocking write to a disabled endpoint would wait for the next
            // plug and send the report there, though it was the device's
            // before the cable was pulled: with O_NONBLOCK such a write
            // fails with EAGAIN, and is tried again only while the plug it
            // was taken for lasts (the host has not configured it yet).
            int error;
            while ((error = write(in_, answer->data.data(), answer->data.size()) < 0 ? errno : 0) == EAGAIN &&
                   isThePlug(client)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (error == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (client == plugs_) {
                    ++reportsWritten_;
                }
            } else if (error != EAGAIN && error != ESHUTDOWN && error != EINTR) {  // EAGAIN: lost with its plug
                std::fprintf(stderr, "usbsim: gadget: IN 0x81: %s\n", std::strerror(error));
            }
        } else if (answer->status == -EPIPE) {
            // A read of an IN endpoint's file halts it. The controller ends
            // the halt on the host's CLEAR_FEATURE, which the model never
            // sees: it is told here, and the reports behind the halt wait
            // in the endpoint until the host has cleared it.
            // A controller with a FIFO (dummy_udc holds one packet) has
            // taken the report before it refuses the halt with EAGAIN: the
            // halt comes once the host has read the report.
            char byte;
            while (read(in_, &byte, 1) < 0 && errno == EAGAIN && !stopping_ && isPlugged()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (errno != EBADMSG && errno != EAGAIN && errno != ESHUTDOWN && errno != EINTR) {
                std::fprintf(stderr, "usbsim: gadget: cannot halt IN 0x81: %s\n", std::strerror(errno));
            }
            DeviceModel::Setup clearHalt;
            clearHalt.requestType = kStandardToEndpoint;
            clearHalt.request = USB_REQ_CLEAR_FEATURE;
            clearHalt.value = USB_ENDPOINT_HALT;
            clearHalt.index = kInEndpoint;
            model_.submitControl(client, clearHalt, {});
        }
    }
}

void GadgetTransport::serveOut() {
    DeviceModel::RequestId request = 0;
    DeviceModel::ClientId client;
    uint8_t packet[kPacket];
    while (waitForPlug(client)) {
        ssize_t got = read(out_, packet, sizeof packet);
        if (got >= 0) {
            model_.submitOut(client, ++request, kOutEndpoint, DeviceModel::Bytes(packet, packet + got));
        }
    }
}

void GadgetTransport::serveEp0() {
    usb_functionfs_event events[4];
    pollfd waits[2] = {{ep0_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    while (!stopping_) {
        if (poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
            continue;
        }
        ssize_t got = read(ep0_, events, sizeof events);
        for (ssize_t at = 0; got > 0 && at + static_cast<ssize_t>(sizeof events[0]) <= got; at += sizeof events[0]) {
            const usb_functionfs_event& event = events[at / sizeof events[0]];
            if (event.type == FUNCTIONFS_SETUP) {
                answerSetup(reinterpret_cast<const uint8_t*>(&event.u.setup));
            }
        }
    }
}

// The data stage and the status stage go through ep0's file: a write gives
// an IN request its data, a read of nothing ends an OUT request; I/O in the
// other direction stalls.
void GadgetTransport::answerSetup(const uint8_t bytes[8]) {
    const DeviceModel::Setup setup = DeviceModel::Setup::parse(bytes);
    DeviceModel::ClientId client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = plugs_;
    }
    char none = 0;
    if ((setup.requestType & USB_DIR_IN) != 0) {
        DeviceModel::Answer answer = model_.submitControl(client, setup, {});
        if (answer.status == 0) {
            writeAll(ep0_, reinterpret_cast<const char*>(answer.data.data()), answer.data.size());
        } else if (read(ep0_, &none, 0) < 0 && errno != EL2HLT) {
            std::fprintf(stderr, "usbsim: gadget: cannot stall a request: %s\n", std::strerror(errno));
        }
        return;
    }
    DeviceModel::Bytes data(setup.length);
    ssize_t got = setup.length > 0 ? read(ep0_, data.data(), data.size()) : 0;
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    DeviceModel::Answer answer = model_.submitControl(client, setup, data);
    if (setup.length == 0) {
        if (answer.status == 0) {
            // An unplug meanwhile ends the request (ESHUTDOWN).
            if (read(ep0_, &none, 0) < 0 && errno != ESHUTDOWN) {
                std::fprintf(stderr, "usbsim: gadget: cannot end a request: %s\n", std::strerror(errno));
            }
        } else if (write(ep0_, &none, 0) < 0 && errno != EL2HLT) {
            std::fprintf(stderr, "usbsim: gadget: cannot stall a request: %s\n", std::strerror(errno));
        }
    }
}
