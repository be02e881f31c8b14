#include "replay.h"

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "device_ids.h"

namespace {

const char kReplayHelpFormat[] = R"(Replay (instead of --script):
  --replay CAPTURE       plays back what the device did in a usbmon capture:
                         usbmon's text or a pcap/pcapng file (tcpdump,
                         Wireshark); the reports of IN 0x81 at their recorded
                         times, its stalls and errors, unplugs and plugs;
                         read once (a pipe or a FIFO will do), at most 64 MiB
  --speed FACTOR         faster (2) or slower (0.5) than recorded, 0.001 to
                         1000; a replay lasts at most 86400 s at its speed
  --as-fast-as-asked     the reports without their gaps; plugs and unplugs
                         keep their times
  --from SECONDS, --to SECONDS
                         only that part of the capture, counted from the
                         device's first event: 0 to 1e9, --to after --from,
                         --from before the device's last event
  --device BUS:DEV       the device by its number, not by its ids %s
  --errors-as-halts      on a transport that cannot fail one transfer
                         (--gadget), plays the capture's -EPROTO and
                         -EOVERFLOW as a halt, as its stalls: the read fails
                         as stalled; without it such a replay is refused
  --print-script         writes the replay as a usbsim script, runs nothing
)";

static_assert(kMaxCaptureBytes == 64 << 20, "the help above names the limit");

// Both limits are also written out in the help and in takeReplayOption()'s message, so a change
// here has to be made there too.
constexpr double kMinSpeed = 0.001;
constexpr double kMaxSpeed = 1000;
static_assert(kMaxReplaySeconds == 86400, "the help above names the limit");

// Microseconds as seconds, the way the options take them: 1.5, not 1.500000.
std::string seconds(double micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", micros / 1e6);
    return text;
}

bool parseSeconds(const char* text, int64_t& micros) {
    const double seconds = isDecimal(text) ? std::strtod(text, nullptr) : -1;
    if (!(seconds >= 0) || seconds > 1e9) {
        return false;
    }
    micros = std::llround(seconds * 1e6);
    return true;
}

bool parseAddress(const char* text, int& bus, int& device) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text || std::strspn(text, "0123456789") != static_cast<size_t>(colon - text) ||
        !isWholeDecimal(colon + 1)) {
        return false;
    }
    // A number too big for a long reads as LONG_MAX, past the limit too.
    const long busNumber = std::strtol(text, nullptr, 10);
    const long deviceNumber = std::strtol(colon + 1, nullptr, 10);
    if (busNumber < 1 || busNumber > 65535 || deviceNumber < 1 || deviceNumber > 127) {
        return false;
    }
    bus = static_cast<int>(busNumber);
    device = static_cast<int>(deviceNumber);
    return true;
}

// The device descriptor's ids, when `event` completes a read of one.
bool deviceDescriptorIds(const CaptureEvent& event, uint16_t& vendor, uint16_t& product) {
    const std::vector<uint8_t>& d = event.data;
    if (event.type != 'C' || event.transfer != CaptureEvent::Transfer::Control || !event.in || event.endpoint != 0 ||
        event.status != 0 || d.size() < 12 || d[0] != USB_DT_DEVICE_SIZE || d[1] != USB_DT_DEVICE) {
        return false;
    }
    const usb_device_descriptor device = DescriptorInRun{d.data(), d.size()}.as<usb_device_descriptor>();
    vendor = le16toh(device.idVendor);
    product = le16toh(device.idProduct);
    return true;
}

// What a bound HID driver asks once it has the device: SET_IDLE, or its report descriptor.
bool isHidDriverRequest(const CaptureEvent& event) {
    const uint8_t* s = event.setup;
    return event.type == 'S' && event.endpoint == 0 && event.hasSetup &&
           ((s[0] == kClassToInterface && s[1] == HID_REQ_SET_IDLE) ||
            (s[0] == kStandardFromInterface && s[1] == USB_REQ_GET_DESCRIPTOR && s[3] == HID_DT_REPORT));
}

struct Timed {
    int64_t micros;
    Step step;
    int32_t line;  // of the capture's event that shows it (CaptureEvent)
    int32_t packet;
};

Step stepOf(Step::Kind kind) {
    Step step{};
    step.kind = kind;
    return step;
}

// The host had read every report of the capture before its unplug: the
// replay's unplug waits for the reads, which a fast one may outrun.
Step unplugStep() {
    Step step = stepOf(Step::Kind::Unplug);
    step.afterReads = true;
    return step;
}

