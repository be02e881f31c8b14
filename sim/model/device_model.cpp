#include "device_model.h"

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "usb_vocabulary.h"

namespace {


// -EPIPE is the URB status Linux gives for a stall. Unknown endpoints and unsupported control
// requests end here too, but only a halted endpoint adds to stalledTransfers.
DeviceModel::Answer stall() {
    return {-EPIPE, 0, {}};
}

// A short request is cut, not failed: a 64-byte report read with a length of 8 gives 8 bytes and
// status 0, and the remainder is not kept for the next read.
DeviceModel::Answer dataAnswer(const DeviceModel::Bytes& data, size_t wanted) {
    DeviceModel::Answer answer;
    answer.data.assign(data.begin(), data.begin() + std::min(wanted, data.size()));
    answer.length = static_cast<int>(answer.data.size());
    return answer;
}

}  // namespace

DeviceModel::Setup DeviceModel::Setup::parse(const uint8_t bytes[8]) {
    usb_ctrlrequest request;
    std::memcpy(&request, bytes, sizeof request);
    Setup setup;
    setup.requestType = request.bRequestType;
    setup.request = request.bRequest;
    setup.value = le16toh(request.wValue);
    setup.index = le16toh(request.wIndex);
    setup.length = le16toh(request.wLength);
    return setup;
}

DeviceModel::DeviceModel(uint16_t vendorId, uint16_t productId)
    : DeviceModel(buildDescriptors(vendorId, productId)) {}

DeviceModel::DeviceModel(Descriptors descriptors) : descriptors_(std::move(descriptors)) {}

void DeviceModel::setAnswerHandler(AnswerHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(handler);
}

void DeviceModel::countRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.ioctls;
}

void DeviceModel::countClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.claims;
    changed_.notify_all();
}

void DeviceModel::countRelease() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.releases;
    changed_.notify_all();
}

std::optional<DeviceModel::Answer> DeviceModel::submitIn(ClientId client, RequestId request, uint8_t endpoint,
                                                         size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return Answer{-ENODEV, 0, {}};
    }
    if (endpoint != kInEndpoint) {
        return stall();
    }
    ++counters_.inSubmitted;
    // Older transfers are answered first; this one waits behind them.
    std::optional<Answer> answer = pendingIn_.empty() ? nextInAnswerLocked(length) : std::nullopt;
    if (!answer) {
        pendingIn_.push_back({client, request, length});
    }
    inQueueChangedLocked();
    return answer;
}

DeviceModel::Answer DeviceModel::submitOut(ClientId, RequestId, uint8_t endpoint, const Bytes& data) {
    // Copied under the lock and called after it, so that an observer may call back into the model,
    // for example sendReport(), without a deadlock.
    std::function<void(const Bytes&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_) {
            return {-ENODEV, 0, {}};
        }
        if (endpoint != kOutEndpoint) {
            return stall();
        }
        if (outHalted_) {
            ++counters_.stalledTransfers;
            changed_.notify_all();
            return stall();
        }
        writes_.push_back(data);
        writeBytes_ += data.size();
        // The newest write stays whatever its size: a 2 MiB write pushes out all older ones and
        // remains alone. With 64-byte writes the count decides: the 1025th drops the first.
        while (writes_.size() > 1 && (writes_.size() > kKeptWrites || writeBytes_ > kKeptWriteBytes)) {
            writeBytes_ -= writes_.front().size();
            writes_.pop_front();
        }
        observer = writeObserver_;
        changed_.notify_all();
    }
    if (observer) {
        observer(data);
    }
    return {0, static_cast<int>(data.size()), {}};
}

DeviceModel::Answer DeviceModel::submitControl(ClientId, const Setup& setup, const Bytes& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return {-ENODEV, 0, {}};
    }
    return controlAnswerLocked(setup, data);
}

