// The emulated 2833:0002 HID device, without any transport.
//
// How a transport drives it:
// - Each host-side party (an open usbfs file, or the one USB/IP connection)
//   is a ClientId the transport picks; each request that may wait is a
//   RequestId the transport picks, unique among its requests (a URB's address
//   and client, a USB/IP seqnum).
// - submitIn/submitOut/submitControl return the answer when there is one at
//   once. An IN transfer on 0x81 with no report ready returns nothing: its
//   answer comes later through the AnswerHandler, when a report, a fault or an
//   unplug arrives. cancel() takes back a request that has no answer yet.
// - clientGone() drops a client's pending requests unanswered, as a kernel
//   does when the last file of a process closes.
// - Claims, the kernel driver and its detach are the host's, not the
//   device's: the emulator's usbfs keeps them (umockdev/usbfs_host.h), a
//   real kernel its own. countClaim() and countRelease() keep their counts
//   beside the device's.
// - plug()/unplug() are called by the owner (the VirtualDevice facade), before
//   the transport shows the device and after it has taken it away.
//
// All state is guarded by one mutex. The AnswerHandler is called with that
// mutex held, so that once cancel() says a request was answered, the handler
// has returned: it must not call back into the model or block for long.
#ifndef SIM_DEVICE_MODEL_H
#define SIM_DEVICE_MODEL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "device_ids.h"

class DeviceModel {
public:
    using Bytes = std::vector<uint8_t>;
    using ClientId = uint64_t;
    using RequestId = uint64_t;

    struct Counters {
        int claims = 0;             // successful claims of interface 0
        int releases = 0;           // releases of a claimed interface 0
        int inSubmitted = 0;        // IN transfers submitted (reads started)
        int reportsDelivered = 0;   // IN transfers completed with data
        int stalledTransfers = 0;   // transfers failed with -EPIPE by a halted endpoint
        int inHaltClears = 0;       // CLEAR_FEATURE(ENDPOINT_HALT) of IN 0x81, halted or not
        int outHaltClears = 0;      // the same of OUT 0x01
        long ioctls = 0;            // requests the transport answered (usbfs ioctls, USB/IP commands)
        size_t inQueuedPeak = 0;    // the most IN events that waited for transfers at once
    };

    // The 8 bytes of a control transfer's setup stage.
    struct Setup {
        uint8_t requestType = 0;
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        uint16_t length = 0;
        static Setup parse(const uint8_t bytes[8]);
    };

    // The end of a transfer: a URB status (0 or a negative errno such as
    // -EPIPE, -EOVERFLOW, -EPROTO, -ENODEV) and, for IN, the data. `length` is
    // the actual length: data.size() for IN, the bytes taken for OUT.
    struct Answer {
        int status = 0;
        int length = 0;
        Bytes data;
    };
    using AnswerHandler = std::function<void(ClientId, RequestId, const Answer&)>;

    explicit DeviceModel(uint16_t vendorId = kDeviceVendorId, uint16_t productId = kDeviceProductId);
    // A device that answers with these descriptors (see withStated()).
    explicit DeviceModel(Descriptors descriptors);
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    const Descriptors& descriptors() const { return descriptors_; }  // fixed at construction

    // --- The transport's side -------------------------------------------
    void setAnswerHandler(AnswerHandler handler);
    void countRequest();
    void countClaim();
    void countRelease();

    std::optional<Answer> submitIn(ClientId client, RequestId request, uint8_t endpoint, size_t length);
    Answer submitOut(ClientId client, RequestId request, uint8_t endpoint, const Bytes& data);
    // `data` is what follows the setup stage of an OUT request; at most
    // `setup.length` bytes come back for an IN request.
    Answer submitControl(ClientId client, const Setup& setup, const Bytes& data);
    // True when the request was waiting and now never gets an answer; false
    // when it was answered already or is unknown.
    bool cancel(ClientId client, RequestId request);
    void clientGone(ClientId client);

