#include "recorded_descriptors.h"

#include <endian.h>

#include <algorithm>
#include <cerrno>

#include "descriptors.h"
#include "hex.h"

namespace {

// A host keeps a few requests open on endpoint 0 at most; a capture that
// shows more lost their completions, and the oldest are dropped.
constexpr size_t kMaxOpenRequests = 32;

// One GET_DESCRIPTOR request of the device, with its completion.
struct Answer {
    uint8_t type;
    uint8_t index;
    uint16_t wIndex;  // a string's language, a report descriptor's interface
    uint16_t asked;   // wLength
    const CaptureEvent* completion;
};

uint16_t le16At(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool isGetDescriptor(const CaptureEvent& submission) {
    const uint8_t requestType = submission.setup[0];
    return submission.hasSetup && submission.setup[1] == USB_REQ_GET_DESCRIPTOR &&
           (requestType == kStandardFromDevice || requestType == kStandardFromInterface);
}

// The device descriptor that showed the device under its number: the
// replay's selection starts at it, after its request.
bool isDeviceDescriptorAnswer(const CaptureEvent& completion) {
    return completion.type == 'C' && completion.status == 0 && completion.data.size() >= 2 &&
           completion.data[0] == USB_DT_DEVICE_SIZE && completion.data[1] == USB_DT_DEVICE;
}

// The device's GET_DESCRIPTOR requests that completed, in order.
std::vector<Answer> answersIn(const std::vector<CaptureEvent>& events) {
    std::vector<Answer> answers;
    std::vector<const CaptureEvent*> open;  // submissions on endpoint 0 not completed yet
    int bus = -1;
    int device = -1;
    for (const CaptureEvent& event : events) {
        if (event.endpoint != 0 || event.transfer != CaptureEvent::Transfer::Control) {
            continue;
        }
        if (event.bus != bus || event.device != device) {
            open.clear();  // another number: another enumeration
            bus = event.bus;
            device = event.device;
        }
        if (event.type == 'S') {
            if (open.size() == kMaxOpenRequests) {
                open.erase(open.begin());
            }
            open.push_back(&event);
            continue;
        }
        const auto submitted =
            std::find_if(open.begin(), open.end(), [&](const CaptureEvent* s) { return s->urbId == event.urbId; });
        if (submitted == open.end()) {
            if (isDeviceDescriptorAnswer(event)) {
                answers.push_back({USB_DT_DEVICE, 0, 0, static_cast<uint16_t>(event.data.size()), &event});
            }
            continue;
        }
        const CaptureEvent& request = **submitted;
        open.erase(submitted);
        if (event.type == 'C' && isGetDescriptor(request)) {
            answers.push_back(
                {request.setup[3], request.setup[2], le16At(request.setup + 4), le16At(request.setup + 6), &event});
        }
    }
    return answers;
}

bool isServed(uint8_t type) {
    return type == USB_DT_DEVICE || type == USB_DT_CONFIG || type == USB_DT_STRING || type == HID_DT_REPORT;
}

struct Key {
    uint8_t type;
    uint8_t index;
    uint16_t languageId;
    bool operator==(const Key& other) const {
        return type == other.type && index == other.index && languageId == other.languageId;
    }
};

Key keyOf(const Answer& answer) {
    // A report descriptor's wIndex is its interface: the device serves interface 0's.
    // String 0, the list of languages, is in none, whatever wIndex a host sends.
    const bool languageList = answer.type == USB_DT_STRING && answer.index == 0;
    const bool byIndex = (answer.type == USB_DT_STRING && !languageList) || answer.type == HID_DT_REPORT;
    return {answer.type, answer.index, byIndex ? answer.wIndex : uint16_t{0}};
}

}  // namespace

std::string descriptorName(uint8_t type, uint8_t index, uint16_t languageId) {
    const std::string indexText = std::to_string(index);
    switch (type) {
    case USB_DT_DEVICE: return "the device descriptor";
    case USB_DT_CONFIG: return index == 0 ? "the configuration descriptor" : "configuration descriptor " + indexText;
    case USB_DT_STRING:
        return index == 0 ? "string descriptor 0 (the languages)"
                              : "string descriptor " + indexText + " in language 0x" + hex(languageId, 4);
    case HID_DT_REPORT: return "the report descriptor";
    case USB_DT_DEVICE_QUALIFIER: return "the device qualifier";
    case USB_DT_OTHER_SPEED_CONFIG: return "the other-speed configuration";
    case USB_DT_BOS: return "the BOS descriptor";
    default: return "descriptor type 0x" + hex(type, 2) + " index " + indexText;
    }
}

namespace {

std::string nameOf(const Key& key) { return descriptorName(key.type, key.index, key.languageId); }

// The report descriptor's length as the HID descriptor of interface 0 in
// `configuration` gives it, which may be cut after that; 0 when it has none.
size_t reportLengthIn(const std::vector<uint8_t>& configuration) {
    const std::vector<uint8_t> bytes = hidDescriptorIn(configuration);
    if (bytes.size() < kHidDescriptorSize) {
        return 0;
    }
    const HidDescriptor hid = DescriptorInRun{bytes.data(), bytes.size()}.as<HidDescriptor>();
    return hid.bClassDescriptorType == HID_DT_REPORT ? le16toh(hid.wClassDescriptorLength) : 0;
}

// Why an answer does not hold its descriptor whole, the most telling first.
enum class Lack { None, Cut, Short, NotOne, UnknownLength, Stalled, Failed, HeadOnly };

struct Judged {
    Lack lack = Lack::None;
    size_t whole = 0;  // the descriptor's length, when the answer tells it
};

Judged judge(const Answer& answer, size_t reportLength) {
    const CaptureEvent& c = *answer.completion;
    if (c.status != 0) {
        return {c.status == -EPIPE ? Lack::Stalled : Lack::Failed, 0};
    }
    const std::vector<uint8_t>& held = c.data;
    const bool cut = held.size() < static_cast<size_t>(c.length);
    // The descriptor's length as its own field gives it, once the answer
    // holds that field; and whether such a descriptor may have it.
    size_t whole = 0;
    bool fits = true;
    switch (answer.type) {
    case USB_DT_DEVICE:
        whole = held.empty() ? 0 : held[0];
        fits = whole == USB_DT_DEVICE_SIZE;
        break;
    case USB_DT_CONFIG:
        whole = held.size() >= 4 ? le16At(held.data() + 2) : 0;
        fits = whole >= USB_DT_CONFIG_SIZE;
        break;
    case USB_DT_STRING:
        whole = held.empty() ? 0 : held[0];
        fits = whole >= 2;
        break;
    default:
        // A report descriptor has no head of its own.
        if (reportLength == 0) {
            return {Lack::UnknownLength, 0};
        }
        whole = reportLength;
        break;
    }
    if ((whole != 0 && !fits) || (answer.type != HID_DT_REPORT && held.size() >= 2 && held[1] != answer.type)) {
        return {Lack::NotOne, 0};
    }
    if (whole != 0 && held.size() >= whole) {
        return {Lack::None, whole};
    }
    if (cut) {
        return {Lack::Cut, whole};
    }
    // Nothing cut: the device answered what it did. A host that asked for
    // less than the whole has the head it asked for.
    if (whole == 0 ? held.size() >= answer.asked : static_cast<size_t>(answer.asked) < whole) {
        return {Lack::HeadOnly, whole};
    }
    return {Lack::Short, whole};
}

std::string lackText(Lack lack, const Answer& answer, const Judged& judged, const std::string& name, int times) {
    const CaptureEvent& c = *answer.completion;
    const std::string held = std::to_string(c.data.size());
    const std::string whole = std::to_string(judged.whole);
    switch (lack) {
    case Lack::Cut:
        if (c.line > 0) {
            return name + " is cut at " + held + " bytes in usbmon's text: record with tcpdump for all of it";
        }
        return name + " is cut at " + held + " of its " + std::to_string(c.length) +
               " bytes in the capture: record with tcpdump's -s 0 for all of it";
    case Lack::Short:
        return (judged.whole != 0 ? name + " is " + whole + " bytes long, but the device answered " + held
                                  : "the device answered " + held + " bytes of " + name) +
               " when asked for " + std::to_string(answer.asked) + ": not taken";
    case Lack::NotOne: return "the device answered the request for " + name + " with bytes that are not one: not taken";
    case Lack::UnknownLength:
        return "the length of " + name + " is unknown without the configuration's HID descriptor: not taken";
    case Lack::Stalled:
        return "the device stalled the request for " + name +
               (times > 1 ? " (" + std::to_string(times) + " times)" : "");
    case Lack::Failed:
        return "the request for " + name + " ended with status " + std::to_string(c.status) + ": no answer";
    case Lack::HeadOnly:
        return "the host asked only for the first " + std::to_string(answer.asked) + " bytes of " + name +
               (judged.whole != 0 ? ", of " + whole : "");
    case Lack::None: break;
    }
    return "";
}

struct Judgement {
    Key key;
    std::vector<const Answer*> answers;
};

// What the capture holds of one descriptor: it whole, or a notice of why not.
void judgeDescriptor(const Judgement& judgement, size_t reportLength, const std::string& captureName,
                     RecordedDescriptors& result) {
    const std::string name = nameOf(judgement.key);
    // The device has one of each but its strings: at index 0, and the report
    // descriptor of interface 0 alone.
    const bool atAnotherIndex = judgement.key.type != USB_DT_STRING && judgement.key.index != 0;
    if (!isServed(judgement.key.type) || atAnotherIndex ||
        (judgement.key.type == HID_DT_REPORT && judgement.key.languageId != 0)) {
        const Answer& first = *judgement.answers[0];
        const std::string place = capturePlace(*first.completion, captureName) + ": ";
        if (first.completion->status == -EPIPE) {
            const auto stalls = std::count_if(judgement.answers.begin(), judgement.answers.end(),
                                              [](const Answer* a) { return a->completion->status == -EPIPE; });
            result.notices.push_back(place + lackText(Lack::Stalled, first, {}, name, static_cast<int>(stalls)));
        } else {
            const std::string what =
                judgement.key.type == HID_DT_REPORT && first.wIndex != 0
                    ? "the report descriptor of interface " + std::to_string(first.wIndex)
                : atAnotherIndex ? nameOf({judgement.key.type, 0, 0}) + " of index " + std::to_string(judgement.key.index)
                                 : name;
            result.notices.push_back(place + what + " is left out: usbsim serves the device, configuration, " +
                                     "string and interface 0's report descriptors" +
                                     (atAnotherIndex ? ", all but the strings at index 0" : ""));
        }
        return;
    }
    const Answer* kept = nullptr;
    const Answer* telling = nullptr;
    Judged tellingJudged;
    int stalls = 0;
    for (const Answer* answer : judgement.answers) {
        const Judged judged = judge(*answer, reportLength);
        stalls += judged.lack == Lack::Stalled;
        if (judged.lack == Lack::None) {
            kept = answer;
            const std::vector<uint8_t>& data = answer->completion->data;
            result.descriptors.push_back(
                {judgement.key.type, judgement.key.index, judgement.key.languageId,
                 std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(judged.whole))});
            break;
        }
        if (telling == nullptr || judged.lack < tellingJudged.lack) {
            telling = answer;
            tellingJudged = judged;
        }
    }
    if (kept == nullptr) {
        result.notices.push_back(capturePlace(*telling->completion, captureName) + ": " +
                                 lackText(tellingJudged.lack, *telling, tellingJudged, name, stalls));
        return;
    }
    // Every other answer the device gave: what it holds of the descriptor must be the same.
    const std::vector<uint8_t>& bytes = result.descriptors.back().bytes;
    for (const Answer* answer : judgement.answers) {
        const std::vector<uint8_t>& data = answer->completion->data;
        const size_t common = std::min(data.size(), bytes.size());
        if (answer != kept && answer->completion->status == 0 &&
            !std::equal(data.begin(), data.begin() + static_cast<long>(common), bytes.begin())) {
            result.notices.push_back(capturePlace(*answer->completion, captureName) + ": " + name +
                                     " differs from the one answered at " +
                                     capturePlace(*kept->completion, captureName) + ": that first one is kept");
            return;
        }
    }
}

const RecordedDescriptor* find(const RecordedDescriptors& result, uint8_t type) {
    for (const RecordedDescriptor& descriptor : result.descriptors) {
        if (descriptor.descriptorType == type && descriptor.descriptorIndex == 0) {
            return &descriptor;
        }
    }
    return nullptr;
}

// The string indices the device and its configuration name, with what names each.
std::vector<std::pair<uint8_t, std::string>> namedStrings(const RecordedDescriptors& result) {
    std::vector<std::pair<uint8_t, std::string>> named;
    if (const RecordedDescriptor* device = find(result, USB_DT_DEVICE)) {
        const usb_device_descriptor d =
            DescriptorInRun{device->bytes.data(), device->bytes.size()}.as<usb_device_descriptor>();
        named.push_back({d.iManufacturer, "the device descriptor's iManufacturer"});
        named.push_back({d.iProduct, "the device descriptor's iProduct"});
        named.push_back({d.iSerialNumber, "the device descriptor's iSerialNumber"});
    }
    if (const RecordedDescriptor* configuration = find(result, USB_DT_CONFIG)) {
        for (const DescriptorInRun& descriptor : descriptorsIn(configuration->bytes)) {
            if (descriptor.type() == USB_DT_CONFIG) {
                named.push_back(
                    {descriptor.as<usb_config_descriptor>().iConfiguration, "the configuration's iConfiguration"});
            } else if (descriptor.type() == USB_DT_INTERFACE) {
                const usb_interface_descriptor interface = descriptor.as<usb_interface_descriptor>();
                named.push_back({interface.iInterface,
                                 "interface " + std::to_string(interface.bInterfaceNumber) + "'s iInterface"});
            }
        }
    }
    named.erase(std::remove_if(named.begin(), named.end(), [](const auto& n) { return n.first == 0; }), named.end());
    return named;
}

}  // namespace