// The standard requests a host asks while it enumerates and configures the
// device, and the HID requests of generic readers; every other request
// stalls, as does a descriptor the device lacks: the device qualifier and
// other-speed configuration of a full-speed device, a string of an index or
// language it does not have, string 0 of a device without strings.
DeviceModel::Answer DeviceModel::controlAnswerLocked(const Setup& setup, const Bytes& data) {
    const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.value & 0xff);
    const bool toInterface0 = setup.index == 0;
    switch (setup.requestType) {
    case kStandardFromDevice:
        if (setup.request == USB_REQ_GET_DESCRIPTOR && type == USB_DT_DEVICE && index == 0) {
            return dataAnswer(descriptors_.device, setup.length);
        }
        if (setup.request == USB_REQ_GET_DESCRIPTOR && type == USB_DT_CONFIG && index == 0) {
            return dataAnswer(descriptors_.configuration, setup.length);
        }
        if (setup.request == USB_REQ_GET_DESCRIPTOR && type == USB_DT_STRING) {
            // String 0 is the list of languages, asked in language 0.
            const auto string = descriptors_.strings.find({index, index == 0 ? uint16_t{0} : setup.index});
            if (string != descriptors_.strings.end()) {
                return dataAnswer(string->second, setup.length);
            }
            break;
        }
        if (setup.request == USB_REQ_GET_CONFIGURATION) {
            return dataAnswer({configuration_}, setup.length);
        }
        if (setup.request == USB_REQ_GET_STATUS) {
            return dataAnswer({0, 0}, setup.length);
        }
        break;
    case kStandardToDevice:
        if (setup.request == USB_REQ_SET_CONFIGURATION && setup.value <= 1) {
            configuration_ = static_cast<uint8_t>(setup.value);
            return {};
        }
        break;
    case kStandardFromInterface:
        if (setup.request == USB_REQ_GET_DESCRIPTOR && toInterface0 && type == HID_DT_REPORT) {
            return dataAnswer(descriptors_.report, setup.length);
        }
        if (setup.request == USB_REQ_GET_DESCRIPTOR && toInterface0 && type == HID_DT_HID) {
            return dataAnswer(descriptors_.hid, setup.length);
        }
        if (setup.request == USB_REQ_GET_STATUS && toInterface0) {
            return dataAnswer({0, 0}, setup.length);
        }
        break;
    case kStandardToInterface:
        if (setup.request == USB_REQ_SET_INTERFACE && toInterface0 && setup.value == 0) {
            return {};
        }
        break;
    case kStandardToEndpoint:
        if (setup.request == USB_REQ_CLEAR_FEATURE && setup.value == USB_ENDPOINT_HALT) {
            return clearHaltLocked(setup.index);
        }
        break;
    case kClassToInterface:
        if (setup.request == HID_REQ_SET_IDLE && toInterface0) {
            return {0, static_cast<int>(data.size()), {}};
        }
        break;
    default:
        break;
    }
    return stall();
}

// Clearing a halt that is not there is no error: a host may clear at any time.
DeviceModel::Answer DeviceModel::clearHaltLocked(uint16_t endpoint) {
    // No delivery is needed after the IN halt is cleared: a halted endpoint fails transfers at
    // once, so none is waiting. The next submitIn() takes the event behind the halt.
    if (endpoint == kInEndpoint) {
        inHalted_ = false;
        ++counters_.inHaltClears;
    } else if (endpoint == kOutEndpoint) {
        outHalted_ = false;
        ++counters_.outHaltClears;
    } else {
        return stall();
    }
    changed_.notify_all();
    return {};
}

bool DeviceModel::cancel(ClientId client, RequestId request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both ids must match: the same request id under another client is a different transfer. The
    // lock makes this exclusive with delivery, so a request is either taken back here or answered,
    // never both.
    auto found = std::find_if(pendingIn_.begin(), pendingIn_.end(), [&](const PendingIn& in) {
        return in.client == client && in.request == request;
    });
    if (found == pendingIn_.end()) {
        return false;
    }
    pendingIn_.erase(found);
    changed_.notify_all();
    return true;
}

void DeviceModel::clientGone(ClientId client) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingIn_.erase(std::remove_if(pendingIn_.begin(), pendingIn_.end(),
                                    [&](const PendingIn& in) { return in.client == client; }),
                     pendingIn_.end());
    changed_.notify_all();
}

void DeviceModel::plug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugged_) {
        return;
    }
    plugged_ = true;
    // A replugged device is back in configuration 1, whatever was set before. Events queued while
    // it was unplugged are kept for its first reader.
    configuration_ = 1;
    changed_.notify_all();
}

void DeviceModel::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return;
    }
    plugged_ = false;
    inEvents_.clear();
    serveCount_ = 0;
    served_ = 0;
    inHalted_ = false;
    outHalted_ = false;
    std::deque<PendingIn> waiting;
    waiting.swap(pendingIn_);
    for (const PendingIn& in : waiting) {
        answerLocked(in, {-ENODEV, 0, {}});
    }
    inQueueChangedLocked();
}

bool DeviceModel::isPlugged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

