#include "virtual_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "proc.h"
#include "umockdev_transport.h"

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
    const char* program = argc > 0 ? argv[0] : "sim";
    if (const char* slash = std::strrchr(program, '/')) {
        program = slash + 1;
    }
    if (std::getenv("SIM_REEXECUTED") != nullptr) {
        std::fprintf(stderr, "%s: umockdev-wrapper did not preload umockdev\n", program);
        std::exit(127);
    }
    setenv("SIM_REEXECUTED", "1", 1);
    std::string self = selfExecutable();
    if (self.empty()) {
        std::fprintf(stderr, "%s: cannot find its own executable: %s\n", program, std::strerror(errno));
        std::exit(127);
    }
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), &self[0]};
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

VirtualDevice::VirtualDevice(const TransportFactory& transport) : transport_(transport(*this)) {}

VirtualDevice::VirtualDevice(const TransportFactory& transport, uint16_t vendorId, uint16_t productId)
    : DeviceModel(vendorId, productId), transport_(transport(*this)) {}

VirtualDevice::~VirtualDevice() {
    releaseHeldClaim();
    unplug();
}

// Answerable before the host can see it, and gone from the host's view before
// it stops answering: a client never meets a device it cannot talk to.
bool VirtualDevice::plug(bool kernelDriver, int address, std::string* error) {
    if (isPlugged()) {
        return true;
    }
    DeviceModel::plug(kernelDriver);
    std::string why;
    if (!transport_->plug(kernelDriver, address, why)) {
        DeviceModel::unplug();
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    return true;
}

void VirtualDevice::unplug() {
    if (!isPlugged()) {
        return;
    }
    transport_->unplug();
    DeviceModel::unplug();
}

// A transport that can refuse a claim the way its host does (another
// process's claim on a real kernel) takes the fault itself.
void VirtualDevice::refuseNextClaim() {
    if (!transport_->refuseNextClaim()) {
        DeviceModel::refuseNextClaim();
    }
}
