// The device the benchmark drives, whatever carries it to the readers.
//
// Readers and measures take a BenchDevice and never know which transport
// serves it: the emulated device today; another transport adds a class and a
// BenchTransport of its own, and main picks one.
#ifndef BENCH_DEVICE_H
#define BENCH_DEVICE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BenchDevice {
public:
    using Report = std::vector<uint8_t>;
    using ReportGenerator = std::function<Report(unsigned)>;

    virtual ~BenchDevice() = default;

    // Plugs the device in, with a kernel driver holding interface 0 until a
    // reader detaches it.
    virtual void plug() = 0;
    virtual void unplug() = 0;
    // Queues one report for the next read.
    virtual void sendReport(Report report) = 0;
    // Answers the next `count` reads at once with generator(0), generator(1), ...
    virtual void serveReports(unsigned count, ReportGenerator generator) = 0;
    // Forgets queued reports and ends serveReports().
    virtual void dropReports() = 0;
    // Waits until a read waits on the device with no report queued.
    virtual bool waitForIdleReader(std::chrono::milliseconds timeout) = 0;
    // Reports that reached a reader since the device was made.
    virtual long reportsDelivered() = 0;
    virtual bool waitForDelivered(long total, std::chrono::milliseconds timeout) = 0;
    // usbfs ioctls answered since the device was made; -1 where the transport
    // cannot count them.
    virtual long ioctls() = 0;
    // The shared object whose ioctl() callgrind must leave out of a reader's
    // instructions because it is the device's work, not the reader's; empty
    // when the device lives outside the reader.
    virtual std::string deviceSideIoctlObject() const = 0;
};

using DeviceFactory = std::function<std::unique_ptr<BenchDevice>()>;

struct BenchTransport {
    // How the results name the device, e.g. "the emulated device (umockdev 0.17.16)".
    std::string description;
    // Runs first thing in main; may start the process again.
    std::function<void(int argc, char** argv)> prepare;
    DeviceFactory makeDevice;
};

#endif
