#include "transport_fixture.h"

#include <cstdlib>
#include <thread>

#include "time_bounds.h"
#include "umockdev_transport.h"
#include "usb_sysfs.h"

using namespace std::chrono_literals;

TransportFactory reachingTheEmulatedHost(TransportKind kind, UsbfsHost*& host) {
    TransportFactory factory = transportFactory(kind);
    if (kind != TransportKind::Emulator) {
        return factory;
    }
    return [factory, &host](DeviceModel& model) {
        std::unique_ptr<Transport> made = factory(model);
        host = &static_cast<UmockdevTransport&>(*made).host();
        return made;
    };
}

OnTransport::~OnTransport() {
    if (emulatedHost != nullptr) {
        emulatedHost->releaseHeldClaim();
    }
}

void OnTransport::SetUp() {
    std::string why;
    ASSERT_TRUE(transportReady(transport.kind, why)) << why;
}

void OnTransport::plug(bool kernelDriver, int address) {
    std::string error;
    hostsReads_.reset();
    reportsDelivered_ = 0;
    ASSERT_TRUE(device.plug(kernelDriver, address, &error)) << error;
    if (!transport.counts.whyNoSubmittedReads.empty()) {
        const Descriptors& descriptors = device.descriptors();
        hostsReads_ = std::make_unique<UsbmonReads>(
            findUsbDevice(vendorIdOf(descriptors), productIdOf(descriptors)).devnode);
        ASSERT_TRUE(hostsReads_->valid()) << "usbmon cannot tell the host's reads of the device";
    }
}

std::unique_ptr<ChildProcess> OnTransport::start(std::vector<std::string> argv, std::vector<std::string> env) {
    ChildOptions options;
    options.extraEnv = std::move(env);
    options.interruptRoute = transport.interruptRoute;
    return std::make_unique<ChildProcess>(std::move(argv), options);
}

std::unique_ptr<ChildProcess> OnTransport::reportmon(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), REPORTMON_PATH);
    return start(std::move(args), std::move(env));
}

void OnTransport::deliver(const std::vector<Bytes>& reports) {
    for (const Bytes& report : reports) {
        ASSERT_NO_FATAL_FAILURE(waitForTheReader());
        device.sendReport(report);
    }
    ASSERT_NO_FATAL_FAILURE(waitForTheReader());
    reportsDelivered_ += static_cast<long>(reports.size());
}

// A device controller with a FIFO (the gadget's) takes a report before the
// reader has started: only the host's completed reads say it has read them.
void OnTransport::waitForTheReader() {
    ASSERT_TRUE(device.waitForIdleReader(scaled(kReaderBound)));
    ASSERT_TRUE(device.waitUntilTheHostHasTheReports(scaled(kReaderBound))) << "the reader did not read them";
}

bool OnTransport::waitUntilReading() {
    if (transport.counts.whyNoSubmittedReads.empty()) {
        return device.waitForIdleReader(scaled(kReaderBound));
    }
    // The transport's own count of the host's reads, which waitForTheReader()
    // asked, comes from another reader of usbmon that may be ahead of ours:
    // a read ours has seen start may be one that has already ended.
    return hostsReads_ != nullptr && hostsReads_->waitUntilOneWaitsAfter(reportsDelivered_, scaled(kReaderBound));
}

int OnTransport::interruptThenSend(ChildProcess& child, const Bytes& last, int signals) {
    EXPECT_TRUE(waitUntilReading()) << "the reader never waited in its next read";
    for (int i = 0; i < signals; ++i) {
        child.interrupt();
        std::this_thread::sleep_for(scaled(100ms));
    }
    EXPECT_EQ(child.waitExit(scaled(300ms)), -1) << "reportmon stopped before its read returned";
    device.sendReport(last);
    return child.waitExit(scaled(kReaderBound));
}

int OnTransport::endRun(ChildProcess& child, const Bytes& last, bool& lastRead) {
    if (transport.counts.whyNoSubmittedReads.empty()) {
        lastRead = true;
        return interruptThenSend(child, last);
    }
    child.interrupt();
    device.sendReport(last);
    const int status = child.waitExit(scaled(kReaderBound));
    // The host read it long before the exit, which waits for the event thread.
    lastRead = device.waitUntilTheHostHasTheReports(scaled(std::chrono::milliseconds(500)));
    return status;
}

// ld.so splits LD_PRELOAD at spaces as well as colons, so a library in a
// folder whose name holds a space goes by its bare name, found through
// LD_LIBRARY_PATH, which is split at colons only.
std::vector<std::string> OnTransport::preloading(const std::vector<std::string>& libraries) {
    const char* preload = std::getenv("LD_PRELOAD");
    const char* path = std::getenv("LD_LIBRARY_PATH");
    std::string names = preload ? preload : "";
    std::string folders = path ? path : "";
    for (auto library = libraries.rbegin(); library != libraries.rend(); ++library) {
        folders = library->substr(0, library->rfind('/')) + (folders.empty() ? "" : ":") + folders;
    }
    for (const std::string& library : libraries) {
        names += ":" + library.substr(library.rfind('/') + 1);
    }
    return {"LD_PRELOAD=" + names, "LD_LIBRARY_PATH=" + folders};
}

std::chrono::milliseconds OnTransport::scaled(std::chrono::milliseconds base) const {
    return scaledBound(base, tolerancesOf(transport.kind).timeFactor);
}

