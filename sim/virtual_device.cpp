/*
 * Joins a DeviceModel, which holds the device's behaviour, to the Transport that shows it to the
 * host. Most calls go straight to the model; plugging and unplugging involve both, in opposite
 * orders, and a refused claim is offered to the transport first. The static functions prepare the
 * process for the default transport: enterMockEnvironment has to run before a default-constructed
 * device, which otherwise aborts.
 */
#include "virtual_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "umockdev_transport.h"

bool VirtualDevice::inMockEnvironment() {
    // umockdev_in_mock_environment() only answers true once a testbed
    // exists, and caches its first answer; the preload itself is what counts.
    const char* preload = std::getenv("LD_PRELOAD");
    // LD_PRELOAD may name several libraries, hence the search for a substring.
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// On success the process image is replaced and main starts over, so this returns only when the
// preload is already there. Call it before doing work that must not be repeated or lost.
void VirtualDevice::enterMockEnvironment(int argc, char** argv) {
    if (inMockEnvironment()) {
        return;
    }
    const char* program = argc > 0 ? argv[0] : "sim";
    if (const char* slash = std::strrchr(program, '/')) {
        program = slash + 1;
    }
    // The variable survives the exec. Finding it set while the preload is still missing means the
    // wrapper had no effect, and exiting here prevents an endless chain of restarts.
    if (std::getenv("SIM_REEXECUTED") != nullptr) {
        std::fprintf(stderr, "%s: umockdev-wrapper did not preload umockdev\n", program);
        std::exit(127);
    }
    setenv("SIM_REEXECUTED", "1", 1);
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "%s: cannot find its own executable: %s\n", program, std::strerror(errno));
        std::exit(127);
    }
    self[length] = '\0';
    // "usbsim --script x" becomes "umockdev-wrapper /path/to/usbsim --script x".
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "%s: cannot run umockdev-wrapper (is the umockdev package installed?): %s\n", program,
                 std::strerror(errno));
    std::exit(127);
}

VirtualDevice::VirtualDevice()
    : VirtualDevice([](DeviceModel& model) -> std::unique_ptr<Transport> {
          if (!inMockEnvironment()) {
              std::fprintf(stderr, "VirtualDevice needs the process to run under umockdev-wrapper\n");
              std::abort();
          }
          return std::make_unique<UmockdevTransport>(model);
      }) {}

// The model is declared before the transport, so it is fully built when the factory receives it.
VirtualDevice::VirtualDevice(const TransportFactory& transport) : transport_(transport(model_)) {}

// The held claim is released first, so that a client still waiting in it gets its answer while the
// device is plugged.
VirtualDevice::~VirtualDevice() {
    releaseHeldClaim();
    unplug();
}

// Answerable before the host can see it, and gone from the host's view before
// it stops answering: a client never meets a device it cannot talk to.
void VirtualDevice::plug(bool kernelDriver, int address) {
    // A second plug changes nothing: its driver choice and address are ignored until an unplug.
    if (model_.isPlugged()) {
        return;
    }
    model_.plug(kernelDriver);
    transport_->plug(kernelDriver, address);
}

void VirtualDevice::unplug() {
    // Makes a repeated unplug harmless, which the destructor relies on when the device is already
    // out.
    if (!model_.isPlugged()) {
        return;
    }
    transport_->unplug();
    model_.unplug();
}

bool VirtualDevice::isPlugged() {
    return model_.isPlugged();
}

void VirtualDevice::sendReport(Bytes report) {
    model_.sendReport(std::move(report));
}

void VirtualDevice::serveReports(unsigned count, std::function<Bytes(unsigned)> generator) {
    model_.serveReports(count, std::move(generator));
}

void VirtualDevice::dropReports() {
    model_.dropReports();
}

void VirtualDevice::failNextTransfer(int urbStatus) {
    model_.failNextTransfer(urbStatus);
}

void VirtualDevice::refuseNextClaim() {
    // The model is armed only when the transport answers false, so the refusal is not set up in
    // both places.
    if (!transport_->refuseNextClaim()) {
        model_.refuseNextClaim();
    }
}

void VirtualDevice::failNextDetach() {
    model_.failNextDetach();
}

void VirtualDevice::holdNextClaim() {
    model_.holdNextClaim();
}

void VirtualDevice::releaseHeldClaim() {
    model_.releaseHeldClaim();
}

bool VirtualDevice::waitForHeldClaim(std::chrono::milliseconds timeout) {
    return model_.waitForHeldClaim(timeout);
}

void VirtualDevice::setWriteObserver(std::function<void(const Bytes&)> observer) {
    model_.setWriteObserver(std::move(observer));
}

// The list is returned by value, so transfers that arrive later show up only in a new call.
std::vector<VirtualDevice::Bytes> VirtualDevice::writes() {
    return model_.writes();
}

VirtualDevice::Counters VirtualDevice::counters() {
    return model_.counters();
}

bool VirtualDevice::interfaceClaimed() {
    return model_.interfaceClaimed();
}

bool VirtualDevice::waitFor(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) {
    return model_.waitFor(pred, timeout);
}

bool VirtualDevice::waitForIdleReader(std::chrono::milliseconds timeout) {
    return model_.waitForIdleReader(timeout);
}
