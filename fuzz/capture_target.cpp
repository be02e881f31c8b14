// The capture readers and the replay on any bytes. The input's first byte
// picks the replay's options (see optionsOf); the rest is the capture file,
// read as usbsim reads one: usbmon's text, or pcap or pcapng by its first
// bytes.
//
// What must hold: an error names the file, is one short line a terminal
// shows as it is, and comes without events or steps; a text capture's times
// count on across its clock's wraps, each within a wrap after the one before
// and less than half a wrap before it; a pcap's stay within their range. A
// replay has steps, no more than two and a pause for each event of the
// capture; each gap is one pause, within the script's limit, and the whole
// within the replay's; it prints as a script that parses back into the same
// steps. What a capture holds of the device's descriptors, found among the
// device's events or any, is each descriptor whole by its own length fields,
// once, and notices of one short line each.
#include <linux/usb/ch9.h>
#include <linux/hid.h>

#include <string>

#include "capture.h"
#include "fuzz_targets.h"
#include "recorded_descriptors.h"
#include "replay.h"
#include "script.h"

namespace {

// A larger input finds nothing a smaller one does not, only slower.
constexpr size_t kMaxInputBytes = 1 << 20;
constexpr size_t kMaxErrorBytes = 512;

ReplayOptions optionsOf(uint8_t byte) {
    static const double kSpeeds[] = {1, 2, 0.5, 0.001, 1000, 0.01, 100, 1.5};
    ReplayOptions options;
    options.asFastAsAsked = (byte & 1) != 0;
    options.speed = kSpeeds[(byte >> 1) & 7];
    switch ((byte >> 4) & 3) {
    case 1: options.from = 1000000; break;
    case 2: options.from = 500000, options.to = 2000000; break;
    case 3: options.to = 1000; break;
    default: break;
    }
    if ((byte & 0x40) != 0) {
        options.bus = 1;
        options.device = 2;
    }
    return options;
}

void checkError(const std::string& error, const std::string& path) {
    fuzzCheck(error.compare(0, path.size(), path) == 0, "an error names the file first");
    fuzzCheck(error.size() <= path.size() + kMaxErrorBytes, "an error is short");
    for (unsigned char c : error) {
        fuzzCheck(c >= 0x20 && c < 0x7f, "an error is one line of bytes a terminal shows as they are");
    }
}

void checkTimes(const std::vector<CaptureEvent>& events, bool text) {
    for (size_t i = 0; i < events.size(); ++i) {
        const int64_t micros = events[i].micros;
        if (text) {
            // Each event a time within the clock, plus the wraps: one more at most, when it reads as half a
            // wrap or more before the last.
            const int64_t before = i == 0 ? 0 : events[i - 1].micros;
            fuzzCheck(micros >= 0 && micros >= before - kTextClockWrapMicros / 2 &&
                          micros - before < kTextClockWrapMicros,
                      "a text event comes within half a wrap of the clock before the one before it, and within "
                      "a wrap after it");
        } else {
            fuzzCheck(micros >= 0 && micros <= kMaxPcapSeconds * 1000000 + 999999, "a pcap time is in its range");
        }
    }
}

void checkReplay(const ReplayResult& replay, size_t events) {
    fuzzCheck(!replay.steps.empty(), "a replay has steps");
    // A device back under another number is an unplug and a plug at one time.
    fuzzCheck(replay.steps.size() <= 3 * events + 1, "a replay has two steps and a pause at most for each event");
    const auto kMaxPause = std::chrono::seconds(kMaxDurationSeconds);
    std::chrono::milliseconds total{};
    bool pauseBefore = false;
    for (const Step& step : replay.steps) {
        if (step.kind == Step::Kind::Pause) {
            fuzzCheck(step.duration.count() > 0 && step.duration <= kMaxPause, "a pause is within the script's limit");
            fuzzCheck(!pauseBefore, "a gap is one pause");
            total += step.duration;
        }
        pauseBefore = step.kind == Step::Kind::Pause;
        fuzzCheck(step.bytes.size() <= kMaxReportBytes, "a report holds at most 64 bytes");
    }
    fuzzCheck(total <= std::chrono::seconds(kMaxReplaySeconds), "a replay lasts no longer than it may");
    const ParseResult printed = parseScript(formatScript(replay.steps), "printed");
    fuzzCheck(printed.error.empty() && printed.steps.size() == replay.steps.size(), "the printed replay parses");
    for (size_t i = 0; i < printed.steps.size() && printed.error.empty(); ++i) {
        const Step& a = printed.steps[i];
        const Step& b = replay.steps[i];
        fuzzCheck(a.kind == b.kind && a.bytes == b.bytes && a.duration == b.duration &&
                      a.kernelDriver == b.kernelDriver && a.urbStatus == b.urbStatus,
                  "the printed replay parses back into its steps");
    }
}

void checkDescriptors(const RecordedDescriptors& recorded, const std::string& path) {
    const std::vector<RecordedDescriptor>& found = recorded.descriptors;
    for (size_t i = 0; i < found.size(); ++i) {
        const RecordedDescriptor& d = found[i];
        const std::vector<uint8_t>& b = d.bytes;
        switch (d.descriptorType) {
        case USB_DT_DEVICE:
            fuzzCheck(b.size() == USB_DT_DEVICE_SIZE && b[0] == USB_DT_DEVICE_SIZE && b[1] == USB_DT_DEVICE,
                      "a device descriptor is its 18 bytes");
            break;
        case USB_DT_CONFIG:
            fuzzCheck(b.size() >= USB_DT_CONFIG_SIZE && b[1] == USB_DT_CONFIG &&
                          static_cast<size_t>(b[2] | b[3] << 8) == b.size(),
                      "a configuration is its wTotalLength");
            break;
        case USB_DT_STRING:
            fuzzCheck(b.size() >= 2 && static_cast<size_t>(b[0]) == b.size() && b[1] == USB_DT_STRING,
                      "a string is its bLength");
            break;
        case HID_DT_REPORT:
            fuzzCheck(!b.empty() && d.languageId == 0, "a report descriptor is interface 0's and holds bytes");
            break;
        default: fuzzCheck(false, "a descriptor is one that the device serves");
        }
        for (size_t j = 0; j < i; ++j) {
            fuzzCheck(found[j].descriptorType != d.descriptorType || found[j].descriptorIndex != d.descriptorIndex ||
                          found[j].languageId != d.languageId,
                      "a descriptor is found once");
        }
    }
    for (const std::string& notice : recorded.notices) {
        checkError(notice, path);
    }
}

}  // namespace

void fuzzCapture(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInputBytes) {
        return;
    }
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path = "capture";
    const CaptureReadResult capture = readCapture(bytes, path);
    if (!capture.error.empty()) {
        checkError(capture.error, path);
        fuzzCheck(capture.events.empty(), "a capture with an error has no events");
        return;
    }
    fuzzCheck(!capture.events.empty(), "a capture that is read has events");
    // Every pcap file holds zeros in its header, which the text may not.
    checkTimes(capture.events, parseUsbmonText(bytes, path).error.empty());
    // On every event, not only those the replay picks as the device's.
    checkDescriptors(recordedDescriptors(capture.events, path), path);
    const ReplayResult replay = stepsFromCapture(capture.events, optionsOf(data[0]), path);
    if (!replay.error.empty()) {
        checkError(replay.error, path);
        fuzzCheck(replay.steps.empty(), "a replay with an error has no steps");
        return;
    }
    checkReplay(replay, capture.events.size());
    checkDescriptors(replay.recorded, path);
}