RecordedDescriptors recordedDescriptors(const std::vector<CaptureEvent>& deviceEvents, const std::string& captureName) {
    const std::vector<Answer> answers = answersIn(deviceEvents);
    std::vector<Judgement> judgements;  // one a descriptor, in the order first answered
    size_t reportLength = 0;
    for (const Answer& answer : answers) {
        const Key key = keyOf(answer);
        auto same =
            std::find_if(judgements.begin(), judgements.end(), [&](const Judgement& j) { return j.key == key; });
        if (same == judgements.end()) {
            judgements.push_back({key, {}});
            same = judgements.end() - 1;
        }
        same->answers.push_back(&answer);
        const CaptureEvent& c = *answer.completion;
        if (reportLength == 0 && key == Key{USB_DT_CONFIG, 0, 0} && c.status == 0) {
            reportLength = reportLengthIn(c.data);
        }
    }
    RecordedDescriptors result;
    for (const Judgement& judgement : judgements) {
        judgeDescriptor(judgement, reportLength, captureName, result);
    }
    auto asked = [&](uint8_t type, uint8_t index) {
        return std::any_of(judgements.begin(), judgements.end(), [&](const Judgement& j) {
            return j.key.type == type && j.key.index == index && (type == USB_DT_STRING || j.key.languageId == 0);
        });
    };
    const std::string missing = captureName + ": the capture holds no ";
    const std::string afterThePlug = ": it began after the device was plugged in (start it before the plug)";
    if (!asked(USB_DT_DEVICE, 0)) {
        result.notices.push_back(missing + "device descriptor" + afterThePlug);
    }
    if (!asked(USB_DT_CONFIG, 0)) {
        result.notices.push_back(missing + "configuration descriptor" + afterThePlug);
    }
    if (!asked(HID_DT_REPORT, 0) && (reportLength != 0 || !asked(USB_DT_CONFIG, 0))) {
        result.notices.push_back(missing + "report descriptor" + afterThePlug + ", or no HID driver asked for it");
    }
    const std::vector<std::pair<uint8_t, std::string>> named = namedStrings(result);
    if (!named.empty() && !asked(USB_DT_STRING, 0)) {
        result.notices.push_back(missing + "string descriptor 0 (the languages): the host did not ask for it");
    }
    for (auto string = named.begin(); string != named.end(); ++string) {
        const bool namedBefore =
            std::any_of(named.begin(), string, [&](const auto& n) { return n.first == string->first; });
        if (!namedBefore && !asked(USB_DT_STRING, string->first)) {
            result.notices.push_back(missing + "string descriptor " + std::to_string(string->first) + ", " +
                                     string->second + ": the host did not ask for it");
        }
    }
    return result;
}
