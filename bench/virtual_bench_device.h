// The benchmark's device on the emulator's VirtualDevice, whichever transport
// carries it to the readers.
#ifndef BENCH_VIRTUAL_BENCH_DEVICE_H
#define BENCH_VIRTUAL_BENCH_DEVICE_H

#include <memory>
#include <string>

#include "device.h"
#include "virtual_device.h"

class VirtualBenchDevice : public BenchDevice {
public:
    // `countsIoctls`: the transport answers the readers' usbfs ioctls itself,
    // so their count is the device's to give. `deviceSideIoctlObject`: see
    // BenchDevice.
    VirtualBenchDevice(std::unique_ptr<VirtualDevice> device, bool countsIoctls, std::string deviceSideIoctlObject);

    void plug() override;
    void unplug() override;
    void sendReport(Report report) override;
    void serveReports(unsigned count, ReportGenerator generator) override;
    void dropReports() override;
    bool waitForIdleReader(std::chrono::milliseconds timeout) override;
    long reportsDelivered() override;
    bool waitForDelivered(long total, std::chrono::milliseconds timeout) override;
    long ioctls() override;
    std::string deviceSideIoctlObject() const override { return deviceSideIoctlObject_; }

private:
    std::unique_ptr<VirtualDevice> device_;
    bool countsIoctls_;
    std::string deviceSideIoctlObject_;
};

#endif