// The step that an IN 0x81 interrupt transfer's completion shows; false for
// one that shows none.
bool stepOfCompletion(const CaptureEvent& event, Step& step) {
    switch (event.status) {
    case 0:
        step.kind = Step::Kind::Report;
        step.bytes.assign(event.data.begin(), event.data.begin() + std::min(event.data.size(), kMaxReportBytes));
        return true;
    case -EPIPE:
    case -EPROTO:
    case -EOVERFLOW:
        step.kind = Step::Kind::Fail;
        step.urbStatus = event.status;
        return true;
    case -ENODEV:
    case -ESHUTDOWN:
        step = unplugStep();
        return true;
    default:
        return false;  // taken back by the reader (-ENOENT, -ECONNRESET), or nothing a script can make
    }
}

// The device's part of the capture, in the order it happened; its events
// on endpoint 0 are moved out of `events` into `control`.
std::string deviceTimeline(std::vector<CaptureEvent>& events, const ReplayOptions& options,
                           const std::string& captureName, std::vector<Timed>& timeline,
                           std::vector<CaptureEvent>& control) {
    const bool byNumber = options.device != 0;
    bool found = false;
    bool plugged = false;
    int bus = 0;
    int device = 0;
    size_t plugIndex = 0;
    auto plug = [&](const CaptureEvent& event) {
        if (plugged) {
            // Back under another number with no transfer that showed it leave.
            timeline.push_back({event.micros, unplugStep(), event.line, event.packet});
        }
        found = plugged = true;
        bus = event.bus;
        device = event.device;
        plugIndex = timeline.size();
        timeline.push_back({event.micros, stepOf(Step::Kind::Plug), event.line, event.packet});
    };
    auto atTheDevice = [&](const CaptureEvent& event) { return plugged && event.bus == bus && event.device == device; };
    for (CaptureEvent& event : events) {
        const bool atOurNumber = atTheDevice(event);
        uint16_t vendor;
        uint16_t product;
        if (event.device != 0 && deviceDescriptorIds(event, vendor, product)) {
            const bool ours = byNumber ? event.bus == options.bus && event.device == options.device
                                       : vendor == kDeviceVendorId && product == kDeviceProductId;
            if (ours && !atOurNumber) {
                plug(event);
            } else if (!ours && atOurNumber) {
                // Another device has the number: ours left unseen.
                timeline.push_back({event.micros, unplugStep(), event.line, event.packet});
                plugged = false;
            }
            if (atTheDevice(event)) {
                control.push_back(std::move(event));
            }
            continue;
        }
        if (byNumber && !found && event.bus == options.bus && event.device == options.device) {
            plug(event);  // the capture began after the device was plugged in
        }
        if (!atTheDevice(event)) {
            continue;
        }
        if (isHidDriverRequest(event)) {
            timeline[plugIndex].step.kernelDriver = true;
        }
        if (event.endpoint == 0) {
            control.push_back(std::move(event));
            continue;
        }
        if (event.endpoint != 1 || !event.in || event.type == 'S') {
            continue;
        }
        if (event.transfer != CaptureEvent::Transfer::Interrupt) {
            static const char* const kNames[] = {"an isochronous", "an interrupt", "a control", "a bulk"};
            return captureName + ": endpoint 0x81 of device " + std::to_string(bus) + ":" + std::to_string(device) +
                   " is " + kNames[static_cast<int>(event.transfer)] +
                   " endpoint in this capture; usbsim replays the interrupt endpoint of " + deviceIdsText();
        }
        Step step{};
        if (!stepOfCompletion(event, step)) {
            continue;
        }
        plugged = plugged && step.kind != Step::Kind::Unplug;
        timeline.push_back({event.micros, step, event.line, event.packet});
    }
    if (!found) {
        if (byNumber) {
            return captureName + ": no transfers of device " + std::to_string(options.bus) + ":" +
                   std::to_string(options.device);
        }
        return captureName + ": no device " + deviceIdsText() +
               " (its device descriptor is read when it is plugged in: start the capture before that, or name "
               "the device with --device BUS:DEV)";
    }
    return "";
}