    // --- The owner's side -------------------------------------------------
    // (VirtualDevice passes most of these on as they are.)
    void plug();
    // Answers every waiting IN transfer with -ENODEV.
    // What the device had not sent yet is lost, as it is on a real device:
    // queued reports, failures and halt, serveReports(), a halted endpoint.
    void unplug();
    bool isPlugged();

    // IN 0x81's events: sendReport, failNextTransfer and haltInEndpoint
    // queue one each, and each IN transfer takes the oldest, in the order
    // they were queued: one event, one transfer.
    //
    // An input report of 0 to 64 bytes.
    void sendReport(Bytes report);
    // Answers the next `count` IN transfers at once, the moment they are
    // submitted, with generator(0), generator(1), ... (after queued events).
    void serveReports(unsigned count, std::function<Bytes(unsigned)> generator);
    // Forgets queued events and ends serveReports().
    void dropReports();
    // How many IN events may wait before a stream holds back: the device's
    // own buffer, its firmware's queue of reports the host has not taken.
    // (A transport may hold a few more beyond it, TransportCounts::reportsAhead.)
    static constexpr size_t kStreamBacklog = 8;
    // Called with the number of IN events waiting, at once and whenever it
    // may have changed, until replaced (null to stop). It is called with the lock
    // held, as the AnswerHandler is, so that once this returns the old one
    // is no longer running: it must not call into the model.
    void setInQueueObserver(std::function<void(size_t)> observer);
    // A transfer that completes with this URB status (a negative errno, for
    // example -EPIPE, -EOVERFLOW or -EPROTO) instead of a report.
    void failNextTransfer(int urbStatus);
    // The endpoint halts: the transfer that takes this event and every one
    // after it fails with -EPIPE until the host clears the halt
    // (CLEAR_FEATURE(ENDPOINT_HALT)); the events behind it wait till then.
    void haltInEndpoint();
    // OUT 0x01 halts at once: every write fails with -EPIPE until cleared.
    void haltOutEndpoint();

    // How much of what OUT 0x01 received writes() keeps: the most recent
    // writes, at most this many and, but for the last one, this many bytes
    // in all, so that a host that writes for hours costs a bounded amount of
    // memory. (usbsim's `wait` looks at COMMAND's output, not at these.)
    static constexpr size_t kKeptWrites = 1024;
    static constexpr size_t kKeptWriteBytes = 1 << 20;

    // Called, without the lock, for every OUT transfer the device receives.
    void setWriteObserver(std::function<void(const Bytes&)> observer);
    // The most recent OUT transfers, oldest first (see kKeptWrites).
    std::vector<Bytes> writes();
    Counters counters();

    // Waits until pred(counters) holds, or the timeout passes.
    bool waitFor(const std::function<bool(const Counters&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a read is waiting on the device with no report queued.
    bool waitForIdleReader(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct PendingIn {
        ClientId client;
        RequestId request;
        size_t length;
    };
    // One event of IN 0x81: a report, or a failure (status), or a halt.
    struct InEvent {
        enum class Kind { Report, Failure, Halt } kind;
        Bytes report;
        int status = 0;
    };
    void answerLocked(const PendingIn& in, const Answer& answer);
    std::optional<Answer> nextInAnswerLocked(size_t length);
    void deliverLocked();
    void queueInEventLocked(InEvent event);
    void inQueueChangedLocked();
    Answer clearHaltLocked(uint16_t endpoint);
    Answer controlAnswerLocked(const Setup& setup, const Bytes& data);

    const Descriptors descriptors_;

    std::mutex mutex_;
    std::condition_variable changed_;
    AnswerHandler answer_;
    bool plugged_ = false;
    uint8_t configuration_ = 1;
    std::deque<InEvent> inEvents_;
    unsigned serveCount_ = 0;
    unsigned served_ = 0;
    std::function<Bytes(unsigned)> generator_;
    bool inHalted_ = false;
    bool outHalted_ = false;
    std::deque<PendingIn> pendingIn_;
    std::deque<Bytes> writes_;
    size_t writeBytes_ = 0;  // in writes_
    Counters counters_;
    std::function<void(const Bytes&)> writeObserver_;
    std::function<void(size_t)> inQueueObserver_;
};

#endif
