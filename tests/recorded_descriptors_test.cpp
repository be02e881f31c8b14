// The device's own descriptors found in a usbmon capture: its answers to
// GET_DESCRIPTOR, whole or with a notice of what is missing, cut, short,
// stalled or changed; in the kept captures and in small made-up ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "descriptors.h"
#include "device_ids.h"
#include "hex.h"
#include "recorded_descriptors.h"
#include "replay.h"
#include "script.h"

namespace {

const std::string kCaptures = TEST_CAPTURES_DIR;
// The expected bytes in these tests come from the same builder that makes the model, so a change
// to the model's descriptors changes what the kept captures must hold as well. Offsets and lengths
// written out below, such as 41 and 25, do not follow by themselves.
const Descriptors kModel = buildDescriptors(kDeviceVendorId, kDeviceProductId);

using Bytes = std::vector<uint8_t>;

// Reads in binary, since pcap and pcapng are not text. A file that does not open gives an empty
// string and no error here, so a wrong path shows up later, in what the caller makes of empty
// content.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Each descriptor as "TYPE/INDEX/LANGUAGE BYTES", one a line.
std::string listed(const std::vector<RecordedDescriptor>& descriptors) {
    // Keeps the order of the vector, so comparing two of these texts checks the order of the
    // descriptors as well as their bytes. String descriptor 2 in language 0x0409 starts its line
    // with "03/2/0409".
    std::string text;
    for (const RecordedDescriptor& d : descriptors) {
        text += hex(d.descriptorType, 2) + "/" + std::to_string(d.descriptorIndex) + "/" + hex(d.languageId, 4) + " " +
                hexBytes(d.bytes) + "\n";
    }
    return text;
}

// Builds one expected line through listed() itself, so that expected and actual text cannot differ
// in format. The defaults of index 0 and language 0 fit the device, configuration and report
// descriptors and the list of languages; other strings must give both.
std::string entry(uint8_t type, const Bytes& bytes, uint8_t index = 0, uint16_t language = 0) {
    return listed({{type, index, language, bytes}});
}

// Comparing one text instead of two vectors makes a failure show the notices line by line. An
// empty list gives an empty text, which is how a case states that no notice is expected.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Loads the recordings from their bytes and compares descriptors and notices with the model. Both
// pcap forms must give the configuration whole, while usbmon's text must give a notice in its
// place and still yield the report descriptor.
TEST(RecordedDescriptors, TheKeptCapturesHoldTheModelsEnumeration) {
    // The kernel read the qualifier three times at each of the two plugs,
    // and the full-speed device stalled it each time. No string was asked:
    // the model names none.
    struct Case {
        const char* file;
        // Lines made by entry(), in the order in which the capture first holds a whole answer for
        // them.
        std::string descriptors;
        // The number after the name is a packet in the pcap files and a line in usbmon's text. A
        // request stalled repeatedly gives one notice, placed at its first stall, with the count:
        // three reads at each of two plugs make 6.
        std::vector<std::string> notices;
    } cases[] = {
        {"recorded.pcap", entry(USB_DT_DEVICE, kModel.device) + entry(USB_DT_CONFIG, kModel.configuration) +
                              entry(HID_DT_REPORT, kModel.report),
         {"recorded.pcap: packet 59: the device stalled the request for the device qualifier (6 times)"}},
        {"recorded.pcapng", entry(USB_DT_DEVICE, kModel.device) + entry(USB_DT_CONFIG, kModel.configuration) +
                                entry(HID_DT_REPORT, kModel.report),
         {"recorded.pcapng: packet 59: the device stalled the request for the device qualifier (6 times)"}},
        // The text keeps 32 of the configuration's 41 bytes; the HID
        // descriptor within them gives the report descriptor's 25.
        {"recorded.usbmon", entry(USB_DT_DEVICE, kModel.device) + entry(HID_DT_REPORT, kModel.report),
         {"recorded.usbmon:59: the device stalled the request for the device qualifier (6 times)",
          "recorded.usbmon:67: the configuration descriptor is cut at 32 bytes in usbmon's text: record with "
          "tcpdump for all of it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ReplayOptions options;
        // The bare name goes in here, without the folder, because the expected notices begin with
        // it. The content is read separately from the full path.
        options.capturePath = c.file;
        const ReplayResult result = loadReplay(options, readFile(kCaptures + "/" + c.file));
        // An ASSERT leaves the whole test, so a capture that fails to load also ends the cases
        // after it. The two EXPECTs below let both lists be reported.
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(listed(result.recorded.descriptors), c.descriptors);
        EXPECT_EQ(joined(result.recorded.notices), joined(c.notices));
    }
}

// Made-up captures of device 1:2 in usbmon's text, its lines written
// without their times: "TAG S Ci:1:002:0 ...".
std::string dataWords(const Bytes& bytes) {
    // Writes bytes as usbmon does, in words of four with a space before each: 25 bytes give six
    // full words and a last one of a single byte. Nothing is cut at 32 here, so a caller who wants
    // a capture that usbmon has cut must shorten the bytes with head(). No bytes give an empty
    // text.
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        text += " " + hexBytes(Bytes(bytes.begin() + static_cast<long>(i),
                                     bytes.begin() + static_cast<long>(std::min(i + 4, bytes.size()))));
    }
    return text;
}

// The submission line of a GET_DESCRIPTOR request. The type and index form wValue, so string 2 is
// "0302"; wIndex is the language for a string and the interface number for a report descriptor. A
// report descriptor is asked of the interface (81), the others of the device (80). The length
// appears twice, as hexadecimal wLength and as usbmon's decimal transfer length. The device number
// must be a single digit, since "00" is put before it to fill the three-digit field.
std::string ask(const std::string& tag, uint8_t type, uint8_t index, uint16_t wIndex, unsigned wLength,
                int device = 2) {
    return tag + " S Ci:1:00" + std::to_string(device) + ":0 s " + (type == HID_DT_REPORT ? "81" : "80") + " 06 " +
           hex(type, 2) + hex(index, 2) + " " + hex(wIndex, 4) + " " + hex(wLength, 4) + " " +
           std::to_string(wLength) + " <";
}

// The device's answer: `held` its bytes in the capture, `moved` the length
// the event states (the text keeps fewer than it moved past 32).
std::string answer(const std::string& tag, const Bytes& held, int moved = -1, int device = 2) {
    // A negative `moved` stands for the number of bytes held. The difference matters to the cases:
    // 32 bytes held with 41 moved is a descriptor cut by the text format, while 20 held and 20
    // moved is a device that answered short. The tag must be that of the request, as the two are
    // paired by it.
    return tag + " C Ci:1:00" + std::to_string(device) + ":0 0 " +
           std::to_string(moved < 0 ? held.size() : static_cast<size_t>(moved)) + " =" + dataWords(held);
}

// A completion with no data. The default -EPIPE is how Linux reports a stall; another status, such
// as -EPROTO (-71), makes it a failed request, for which a different notice is expected.
std::string stall(const std::string& tag, int status = -EPIPE) {
    return tag + " C Ci:1:002:0 " + std::to_string(status) + " 0";
}

// Used both for a host that asks for less than the whole and for a device that answers short;
// which of them it is depends on the length given to ask(). A length past the end gives all the
// bytes.
Bytes head(const Bytes& bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(length, bytes.size())));
}

