#include "emulated_device.h"

#include <memory>

#include "virtual_device.h"

namespace {

class EmulatedDevice : public BenchDevice {
public:
    void plug() override { device_.plug(true); }
    void unplug() override { device_.unplug(); }
    void sendReport(Report report) override { device_.sendReport(std::move(report)); }
    void serveReports(unsigned count, ReportGenerator generator) override {
        device_.serveReports(count, std::move(generator));
    }
    void dropReports() override { device_.dropReports(); }
    bool waitForIdleReader(std::chrono::milliseconds timeout) override { return device_.waitForIdleReader(timeout); }
    long reportsDelivered() override { return device_.counters().reportsDelivered; }
    bool waitForDelivered(long total, std::chrono::milliseconds timeout) override {
        return device_.waitFor([total](const VirtualDevice::Counters& c) { return c.reportsDelivered >= total; },
                               timeout);
    }
    long ioctls() override { return device_.counters().ioctls; }
    // The emulator answers usbfs ioctls inside the reader's process, through
    // the preloaded library, so callgrind counts them as the reader's.
    std::string deviceSideIoctlObject() const override { return "libumockdev-preload"; }

private:
    VirtualDevice device_;
};

}  // namespace

BenchTransport emulatedTransport() {
    return {std::string("the emulated device (umockdev ") + UMOCKDEV_VERSION + ")",
            [](int argc, char** argv) { VirtualDevice::enterMockEnvironment(argc, argv); },
            []() -> std::unique_ptr<BenchDevice> { return std::make_unique<EmulatedDevice>(); }};
}