// The descriptors the capture holds whole, as Describe steps: the device
// the replay plays is the one recorded. One the model's device cannot be
// (another endpoint, a HID descriptor naming another report length) is left
// to the model's, with a notice, so that the steps hold together as a
// script's must.
std::vector<Step> describeSteps(RecordedDescriptors& recorded, const std::string& captureName) {
    std::vector<Step> steps;
    const Step* configuration = nullptr;
    const Step* report = nullptr;
    for (const RecordedDescriptor& descriptor : recorded.descriptors) {
        Step step = stepOf(Step::Kind::Describe);
        step.descriptorType = descriptor.descriptorType;
        step.descriptorIndex = descriptor.descriptorIndex;
        step.languageId = descriptor.languageId;
        step.bytes = descriptor.bytes;
        const std::string problem =
            statedDescriptorProblem({step.descriptorType, step.descriptorIndex, step.languageId, step.bytes});
        if (!problem.empty()) {
            recorded.notices.push_back(captureName + ": " +
                                       descriptorName(step.descriptorType, step.descriptorIndex, step.languageId) +
                                       " as recorded is not one usbsim serves (" + problem +
                                       "): the model's is served");
            continue;
        }
        steps.push_back(std::move(step));
    }
    for (const Step& step : steps) {
        configuration = step.descriptorType == USB_DT_CONFIG ? &step : configuration;
        report = step.descriptorType == HID_DT_REPORT ? &step : report;
    }
    if (configuration != nullptr || report != nullptr) {
        const Descriptors model = buildDescriptors(kDeviceVendorId, kDeviceProductId);
        const std::string problem = reportLengthProblem(configuration ? configuration->bytes : model.configuration,
                                                        report ? report->bytes.size() : model.report.size());
        if (!problem.empty()) {
            // Half of the pair from the capture and half from the model would not fit: both are the model's.
            steps.erase(std::remove_if(steps.begin(), steps.end(),
                                       [](const Step& step) {
                                           return step.descriptorType == USB_DT_CONFIG ||
                                                  step.descriptorType == HID_DT_REPORT;
                                       }),
                        steps.end());
            recorded.notices.push_back(captureName + ": the recorded " +
                                       std::string(configuration ? "configuration" : "report descriptor") +
                                       " does not fit the model's " +
                                       (configuration ? "report descriptor" : "configuration") + " (" + problem +
                                       "): the model's configuration and report descriptor are served");
        }
    }
    return steps;
}

}  // namespace

std::string placeText(const ReplayPlace& place, const std::string& captureName) {
    return capturePlace(place.line, place.packet, captureName) + ", at " + seconds(static_cast<double>(place.micros)) + " s";
}

std::string replayHelp() {
    // The text is a format string, so a literal percent sign in it would have to be doubled. The
    // ids have the 16 spare bytes and the place of the "%s"; snprintf() cuts off anything longer.
    char help[sizeof kReplayHelpFormat + 16];
    std::snprintf(help, sizeof help, kReplayHelpFormat, deviceIdsText().c_str());
    return help;
}

const std::vector<CommandLineOption>& replayCommandLineOptions() {
    static const std::vector<CommandLineOption> options = {
        {"--replay", "CAPTURE"},  {"--speed", "FACTOR"}, {"--as-fast-as-asked", ""},
        {"--from", "SECONDS"},    {"--to", "SECONDS"},   {"--device", "BUS:DEV"},
        {"--errors-as-halts", ""}, {"--print-script", ""}};
    return options;
}

std::string replayUsage() {
    std::string text;
    for (const CommandLineOption& option : replayCommandLineOptions()) {
        const std::string spelled = option.name + (option.valueName.empty() ? "" : " " + option.valueName);
        text += text.empty() ? spelled : " [" + spelled + "]";
    }
    return text;
}

bool takeReplayOption(const std::string& option, const char* value, ReplayOptions& options, std::string& error) {
    options.modifierGiven = options.modifierGiven || option != "--replay";
    if (option == "--as-fast-as-asked" || option == "--print-script" || option == "--errors-as-halts") {
        (option == "--print-script" ? options.printScript
         : option == "--errors-as-halts" ? options.errorsAsHalts
                                         : options.asFastAsAsked) = true;
        return true;
    }
    if (value == nullptr) {
        error = "'" + option + "' needs a value";
        return false;
    }
    bool good = true;
    if (option == "--replay") {
        options.capturePath = value;
        good = !options.capturePath.empty();
    } else if (option == "--speed") {
        options.speed = isDecimal(value) ? std::strtod(value, nullptr) : 0;
        good = options.speed >= kMinSpeed && options.speed <= kMaxSpeed;
    } else if (option == "--from" || option == "--to") {
        good = parseSeconds(value, option == "--from" ? options.from : options.to);
    } else {
        good = parseAddress(value, options.bus, options.device);
    }
    if (!good) {
        static const char* const kExpected[][2] = {{"--replay", "the name of a capture file"},
                                                   {"--speed", "a factor from 0.001 to 1000, such as 2 or 0.5"},
                                                   {"--from", "seconds, such as 1.5"},
                                                   {"--to", "seconds, such as 1.5"},
                                                   {"--device", "BUS:DEV, such as 1:2"}};
        for (const auto& expected : kExpected) {
            if (option == expected[0]) {
                error = "'" + option + "' expects " + expected[1] + ", not '" + value + "'";
            }
        }
        return false;
    }
    return true;
}

std::string replayOptionsConflict(const ReplayOptions& options, bool scriptGiven) {
    if (!options.capturePath.empty()) {
        if (scriptGiven) {
            return "a replay is the script: '--replay' and '--script' do not go together";
        }
        if (options.to >= 0 && options.to <= options.from) {
            return "'--to " + seconds(options.to) + "' is not after '--from " + seconds(options.from) +
                   "': the part replayed ends after it starts";
        }
        return "";
    }
    if (options.modifierGiven) {
        return "'--speed', '--as-fast-as-asked', '--from', '--to', '--device', '--errors-as-halts' and "
               "'--print-script' go with '--replay'";
    }
    return "";
}

