// The device on a transport, as the stories that hold on every transport see
// it: a fixture for tests of one transport (OnTransport) and one for the
// stories run on each (TransportTest, a test parameter per transport), with
// the lines reportmon prints and the helpers that pace a run.
#ifndef TESTS_TRANSPORT_FIXTURE_H
#define TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "left_behind.h"
#include "reportmon_lines.h"
#include "transport_names.h"
#include "transports.h"
#include "usbfs_host.h"
#include "usbmon_reads.h"
#include "virtual_device.h"

// What a VirtualDevice on `kind` is built with; on the emulator it also
// points `host` at the emulator's usbfs, the emulator's kernel, where a test
// plays what only a host's kernel does (a refused detach, a claim that
// waits). `host` stays null on every other transport.
TransportFactory reachingTheEmulatedHost(TransportKind kind, UsbfsHost*& host);

class OnTransport : public testing::Test {
protected:
    using Bytes = VirtualDevice::Bytes;

    explicit OnTransport(TransportKind kind)
        : transport(transportOf(kind)), device(reachingTheEmulatedHost(kind, emulatedHost)) {}
    // A device of other ids (VirtualDevice's).
    OnTransport(TransportKind kind, uint16_t vendorId, uint16_t productId)
        : transport(transportOf(kind)), device(reachingTheEmulatedHost(kind, emulatedHost), vendorId, productId) {}
    // A claim a test held and left is answered, so that its client can end.
    ~OnTransport() override;
    void SetUp() override;

    // Plugs the device in; a program started after it finds it configured.
    void plug(bool kernelDriver = false, int address = 1);
    // Starts `argv` as the transport needs a program that reads the device to
    // be started, with `env` added to its environment.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> env = {});
    // Starts reportmon with `args`.
    std::unique_ptr<ChildProcess> reportmon(std::vector<std::string> args = {}, std::vector<std::string> env = {});

    // Lets the reader take `reports` one after another, each once it waits for the next.
    void deliver(const std::vector<Bytes>& reports);
    // Waits until the reader has read every report sent and waits for the next.
    void waitForTheReader();
    // Waits until the reader waits in a read of the device: where the device
    // model sees the host's reads, until it sees one; elsewhere (the
    // gadget's, whose reads its controller takes) until the host's kernel
    // has a read of the device in flight after the reads of the reports
    // deliver() gave, as usbmon tells it.
    bool waitUntilReading();
    // SIGINT only clears a flag: the read under way must return before the
    // loop sees it. Once the reader waits in its read: `last` is the report
    // that ends that read; the exit status.
    int interruptThenSend(ChildProcess& child, const Bytes& last, int signals = 1);
    // Ends a run the same way, for a story about something else: where the
    // transport cannot see the reader wait (its reads are the controller's),
    // the Ctrl-C may come before the reader's next read, which `last` then
    // never reaches. `lastRead` says whether the host read it.
    int endRun(ChildProcess& child, const Bytes& last, bool& lastRead);
    // The environment that preloads `libraries` into a program, after what
    // this process preloads.
    static std::vector<std::string> preloading(const std::vector<std::string>& libraries);
    // Why the transport cannot make `fault` happen; empty when it can.
    std::string cannot(HostFault fault) const { return cannotMakeHappen(transport, fault); }
    // `base` stretched by the transport's timeFactor and the machine's (time_bounds.h).
    std::chrono::milliseconds scaled(std::chrono::milliseconds base) const;
    // The bound, before scaled(), of a wait for the reader to get somewhere:
    // to its next read, through a replug or to its end. A guest on a busy
    // machine may take many seconds for a replug (enumeration, usbhid's bind,
    // udev's event, the detach).
    static constexpr std::chrono::milliseconds kReaderBound{30000};

    const TransportInfo& transport;
    // The emulator's usbfs (see reachingTheEmulatedHost); null elsewhere.
    UsbfsHost* emulatedHost = nullptr;
    NothingLeftBehind nothingLeft;  // checked once the device is gone
    VirtualDevice device;

private:
    // The host's reads of the device of the last plug, where the device
    // model cannot see them; null elsewhere.
    std::unique_ptr<UsbmonReads> hostsReads_;
    // The reports deliver() has seen the host read since the last plug.
    long reportsDelivered_ = 0;
};

// The stories that hold on every transport: TEST_P(TransportTest subclass, ...),
// instantiated by each test binary for the transports it can serve.
class TransportTest : public OnTransport, public testing::WithParamInterface<TransportKind> {
protected:
    TransportTest() : OnTransport(GetParam()) {}
};

// The transports this test binary serves: each binary defines it once, in
// the file that says where it runs.
const std::vector<TransportKind>& servedTransports();

// Runs the stories of `suite` on every transport the binary serves, each
// test named for the story and then its transport ("Suite.Story/Emulator").
#define RUN_ON_EVERY_TRANSPORT(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::ValuesIn(servedTransports()), transportName)

#endif