// A string descriptor holds its total length, its type, then UTF-16LE, so each ASCII character
// takes two bytes, the second zero. "Pad" gives 2 + 2 * 3 = 8 bytes, the length a notice below
// names. The length is one byte, so more than 126 characters would not fit.
Bytes stringOf(const std::string& ascii) {
    Bytes bytes{static_cast<uint8_t>(2 + 2 * ascii.size()), USB_DT_STRING};
    for (char c : ascii) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// The model's device descriptor naming strings: iManufacturer, iProduct, iSerialNumber.
Bytes deviceNaming(uint8_t manufacturer, uint8_t product, uint8_t serial) {
    // Bytes 14, 15 and 16 of a device descriptor are its three string indexes, and 0 means no such
    // string. A string named here but not asked for in the case must bring a notice.
    Bytes device = kModel.device;
    device[14] = manufacturer;
    device[15] = product;
    device[16] = serial;
    return device;
}

// Takes the bytes by value, so the model's own stay unchanged. The length stays the same too,
// which makes an answer that is whole yet differs from the first. `at` must lie within the bytes,
// as it is not checked.
Bytes withByte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// String descriptor 0 lists language ids, low byte first: this one holds 0x0409, and the next adds
// 0x0407, which makes it 6 bytes long.
const Bytes kLanguages = {4, USB_DT_STRING, 0x09, 0x04};
const Bytes kLanguages2 = {6, USB_DT_STRING, 0x09, 0x04, 0x07, 0x04};

// Each case goes the way of a real usbmon text: its lines get times, parseUsbmonText() makes
// events of them, and stepsFromCapture() collects the descriptors and notices that are compared.
TEST(RecordedDescriptors, EachDescriptorWholeOrANoticeOfWhyNot) {
    const Bytes& config = kModel.configuration;
    const Bytes& report = kModel.report;
    // The device descriptor that shows the device: its request, at the
    // number before, comes before the replay's part of the capture.
    const std::string plugged = answer("d0", kModel.device);
    struct Case {
        const char* what;
        // The position in this list is the line number in the notices, counted from 1. With the
        // device's answer at 1 and the request a1 at 2, the answer to a1 is at 3 and that to a2 at
        // 5. A line put in between shifts the numbers expected after it.
        std::vector<std::string> lines;
        // The order follows the answers, not the requests: where b2 completes before a1, string 2
        // is listed before string 1.
        std::string descriptors;
        // Notices about a certain answer come first, in the order of the capture; those about what
        // the capture does not hold at all come last and carry no line number.
        std::vector<std::string> notices;
        int device = 0;  // --device 1:N, or by the ids
    } cases[] = {
        {"a host that asks 64, 255 or the exact length",
         {plugged, ask("a1", USB_DT_DEVICE, 0, 0, 64), answer("a1", kModel.device),
          ask("a2", USB_DT_CONFIG, 0, 0, 9), answer("a2", head(config, 9)),
          ask("a3", USB_DT_CONFIG, 0, 0, 255), answer("a3", config),
          ask("a4", HID_DT_REPORT, 0, 0, 255), answer("a4", report),
          ask("a5", USB_DT_CONFIG, 0, 0, static_cast<unsigned>(config.size())), answer("a5", config),
          ask("a6", HID_DT_REPORT, 0, 0, static_cast<unsigned>(report.size())), answer("a6", report)},
         entry(USB_DT_DEVICE, kModel.device) + entry(USB_DT_CONFIG, config) + entry(HID_DT_REPORT, report),
         {}},
        {"usbmon's text keeps 32 bytes: the HID descriptor within them still gives the report's length",
         {plugged, ask("a1", USB_DT_CONFIG, 0, 0, 255), answer("a1", head(config, 32), 41),
          ask("a2", HID_DT_REPORT, 0, 0, 25), answer("a2", report)},
         entry(USB_DT_DEVICE, kModel.device) + entry(HID_DT_REPORT, report),
         {"test.mon:3: the configuration descriptor is cut at 32 bytes in usbmon's text: record with tcpdump for "
          "all of it"}},
        {"short answers, less than the descriptor says, whatever else the host asked",
         {answer("d0", deviceNaming(0, 2, 0)), ask("a1", USB_DT_CONFIG, 0, 0, 9), answer("a1", head(config, 9)),
          ask("a2", USB_DT_CONFIG, 0, 0, 255), answer("a2", head(config, 20)),
          ask("a3", USB_DT_STRING, 0, 0, 255), answer("a3", kLanguages),
          ask("a4", USB_DT_STRING, 2, 0x0409, 255), answer("a4", head(stringOf("Pad"), 6))},
         entry(USB_DT_DEVICE, deviceNaming(0, 2, 0)) + entry(USB_DT_STRING, kLanguages),
         {"test.mon:5: the configuration descriptor is 41 bytes long, but the device answered 20 when asked for "
          "255: not taken",
          "test.mon:9: string descriptor 2 in language 0x0409 is 8 bytes long, but the device answered 6 when asked "
          "for 255: not taken"}},
        {"a capture begun after the plug: notices only",
         {"i1 C Ii:1:002:1 0:1 1 = 07"},
         "",
         {"test.mon: the capture holds no device descriptor: it began after the device was plugged in (start it "
          "before the plug)",
          "test.mon: the capture holds no configuration descriptor: it began after the device was plugged in (start "
          "it before the plug)",
          "test.mon: the capture holds no report descriptor: it began after the device was plugged in (start it "
          "before the plug), or no HID driver asked for it"},
         2},
        {"stalled requests: the qualifier asked again and again, a string",
         {answer("d0", deviceNaming(1, 0, 0)), ask("a1", USB_DT_DEVICE_QUALIFIER, 0, 0, 10), stall("a1"),
          ask("a2", USB_DT_DEVICE_QUALIFIER, 0, 0, 10), stall("a2"), ask("a3", USB_DT_STRING, 0, 0, 255),
          answer("a3", kLanguages), ask("a4", USB_DT_STRING, 1, 0x0409, 255), stall("a4"),
          ask("a5", USB_DT_CONFIG, 0, 0, 255), answer("a5", config), ask("a6", HID_DT_REPORT, 0, 0, 255),
          answer("a6", report), ask("a7", USB_DT_STRING, 1, 0x0409, 255), stall("a7")},
         entry(USB_DT_DEVICE, deviceNaming(1, 0, 0)) + entry(USB_DT_STRING, kLanguages) + entry(USB_DT_CONFIG, config) +
             entry(HID_DT_REPORT, report),
         {"test.mon:3: the device stalled the request for the device qualifier (2 times)",
          "test.mon:9: the device stalled the request for string descriptor 1 in language 0x0409 (2 times)"}},
        {"answers that disagree: the first whole one is kept, the same again under a new number too",
         {plugged, ask("a1", USB_DT_CONFIG, 0, 0, 255), answer("a1", config),
          ask("a2", USB_DT_CONFIG, 0, 0, 255), answer("a2", withByte(config, 8, 0xfa)),
          ask("a3", HID_DT_REPORT, 0, 0, 255), answer("a3", report), answer("d1", kModel.device, -1, 4),
          ask("a4", HID_DT_REPORT, 0, 0, 255, 4), answer("a4", withByte(report, 4, 2), -1, 4)},
         entry(USB_DT_DEVICE, kModel.device) + entry(USB_DT_CONFIG, config) + entry(HID_DT_REPORT, report),
         {"test.mon:5: the configuration descriptor differs from the one answered at test.mon:3: that first one is "
          "kept",
          "test.mon:10: the report descriptor differs from the one answered at test.mon:7: that first one is kept"}},
        {"a string in each of two languages, and a string the host did not ask for",
         {answer("d0", deviceNaming(1, 2, 3)), ask("a1", USB_DT_STRING, 0, 0, 255), answer("a1", kLanguages2),
          ask("a2", USB_DT_STRING, 2, 0x0409, 255), answer("a2", stringOf("Pad")),
          ask("a3", USB_DT_STRING, 2, 0x0407, 255), answer("a3", stringOf("Block")),
          ask("a4", USB_DT_STRING, 1, 0x0409, 255), answer("a4", stringOf("Maker")),
          ask("a5", USB_DT_CONFIG, 0, 0, 255), answer("a5", config), ask("a6", HID_DT_REPORT, 0, 0, 255),
          answer("a6", report)},
         entry(USB_DT_DEVICE, deviceNaming(1, 2, 3)) + entry(USB_DT_STRING, kLanguages2) +
             entry(USB_DT_STRING, stringOf("Pad"), 2, 0x0409) + entry(USB_DT_STRING, stringOf("Block"), 2, 0x0407) +
             entry(USB_DT_STRING, stringOf("Maker"), 1, 0x0409) + entry(USB_DT_CONFIG, config) +
             entry(HID_DT_REPORT, report),
         {"test.mon: the capture holds no string descriptor 3, the device descriptor's iSerialNumber: the host did "
          "not ask for it"}},
        {"heads only, errors, answers that are no such descriptor, descriptors usbsim does not serve",
         {answer("d0", deviceNaming(0, 1, 0)), ask("a1", USB_DT_CONFIG, 0, 0, 9), answer("a1", head(config, 9)),
          ask("a2", HID_DT_REPORT, 0, 0, 255), answer("a2", report), ask("a3", USB_DT_STRING, 0, 0, 255),
          answer("a3", {4, USB_DT_CONFIG, 0x09, 0x04}), ask("a4", USB_DT_STRING, 1, 0x0409, 255),
          stall("a4", -EPROTO), ask("a5", USB_DT_BOS, 0, 0, 5), answer("a5", {5, USB_DT_BOS, 5, 0, 0}),
          ask("a6", HID_DT_REPORT, 0, 1, 255), answer("a6", report)},
         entry(USB_DT_DEVICE, deviceNaming(0, 1, 0)),
         {"test.mon:3: the host asked only for the first 9 bytes of the configuration descriptor, of 41",
          "test.mon:5: the length of the report descriptor is unknown without the configuration's HID descriptor: "
          "not taken",
          "test.mon:7: the device answered the request for string descriptor 0 (the languages) with bytes that are "
          "not one: not taken",
          "test.mon:9: the request for string descriptor 1 in language 0x0409 ended with status -71: no answer",
          "test.mon:11: the BOS descriptor is left out: usbsim serves the device, configuration, string and "
          "interface 0's report descriptors",
          "test.mon:13: the report descriptor of interface 1 is left out: usbsim serves the device, configuration, "
          "string and interface 0's report descriptors"}},
        {"string 0 asked in a language too, and answered otherwise then: one list of languages",
         {answer("d0", deviceNaming(0, 0, 0)), ask("a1", USB_DT_STRING, 0, 0, 255), answer("a1", kLanguages),
          ask("a2", USB_DT_STRING, 0, 0x0409, 255), answer("a2", kLanguages2)},
         entry(USB_DT_DEVICE, deviceNaming(0, 0, 0)) + entry(USB_DT_STRING, kLanguages),
         {"test.mon:5: string descriptor 0 (the languages) differs from the one answered at test.mon:3: that first "
          "one is kept",
          "test.mon: the capture holds no configuration descriptor: it began after the device was plugged in (start "
          "it before the plug)",
          "test.mon: the capture holds no report descriptor: it began after the device was plugged in (start it "
          "before the plug), or no HID driver asked for it"}},
        {"a device, configuration or report descriptor asked at another index than 0",
         {answer("d0", deviceNaming(0, 0, 0)), ask("a1", USB_DT_CONFIG, 0, 0, 255), answer("a1", config),
          ask("a2", HID_DT_REPORT, 0, 0, 255), answer("a2", report), ask("a3", HID_DT_REPORT, 1, 0, 255),
          answer("a3", report), ask("a4", USB_DT_CONFIG, 1, 0, 255), answer("a4", config),
          ask("a5", USB_DT_DEVICE, 2, 0, 64), answer("a5", deviceNaming(0, 0, 0))},
         entry(USB_DT_DEVICE, deviceNaming(0, 0, 0)) + entry(USB_DT_CONFIG, config) + entry(HID_DT_REPORT, report),
         {"test.mon:7: the report descriptor of index 1 is left out: usbsim serves the device, configuration, "
          "string and interface 0's report descriptors, all but the strings at index 0",
          "test.mon:9: the configuration descriptor of index 1 is left out: usbsim serves the device, "
          "configuration, string and interface 0's report descriptors, all but the strings at index 0",
          "test.mon:11: the device descriptor of index 2 is left out: usbsim serves the device, configuration, "
          "string and interface 0's report descriptors, all but the strings at index 0"}},
        {"two requests open at once, completed in the other order, each paired by its URB",
         {answer("d0", deviceNaming(1, 2, 0)), ask("a1", USB_DT_STRING, 1, 0x0409, 255),
          ask("b2", USB_DT_STRING, 2, 0x0409, 255), answer("b2", stringOf("Pad")), answer("a1", stringOf("Maker")),
          ask("a3", USB_DT_STRING, 0, 0, 255), answer("a3", kLanguages), ask("a5", USB_DT_CONFIG, 0, 0, 255),
          answer("a5", config), ask("a6", HID_DT_REPORT, 0, 0, 255), answer("a6", report)},
         entry(USB_DT_DEVICE, deviceNaming(1, 2, 0)) + entry(USB_DT_STRING, stringOf("Pad"), 2, 0x0409) +
             entry(USB_DT_STRING, stringOf("Maker"), 1, 0x0409) + entry(USB_DT_STRING, kLanguages) +
             entry(USB_DT_CONFIG, config) + entry(HID_DT_REPORT, report),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // Times are in microseconds, as in usbmon's text, and rise by one millisecond a line, so
        // the lines stay in order.
        long micros = 5000000;
        for (const std::string& line : c.lines) {
            const size_t tagEnd = line.find(' ');
            // Puts the time in after the tag: "a1 S Ci:1:002:0 ..." as the second line becomes "a1
            // 5001000 S Ci:1:002:0 ...". The rest keeps its leading space. A line with no space at
            // all would make substr() throw.
            text += line.substr(0, tagEnd) + " " + std::to_string(micros) + line.substr(tagEnd) + "\n";
            micros += 1000;
        }
        // The same name goes to the parser and to stepsFromCapture() below, since the expected
        // notices begin with it.
        CaptureReadResult capture = parseUsbmonText(text, "test.mon");
        ASSERT_EQ(capture.error, "");
        ReplayOptions options;
        // Left at 0, the device is to be found by its ids, which needs a device descriptor in the
        // capture. The case begun after the plug has none, so it names device 2 on bus 1, the bus
        // that the made-up lines use.
        if (c.device != 0) {
            options.bus = 1;
            options.device = c.device;
        }
        const ReplayResult result = stepsFromCapture(capture.events, options, "test.mon");
        ASSERT_EQ(result.error, "");
        // Both are EXPECTs, so a failing case shows its descriptors and its notices, and the cases
        // after it still run.
        EXPECT_EQ(listed(result.recorded.descriptors), c.descriptors);
        EXPECT_EQ(joined(result.recorded.notices), joined(c.notices));
    }
}

}  // namespace

// described.* was recorded in the guest from a device that described.txt
// states: the capture holds what the script stated, the replay opens with it,
// and the model fills in the same configuration and string 0 either way.
TEST(RecordedDescriptors, TheDescribedCaptureHoldsTheScriptsDevice) {
    const ParseResult script = parseScript(readFile(kCaptures + "/described.txt"), "described.txt");
    ASSERT_EQ(script.error, "");
    // Lays what the script states over the model, which gives the device as it was served while
    // the capture was recorded. This is what both ways of reading the capture are held against.
    const Descriptors stated = withStated(kModel, statedDescriptors(script.steps));
    // Makes sure that the script changes the device and report descriptors. Were they the model's
    // own, the comparisons below would also pass for a replay that ignored the capture and fell
    // back on the model.
    ASSERT_NE(stated.device, kModel.device);
    ASSERT_NE(stated.report, kModel.report);
    for (const char* file : {"described.pcap", "described.pcapng"}) {
        SCOPED_TRACE(file);
        ReplayOptions options;
        options.capturePath = kCaptures + "/" + file;
        const ReplayResult replayed = loadReplay(options, readFile(options.capturePath));
        ASSERT_EQ(replayed.error, "");
        EXPECT_EQ(replayed.recorded.descriptors.size(), 7u);  // device, configuration, strings 0 to 3, report
        std::vector<StatedDescriptor> recorded;
        for (const RecordedDescriptor& d : replayed.recorded.descriptors) {
            // The recorded and the stated descriptor are separate types, so the fields are carried
            // over one by one for withStated() to take them.
            recorded.push_back({d.descriptorType, d.descriptorIndex, d.languageId, d.bytes});
        }
        // The second way goes through the steps: the replay must state the descriptors in its own
        // steps, as a script would, and statedDescriptors() picks them out again.
        const Descriptors played = withStated(kModel, statedDescriptors(replayed.steps));
        // Checks the list of recorded descriptors and the replay's steps alike, so neither can
        // lose or change a descriptor while the other is right.
        for (const Descriptors& d : {withStated(kModel, recorded), played}) {
            EXPECT_EQ(d.device, stated.device);
            EXPECT_EQ(d.configuration, stated.configuration);
            EXPECT_EQ(d.report, stated.report);
            EXPECT_EQ(d.strings, stated.strings);
        }
    }
}