ReplayResult stepsFromCapture(std::vector<CaptureEvent> events, const ReplayOptions& options,
                              const std::string& captureName) {
    ReplayResult result;
    std::vector<Timed> timeline;
    // One step an event at most, but for a replug: grown by doubling instead, a long capture's
    // timeline would cost up to twice as much, and half again while it moves.
    timeline.reserve(events.size());
    std::vector<CaptureEvent> control;
    result.error = deviceTimeline(events, options, captureName, timeline, control);
    events = {};  // all the steps need is in the timeline: a long capture's events cost as much again
    if (!result.error.empty()) {
        return result;
    }
    result.recorded = recordedDescriptors(control, captureName);
    control = {};
    const int64_t start = timeline.front().micros + options.from;
    const int64_t end = options.to < 0 ? INT64_MAX : timeline.front().micros + options.to;
    const int64_t last = std::max_element(timeline.begin(), timeline.end(), [](const Timed& a, const Timed& b) {
                             return a.micros < b.micros;
                         })->micros;
    if (start > last) {
        result.error = captureName + ": '--from " + seconds(options.from) + "' is past the device's last event, " +
                       seconds(last - timeline.front().micros) + " s after its first";
        return result;
    }
    // At most a pause before each step, and the plug the window opens with.
    result.steps.reserve(2 * timeline.size() + 1);
    result.places.reserve(2 * timeline.size() + 1);
    auto add = [&](Step step, const Timed& timed) {
        result.steps.push_back(std::move(step));
        result.places.push_back({timed.line, timed.packet, timed.micros - timeline.front().micros});
    };
    // The device as it was when the window opens.
    const Timed* plugged = nullptr;
    size_t first = 0;
    for (; first < timeline.size() && timeline[first].micros < start; ++first) {
        const Step& step = timeline[first].step;
        if (step.kind == Step::Kind::Plug || step.kind == Step::Kind::Unplug) {
            plugged = step.kind == Step::Kind::Plug ? &timeline[first] : nullptr;
        }
    }
    if (plugged) {
        add(plugged->step, *plugged);
    }
    int64_t anchor = start;  // the last plug's or unplug's time
    int64_t doneMs = 0;
    for (size_t i = first; i < timeline.size() && timeline[i].micros <= end; ++i) {
        Timed& timed = timeline[i];
        const bool keepsItsTime = timed.step.kind == Step::Kind::Plug || timed.step.kind == Step::Kind::Unplug;
        if (keepsItsTime) {
            anchor = timed.micros;
        }
        const int64_t at = options.asFastAsAsked && !keepsItsTime ? anchor : timed.micros;
        const double exactMs = static_cast<double>(at - start) / options.speed / 1000;
        if (exactMs > kMaxReplaySeconds * 1000.0) {
            // Within this, each gap is one pause, and the steps are no more than the capture's events.
            result.steps.clear();
            result.places.clear();
            result.error = captureName + ": the replay would last longer than " + std::to_string(kMaxReplaySeconds) +
                           " s, the most it may (the device's event at " + seconds(at - timeline.front().micros) +
                           " s would come " + seconds(exactMs * 1000) +
                           " s into it): replay a part with --from and --to, or faster with --speed";
            return result;
        }
        const int64_t ms = std::llround(exactMs);
        if (ms > doneMs) {
            Step pause = stepOf(Step::Kind::Pause);
            pause.duration = std::chrono::milliseconds(ms - doneMs);
            result.steps.push_back(pause);
            result.places.push_back({});
            doneMs = ms;
        }
        add(std::move(timed.step), timed);  // the timeline's own is left behind, not needed again
    }
    if (!result.steps.empty()) {
        std::vector<Step> described = describeSteps(result.recorded, captureName);
        result.places.insert(result.places.begin(), described.size(), ReplayPlace{});
        result.steps.insert(result.steps.begin(), std::make_move_iterator(described.begin()),
                            std::make_move_iterator(described.end()));
    }
    if (result.steps.empty()) {
        result.error = captureName + ": nothing of the device from '--from " + seconds(options.from) + "' to '--to " +
                       seconds(options.to) + "': it was unplugged all that time";
    }
    return result;
}

ReplayResult loadReplay(const ReplayOptions& options, const std::string& bytes) {
    CaptureReadResult capture = readCapture(bytes, options.capturePath);
    if (!capture.error.empty()) {
        ReplayResult result;
        result.error = capture.error;
        return result;
    }
    return stepsFromCapture(std::move(capture.events), options, options.capturePath);
}