void DeviceModel::sendReport(Bytes report) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueInEventLocked({InEvent::Kind::Report, std::move(report), 0});
}

void DeviceModel::serveReports(unsigned count, std::function<Bytes(unsigned)> generator) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new run replaces the old one and counts from 0. With count 3 and one transfer waiting,
    // that one gets generator(0) in this call and the next two submitted get generator(1) and
    // generator(2).
    serveCount_ = count;
    served_ = 0;
    generator_ = std::move(generator);
    deliverLocked();
}

void DeviceModel::dropReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    inEvents_.clear();
    serveCount_ = 0;
    served_ = 0;
    inQueueChangedLocked();
}

void DeviceModel::setInQueueObserver(std::function<void(size_t)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    inQueueObserver_ = std::move(observer);
    if (inQueueObserver_) {
        inQueueObserver_(inEvents_.size());
    }
}

void DeviceModel::failNextTransfer(int urbStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueInEventLocked({InEvent::Kind::Failure, {}, urbStatus});
}

void DeviceModel::haltInEndpoint() {
    std::lock_guard<std::mutex> lock(mutex_);
    queueInEventLocked({InEvent::Kind::Halt, {}, 0});
}

void DeviceModel::haltOutEndpoint() {
    std::lock_guard<std::mutex> lock(mutex_);
    // OUT transfers never wait, so there is nothing to deliver; the next submitOut() sees the
    // flag.
    outHalted_ = true;
}

void DeviceModel::queueInEventLocked(InEvent event) {
    inEvents_.push_back(std::move(event));
    deliverLocked();
}

void DeviceModel::setWriteObserver(std::function<void(const Bytes&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeObserver_ = std::move(observer);
}

std::vector<DeviceModel::Bytes> DeviceModel::writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {writes_.begin(), writes_.end()};
}

DeviceModel::Counters DeviceModel::counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

bool DeviceModel::waitFor(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tested at once and after each wake-up, with the mutex held: pred must use the counters it is
    // given and not call counters().
    return changed_.wait_for(lock, timeout, [&] { return pred(counters_); });
}

bool DeviceModel::waitForIdleReader(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return inEvents_.empty() && !pendingIn_.empty(); });
}

void DeviceModel::answerLocked(const PendingIn& in, const Answer& answer) {
    if (answer_) {
        answer_(in.client, in.request, answer);
    }
}

// A halted endpoint stalls; otherwise the oldest queued event, then a
// generated report.
std::optional<DeviceModel::Answer> DeviceModel::nextInAnswerLocked(size_t length) {
    // Generated only when a transfer is there to take it, and queued to follow the same path as
    // sent reports. The generator runs under the mutex, so it must not call the model.
    if (!inHalted_ && inEvents_.empty() && served_ < serveCount_) {
        inEvents_.push_back({InEvent::Kind::Report, generator_(served_++), 0});
    }
    // A halt is used up by the transfer that reaches it, which is the first to stall. With report
    // A, a halt and report B queued, three reads give A, -EPIPE, -EPIPE; B stays queued until the
    // halt is cleared.
    if (!inHalted_ && !inEvents_.empty() && inEvents_.front().kind == InEvent::Kind::Halt) {
        inEvents_.pop_front();
        inHalted_ = true;
    }
    if (inHalted_) {
        ++counters_.stalledTransfers;
        return stall();
    }
    if (inEvents_.empty()) {
        return std::nullopt;
    }
    InEvent event = std::move(inEvents_.front());
    inEvents_.pop_front();
    // Passed on as queued: a queued -EPIPE neither halts the endpoint nor adds to
    // stalledTransfers.
    if (event.kind == InEvent::Kind::Failure) {
        return Answer{event.status, 0, {}};
    }
    ++counters_.reportsDelivered;
    return dataAnswer(event.report, length);
}

// Hands queued events to the oldest IN transfers still waiting.
void DeviceModel::deliverLocked() {
    while (!pendingIn_.empty()) {
        std::optional<Answer> answer = nextInAnswerLocked(pendingIn_.front().length);
        if (!answer) {
            break;
        }
        PendingIn in = pendingIn_.front();
        pendingIn_.pop_front();
        answerLocked(in, *answer);
    }
    inQueueChangedLocked();
}

void DeviceModel::inQueueChangedLocked() {
    counters_.inQueuedPeak = std::max(counters_.inQueuedPeak, inEvents_.size());
    if (inQueueObserver_) {
        inQueueObserver_(inEvents_.size());
    }
    changed_.notify_all();
}
