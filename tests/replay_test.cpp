// usbsim --replay: usbmon captures read in their three formats and turned
// into script steps (their replay into reportmon, on every transport, is in
// tests/suite/usbsim_stories.cpp). The captures in tests/captures were made
// through the guest's kernel (record.sh there).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "capture.h"
#include "child_process.h"
#include "device_ids.h"
#include "device_model.h"
#include "recorded_run.h"
#include "replay.h"
#include "script.h"
#include "temp_folder.h"

namespace {

using Kind = Step::Kind;
const std::string kCaptures = TEST_CAPTURES_DIR;
// The order matters: the test of the steps' places keeps its expected texts in a second array by
// the same index, and takes index 0 for the text format, whose places read "file:line" where the
// other two say "file: packet N".
const std::string kFormats[] = {"recorded.usbmon", "recorded.pcap", "recorded.pcapng"};

// Read in binary because two of the captures are not text. A file that cannot be opened gives an
// empty string and no error, so a wrong path shows up later, in the assertion on what was parsed.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The replay's steps after the Describe steps it opens with, which must be
// the descriptors the capture holds whole, in order, each at no place.
ReplayResult timelineOf(ReplayResult result) {
    // Counts the unbroken run of Describe steps at the front. One that came later, after the plug
    // say, would stay in the timeline and be seen by the tests that compare outlines or scripts.
    size_t described = 0;
    while (described < result.steps.size() && result.steps[described].kind == Step::Kind::Describe) {
        ++described;
    }
    EXPECT_EQ(described, result.recorded.descriptors.size());
    // Bounded by both counts: when they differ the expectation above has already failed, and the
    // loop still must not index past the shorter of the two.
    for (size_t i = 0; i < described && i < result.recorded.descriptors.size(); ++i) {
        const RecordedDescriptor& recorded = result.recorded.descriptors[i];
        const Step& step = result.steps[i];
        EXPECT_EQ(step.descriptorType, recorded.descriptorType) << i;
        EXPECT_EQ(step.descriptorIndex, recorded.descriptorIndex) << i;
        EXPECT_EQ(step.languageId, recorded.languageId) << i;
        EXPECT_EQ(step.bytes, recorded.bytes) << i;
        EXPECT_EQ(result.places[i].micros, 0) << i;
    }
    // Both vectors lose the same number of entries, because places[i] belongs to steps[i] and the
    // tests go on indexing them together.
    result.steps.erase(result.steps.begin(), result.steps.begin() + static_cast<long>(described));
    result.places.erase(result.places.begin(), result.places.begin() + static_cast<long>(described));
    return result;
}

// Takes the options by value and overwrites their capturePath, so a caller sets the speed or
// window and nothing else. An error is passed through in the result for the caller to assert on.
ReplayResult replay(const std::string& path, ReplayOptions options = {}) {
    options.capturePath = path;
    return timelineOf(loadReplay(options, readFile(path)));
}

// The path goes along with the bytes so that the reader can name the capture in its errors, which
// the tests of bad times compare.
CaptureReadResult readCaptureFile(const std::string& path) {
    return readCapture(readFile(path), path);
}

// The steps in short: "plug driver, 41 reports, fail pipe, ...", pauses left out.
std::string outline(const std::vector<Step>& steps) {
    std::string text;
    int reports = 0;
    // Writes out the reports counted so far and starts the count again. It writes nothing for a
    // count of zero, so a plug followed at once by another step does not get "0 reports" between
    // them.
    auto flush = [&] {
        if (reports > 0) {
            text += std::to_string(reports) + (reports == 1 ? " report, " : " reports, ");
        }
        reports = 0;
    };
    for (const Step& step : steps) {
        if (step.kind == Kind::Report) {
            ++reports;
        } else if (step.kind != Kind::Pause) {
            flush();
            // A single step is formatted as one script line ending in a newline; the newline is
            // cut off and a comma put in its place, as "unplug after-reads\n" becomes "unplug
            // after-reads, ".
            std::string line = formatScript({step});
            text += line.substr(0, line.size() - 1) + ", ";
        }
    }
    // The reports at the end of the run have no other step after them to write them out.
    flush();
    // Drops the last ", ". With no steps at all the subtraction wraps round to a huge length,
    // which substr cuts to the text there is: none.
    return text.substr(0, text.size() - 2);
}

// When each step after the first starts, in ms from the start: the pauses before it.
std::vector<long> startTimes(const std::vector<Step>& steps) {
    // Holds one entry for each step that is not a pause, so an index here is not an index into
    // `steps`. "plug, pause 10ms, report, report" gives 0, 10, 10: two steps without a pause
    // between them share a time.
    std::vector<long> times;
    long now = 0;
    for (const Step& step : steps) {
        if (step.kind == Kind::Pause) {
            now += static_cast<long>(step.duration.count());
        } else {
            times.push_back(now);
        }
    }
    return times;
}

// The start time of the first step of `kind` after the `skip` first of them.
long timeOf(const std::vector<Step>& steps, Kind kind, int skip = 0) {
    // Walks the steps with a second index, `at`, that stands still on pauses, since startTimes has
    // no entries for them.
    std::vector<long> times = startTimes(steps);
    size_t at = 0;
    for (const Step& step : steps) {
        if (step.kind == Kind::Pause) {
            continue;
        }
        // `skip` is counted down only when the kind matches, because && stops before it otherwise.
        // With Kind::Plug and skip 1 the first plug takes it to 0 and the second plug is the
        // answer.
        if (step.kind == kind && skip-- == 0) {
            return times[at];
        }
        ++at;
    }
    // Fewer steps of this kind than asked for. The table of windows expects this -1 where a replay
    // has no unplug.
    return -1;
}

using namespace recorded;
// Rounds to the nearest millisecond, as script pauses are whole ones: 1499 µs after the plug gives
// (1499 + 500) / 1000 = 1, and 1500 µs gives 2.
constexpr long msAfterPlug(long micros) { return (micros - kPlugged + 500) / 1000; }
// The outline leaves pauses out, so this text holds at another speed and as fast as asked too;
// those change when the steps come, not which steps there are or their order.
const std::string kRecordedRun =
    "plug driver, 41 reports, fail pipe, 31 reports, unplug after-reads, plug driver, 42 reports";

// The pcap is the reference here: the text is compared with it field by field, the pcapng by its
// times and data.
TEST(CaptureReaders, TheThreeFormatsOfOneRecordingHoldTheSameEvents) {
    CaptureReadResult text = readCaptureFile(kCaptures + "/recorded.usbmon");
    CaptureReadResult pcap = readCaptureFile(kCaptures + "/recorded.pcap");
    CaptureReadResult pcapng = readCaptureFile(kCaptures + "/recorded.pcapng");
    // The three errors are joined so that one assertion covers them and prints whichever is not
    // empty.
    ASSERT_EQ(text.error + pcap.error + pcapng.error, "");
    // The fixed count notices a reader that drops events in all three formats alike, which
    // comparing them with one another would not. These are assertions that end the test, since the
    // loop below indexes all three lists by the text's length.
    ASSERT_EQ(text.events.size(), 428u);
    ASSERT_EQ(pcap.events.size(), text.events.size());
    ASSERT_EQ(pcapng.events.size(), text.events.size());
    for (size_t i = 0; i < text.events.size(); ++i) {
        const CaptureEvent& t = text.events[i];
        const CaptureEvent& p = pcap.events[i];
        SCOPED_TRACE("event " + std::to_string(i + 1));
        EXPECT_EQ(t.type, p.type);
        EXPECT_EQ(t.transfer, p.transfer);
        EXPECT_EQ(t.in, p.in);
        EXPECT_EQ(t.bus, p.bus);
        EXPECT_EQ(t.device, p.device);
        EXPECT_EQ(t.endpoint, p.endpoint);
        EXPECT_EQ(t.urbId, p.urbId);
        EXPECT_EQ(t.length, p.length);
        EXPECT_EQ(t.hasSetup, p.hasSetup);
        // The setup bytes mean something only for an event that has them; that both sides agree on
        // having them is checked just before.
        if (t.hasSetup) {
            EXPECT_EQ(0, std::memcmp(t.setup, p.setup, 8));
        }
        // The text shows 32 bytes at most.
        EXPECT_EQ(t.data, std::vector<uint8_t>(p.data.begin(), p.data.begin() + std::min<size_t>(p.data.size(), 32)));
        if (t.type != 'S') {
            EXPECT_EQ(t.status, p.status);  // a submission's status in the text is filler
        }
        // Compared exactly, as these two files share one clock. The text's times are left out of
        // this test because its clock is another one.
        EXPECT_EQ(pcapng.events[i].micros, p.micros);
        EXPECT_EQ(pcapng.events[i].data, p.data);
    }
    // Index 230 is the 231st event. The status is kept as the kernel's negative errno, not turned
    // into a positive code.
    EXPECT_EQ(text.events[230].status, -ESHUTDOWN);
}

// The control requests that the guest's kernel and its HID driver sent while
// the capture was made, as raw setup bytes, are answered by the model as they
// were then: the same status and the same data.
TEST(CaptureReaders, TheModelAnswersTheKernelsRecordedControlRequestsAsThen) {
    // Read from the pcap, since the text form shows at most 32 bytes of a transfer's data and a
    // longer answer could not be compared whole.
    const CaptureReadResult capture = readCaptureFile(kCaptures + "/recorded.pcap");
    ASSERT_EQ(capture.error, "");
    DeviceModel model;
    // Plugged once, though the recording enumerates the device twice. The model is not plugged
    // again between them, so the second enumeration's requests meet it with what the first ones
    // left, its configuration among them.
    model.plug();
    int answered = 0;
    const std::vector<CaptureEvent>& events = capture.events;
    for (size_t i = 0; i < events.size(); ++i) {
        const CaptureEvent& submitted = events[i];
        // Device 1 is the root hub.
        if (submitted.type != 'S' || !submitted.hasSetup || submitted.endpoint != 0 || submitted.device < 2) {
            continue;
        }
        // The completion is the first one on the same device's endpoint 0 after the submission.
        // The URB's id is not compared, so this rests on control requests to one device not
        // overlapping in the capture, as when each is answered before the next is sent.
        auto completed = std::find_if(events.begin() + static_cast<long>(i) + 1, events.end(), [&](const CaptureEvent& e) {
            return e.type == 'C' && e.transfer == CaptureEvent::Transfer::Control && e.endpoint == 0 &&
                   e.device == submitted.device;
        });
        ASSERT_NE(completed, events.end()) << "line " << submitted.line << ", packet " << submitted.packet;
        // For an IN request the model gets no data, as the data is what it has to produce. For an
        // OUT request the submission carries the data, and it is handed on.
        const DeviceModel::Answer answer =
            model.submitControl(1, DeviceModel::Setup::parse(submitted.setup), submitted.in ? DeviceModel::Bytes{} : submitted.data);
        EXPECT_EQ(answer.status, completed->status) << "packet " << submitted.packet;
        // Data comes back to the host only for IN requests; for the others the status is the whole
        // answer.
        if (submitted.in) {
            EXPECT_EQ(answer.data, completed->data) << "packet " << submitted.packet;
        }
        // Counted so that the test cannot pass by finding no requests to try: a filter that
        // matched nothing would leave the count at 0, and the check after the loop fails.
        ++answered;
    }
    // Each enumeration: the device descriptor, the qualifier three times, the
    // configuration twice, SET_CONFIGURATION; then SET_IDLE and the report
    // descriptor of the HID driver.
    EXPECT_GE(answered, 10);
}

TEST(Replay, TheRecordedRunBecomesItsStepsAtTheirTimes) {
    for (const std::string& format : kFormats) {
        SCOPED_TRACE(format);
        // The three formats must give the same outline and the same times, so the expected values
        // are the recording's own constants, counted from its plug, and not the output of one of
        // the formats.
        ReplayResult result = replay(kCaptures + "/" + format);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(outline(result.steps), kRecordedRun);
        // The clocks of text and pcap differ by a few µs; a step may land 1 ms apart.
        EXPECT_NEAR(timeOf(result.steps, Kind::Report), msAfterPlug(kFirstReport), 1);
        EXPECT_NEAR(timeOf(result.steps, Kind::Unplug), msAfterPlug(kUnplugged), 1);
        // Skip 1 passes over the plug that opens the replay and finds the one after the unplug.
        EXPECT_NEAR(timeOf(result.steps, Kind::Plug, 1), msAfterPlug(kReplugged), 1);
        EXPECT_NEAR(startTimes(result.steps).back(), msAfterPlug(kLastReport), 1);
        // The plug is step 0, then pauses and reports take turns, so report n stands at index 2n:
        // report 1 at 2, report 41 at 82. This holds only while each of these reports has a pause
        // of its own before it.
        const Step& marked = result.steps[2 * 41];  // report 41, after a pause each
        EXPECT_EQ(marked.bytes, (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));
        EXPECT_EQ(result.steps.front().kind, Kind::Plug);  // at the top, before COMMAND starts
    }
}

// Each step names its event: the line of usbmon's text, the packet of a
// pcap, and its time from the device's first event; the capture's stall is
// its line 159 (packet 159), 1.69445 s after the device was described.
TEST(Replay, EachStepNamesItsEventInTheCapture) {
    // In the order of kFormats. Each text is the whole beginning of the place, up to the number of
    // seconds, so its length also tells where that number starts.
    const std::string where[] = {"recorded.usbmon:159, at ", "recorded.pcap: packet 159, at ",
                                 "recorded.pcapng: packet 159, at "};
    for (size_t f = 0; f < std::size(kFormats); ++f) {
        SCOPED_TRACE(kFormats[f]);
        ReplayOptions options;
        // A bare file name, while the bytes are read from the captures' folder on the next lines.
        // It keeps the expected places free of the folder's path.
        options.capturePath = kFormats[f];
        options.from = 1000000;  // the window opens with the plug, named at its own event
        ReplayResult result = timelineOf(loadReplay(options, readFile(kCaptures + "/" + kFormats[f])));
        ASSERT_EQ(result.error, "");
        // One place for each step, pauses included; the loop below reads both by the same index.
        ASSERT_EQ(result.places.size(), result.steps.size());
        const std::string plugged = placeText(result.places.front(), kFormats[f]);
        // Searching backwards from position 0 can match only at the very start, so this reads as
        // "starts with". The line or packet number that follows is left open, as it differs from
        // what the stall's check pins down.
        EXPECT_EQ(plugged.rfind(kFormats[f] + (f == 0 ? ":" : ": packet "), 0), 0u) << plugged;
        EXPECT_NE(plugged.find(", at 0 s"), std::string::npos) << plugged;
        for (size_t i = 0; i < result.steps.size(); ++i) {
            const std::string place = placeText(result.places[i], kFormats[f]);
            // A text capture fills in the line and the binary ones the packet, so either one above
            // 0 means the step has an event. A pause is the time between two events and has
            // neither.
            const bool placed = result.places[i].line > 0 || result.places[i].packet > 0;
            EXPECT_EQ(placed, result.steps[i].kind != Kind::Pause) << i;
            if (result.steps[i].kind == Kind::Fail) {
                // Ends the test on a mismatch, because the next line reads from behind this prefix
                // and needs the place to be at least that long.
                ASSERT_EQ(place.rfind(where[f], 0), 0u) << place;
                // atof stops at the first character that is not part of a number, so the " s"
                // after the seconds does no harm.
                EXPECT_NEAR(std::atof(place.c_str() + where[f].size()), 1.69445, 0.0001);  // the clocks differ by µs
            }
        }
    }
}

TEST(Replay, SpeedGapsAndAWindow) {
    const std::string capture = kCaptures + "/recorded.pcap";
    // Each row is one set of options and what the replay then looks like: its outline, and when
    // the unplug and the first report come, in ms from the start of the replay, not of the
    // capture.
    struct Case {
        const char* what;
        ReplayOptions options;
        std::string outline;
        long unplugMs;     // -1: none
        long firstReportMs;
    };
    ReplayOptions recorded;
    ReplayOptions twice;
    twice.speed = 2;
    ReplayOptions fast;
    // The reports lose their pauses, so the first one comes at 0, while the unplug keeps its
    // recorded time.
    fast.asFastAsAsked = true;
    ReplayOptions whilePlugged;  // 1 s to 2 s: reports only, the device plugged from the start
    // In microseconds from the device's first event, as are all times of a window: 1000000 is
    // `--from 1` on the command line.
    whilePlugged.from = 1000000;
    whilePlugged.to = 2000000;
    ReplayOptions whileAway;  // from 4 s, when the device is away, to the end
    whileAway.from = 4000000;
    // At speed 2 the expected times are halved, and the rounding that brings is within the 1 ms
    // allowed below. With --from 4 the device is away when the window opens, so the wait until its
    // return counts from 4 s, hence the 4000 taken off.
    const Case cases[] = {
        {"as recorded", recorded, kRecordedRun, msAfterPlug(kUnplugged), msAfterPlug(kFirstReport)},
        {"--speed 2", twice, kRecordedRun, msAfterPlug(kUnplugged) / 2, msAfterPlug(kFirstReport) / 2},
        {"--as-fast-as-asked", fast, kRecordedRun, msAfterPlug(kUnplugged), 0},
        {"--from 1 --to 2", whilePlugged, "plug driver, 13 reports, fail pipe, 8 reports", -1, 0},
        {"--from 4", whileAway, "plug driver, 42 reports", -1, msAfterPlug(kFirstReportAgain) - 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayResult result = replay(capture, c.options);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(outline(result.steps), c.outline);
        EXPECT_NEAR(timeOf(result.steps, Kind::Unplug), c.unplugMs, 1);
        EXPECT_NEAR(timeOf(result.steps, Kind::Report), c.firstReportMs, 1);
    }
    // As fast as asked, the reports after a plug come with it, without a pause between them.
    ReplayResult result = replay(capture, fast);
    // A pause may lead to a plug or an unplug and to nothing else. The stall among the reports is
    // held to this as well: a pause before it would fail here.
    for (size_t i = 1; i < result.steps.size(); ++i) {
        if (result.steps[i].kind == Kind::Pause) {
            EXPECT_TRUE(result.steps[i + 1].kind == Kind::Plug || result.steps[i + 1].kind == Kind::Unplug) << i;
        }
    }
    // The time no longer spent between reports has to turn up again before the plug changes, or
    // the device would come back earlier than it was recorded to.
    EXPECT_NEAR(timeOf(result.steps, Kind::Plug, 1), msAfterPlug(kReplugged), 1);
}

// Small captures in usbmon's text, and the scripts they replay as.
TEST(Replay, FollowsTheDeviceByItsIdsAndMapsTheEndsOfItsTransfers) {
    // The two descriptors differ in their ids, the word 33280200 against 6b1d0101. The replay
    // follows the first device, so what the keyboard sends must appear in no script.
    const std::string ours = "C Ci:1:002:0 0 18 = 12010002 00000040 33280200 00010000 0001\n";
    const std::string keyboard = "C Ci:1:003:0 0 18 = 12010002 00000008 6b1d0101 00010000 0001\n";
    // The rows fix how transfers end up as steps. Status -71 becomes "fail io", -75 "fail
    // overflow" and -32 "fail pipe"; -2, the reader's own cancelling, becomes nothing; a
    // submission failing with -19 is an unplug. A plug has a driver where SET_IDLE was seen and
    // none otherwise. Where the device turns up under a new number without having been seen to
    // leave, an unplug is put right before the new plug, with no pause between.
    struct Case {
        const char* what;
        std::string capture;  // lines without their tag and time: 10 ms apart
        std::string script;
        std::string device;  // --device, or ""
    } cases[] = {
        {"reports, failures, a reader's own unlink, another device",
         ours + keyboard +
             "S Co:1:002:0 s 21 0a 0000 0000 0000 0\n"  // usbhid's SET_IDLE: a driver is bound
             "C Ii:1:002:1 0:1 3 = 010203\n"
             "C Ii:1:003:1 0:1 8 = 00000400 00000000\n"
             "C Ii:1:002:1 -71:1 0\n"
             "C Ii:1:002:1 -75:1 0\n"
             "C Ii:1:002:1 -32:1 0\n"
             "C Ii:1:002:1 -2:1 0\n"
             "C Ii:1:002:1 0:1 0\n",
         "plug driver\npause 30ms\nreport 01 02 03\npause 20ms\nfail io\npause 10ms\nfail overflow\npause 10ms\n"
         "fail pipe\npause 20ms\nreport\n",
         ""},
        {"an unplug seen by a failed submission, then back under a new number",
         ours + "C Ii:1:002:1 0:1 1 = 07\nE Ii:1:002:1 -19:1 0\nC Ci:1:004:0 0 18 = 12010002 00000040 33280200 00010000 0001\n"
                "C Ii:1:004:1 0:1 1 = 08\n",
         "plug\npause 10ms\nreport 07\npause 10ms\nunplug after-reads\npause 10ms\nplug\npause 10ms\nreport 08\n", ""},
        {"back under a new number with no transfer that showed it leave",
         ours + "C Ii:1:002:1 0:1 1 = 07\nC Ci:2:005:0 0 18 = 12010002 00000040 33280200 00010000 0001\n",
         "plug\npause 10ms\nreport 07\npause 10ms\nunplug after-reads\nplug\n", ""},
        {"the old '1t' text, without bus numbers",
         "C Ci:002:0 0 18 = 12010002 00000040 33280200 00010000 0001\nC Ii:002:1 0 2 = ff00\n",
         "plug\npause 10ms\nreport ff 00\n", ""},
        {"named by its number in a capture begun after its plug",
         "C Ii:1:002:1 0:1 1 = 03\nC Ii:1:003:1 0:1 1 = 04\nC Ii:1:003:1 0:1 1 = 05\n",
         "plug\nreport 04\npause 10ms\nreport 05\n", "1:3"},
    };
    // The first row traced: the descriptor is at 0 ms, the keyboard's at 10, SET_IDLE at 20 and
    // the first report at 30, hence "pause 30ms". The keyboard's report at 40 is passed over, so
    // -71 at 50 comes after a pause of 20. The cancelled transfer at 80 gives no step, and its 10
    // ms join the pause before the empty report at 90.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream lines(c.capture);
        std::string text;
        long micros = 5000000;
        for (std::string line; std::getline(lines, line); micros += 10000) {
            // Puts the tag and the time before each line: the first gets 5000000, the second
            // 5010000. The start is not zero, so a replay that took the capture's clock as it
            // stands, without counting from the device's first event, would open with a pause of 5
            // s.
            text += "ffff8800 " + std::to_string(micros) + " " + line + "\n";
        }
        CaptureReadResult capture = parseUsbmonText(text, "test.mon");
        ASSERT_EQ(capture.error, "");
        ReplayOptions options;
        if (!c.device.empty()) {
            // atoi stops at the colon, so "1:3" gives bus 1 here; the device number is read from
            // the character after the colon.
            options.bus = std::atoi(c.device.c_str());
            options.device = std::atoi(c.device.c_str() + c.device.find(':') + 1);
        }
        // Goes from events to steps directly, with no file and no --replay command line. The name
        // given is what an error would call the capture.
        ReplayResult result = timelineOf(stepsFromCapture(capture.events, options, "test.mon"));
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(formatScript(result.steps), c.script);
    }
}

// From 4095998500 there are 1500 µs left until the clock wraps at 4096000000, and the report comes
// 500 µs after that: 2000 µs together, the 2 ms of the script. Taken as it stands, the second time
// would lie more than an hour before the first.
TEST(Replay, TheTextClockWrapsEvery4096Seconds) {
    CaptureReadResult capture = parseUsbmonText(
        "a 4095998500 C Ci:1:002:0 0 18 = 12010002 00000040 33280200 00010000 0001\n"
        "a 500 C Ii:1:002:1 0:1 1 = 01\n",
        "wrap.mon");
    ASSERT_EQ(capture.error, "");
    ReplayResult result = timelineOf(stepsFromCapture(capture.events, {}, "wrap.mon"));
    EXPECT_EQ(formatScript(result.steps), "plug\npause 2ms\nreport 01\n");
}

// usbmon's text as the kernel writes it: the time of each event, in µs
// from any start, modulo 4096 s.
const std::string kOurDescriptor = "C Ci:1:002:0 0 18 = 12010002 00000040 33280200 00010000 0001";
// Callers count on past the wrap and the remainder puts the time back on the clock: 4096500000 is
// written as 500000. The times are 64 bits wide, since even one round of the clock does not fit in
// a signed 32-bit number.
std::string textCapture(const std::vector<std::pair<long long, std::string>>& events) {
    std::string text;
    for (const auto& event : events) {
        text += "ffff8800 " + std::to_string(event.first % 4096000000LL) + " " + event.second + "\n";
    }
    return text;
}

// A plug, then a report every `gapMs` from `startMicros` for `durationMs`: steady across the clock's wraps.
std::string steadyStream(long long startMicros, long gapMs, long durationMs) {
    // The descriptor comes first, at the start itself, because the replay knows the device by it
    // and counts its times from there.
    std::vector<std::pair<long long, std::string>> events{{startMicros, kOurDescriptor}};
    // The end is included: a gap of 500 ms over 20000 ms makes 40 reports, at 500, 1000 and so on
    // up to 20000.
    for (long at = gapMs; at <= durationMs; at += gapMs) {
        events.push_back({startMicros + at * 1000LL, "C Ii:1:002:1 0:1 1 = 01"});
    }
    return textCapture(events);
}

// --from and --to take in the events at their very times.
TEST(Replay, AWindowHoldsTheEventsAtBothItsEnds) {
    // The window counts from the device's first event, so the reports at 5010000, 5020000 and
    // 5030000 lie at 10000, 20000 and 30000 µs in it.
    CaptureReadResult capture = parseUsbmonText(textCapture({{5000000, kOurDescriptor},
                                                             {5010000, "C Ii:1:002:1 0:1 1 = 01"},
                                                             {5020000, "C Ii:1:002:1 0:1 1 = 02"},
                                                             {5030000, "C Ii:1:002:1 0:1 1 = 03"}}),
                                                "window.mon");
    ASSERT_EQ(capture.error, "");
    // From 10000 to 20000 both reports at the ends are in; one microsecond less at either end and
    // neither is, which leaves the plug alone. A window that opens after the plug starts with a
    // plug all the same, as the device was there by then, and a report at the opening follows it
    // without a pause. A `to` of -1 means no end.
    struct Case {
        int64_t from;
        int64_t to;
        std::string script;
    } cases[] = {
        {10000, 20000, "plug\nreport 01\npause 10ms\nreport 02\n"},
        {10001, 19999, "plug\n"},
        {0, 10000, "plug\npause 10ms\nreport 01\n"},
        {30000, -1, "plug\nreport 03\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--from " + std::to_string(c.from) + " µs --to " + std::to_string(c.to) + " µs");
        ReplayOptions options;
        options.from = c.from;
        options.to = c.to;
        ReplayResult result = timelineOf(stepsFromCapture(capture.events, options, "window.mon"));
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(formatScript(result.steps), c.script);
    }
}

TEST(Replay, AStreamAcrossTheTextClocksWrapsKeepsItsRecordedGaps) {
    // The first row runs from 4090 s to 4110 s and passes 4096 once. The second ends at 8500 s and
    // the third at 12000 s, and both pass 4096 and 8192. The third row's gap of 2000 s stays under
    // 2048 s, half of the clock's round.
    struct Case {
        const char* what;
        long long startMicros;
        long gapMs;
        long durationMs;
    } cases[] = {
        {"across one wrap, a report every 0.5 s", 4090000000LL, 500, 20000},
        {"across two wraps, a report every 100 s", 4000000000LL, 100000, 4500000},
        {"across two wraps, a report every 2000 s, just under half a wrap", 4000000000LL, 2000000, 8000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureReadResult capture = parseUsbmonText(steadyStream(c.startMicros, c.gapMs, c.durationMs), "steady.mon");
        ASSERT_EQ(capture.error, "");
        ReplayResult result = timelineOf(stepsFromCapture(capture.events, {}, "steady.mon"));
        ASSERT_EQ(result.error, "");
        // Starts with 0 for the plug, since startTimes has an entry for it too, and goes on with
        // one time for each report. Comparing the whole list catches a gap that is wrong at a wrap
        // and also a report lost there.
        std::vector<long> expected;
        for (long at = 0; at <= c.durationMs; at += c.gapMs) {
            expected.push_back(at);
        }
        EXPECT_EQ(startTimes(result.steps), expected);
    }
}

TEST(CaptureReaders, EveryWordOfACaptureIsQuotedAsATerminalShowsItAndCut) {
    // Ten MiB of one digit. A message may quote only the first 40 characters of it, followed by
    // "...".
    const std::string longWord(10 << 20, '7');
    // Control characters and bytes outside ASCII must come out as \x and two hex digits, so that a
    // capture cannot steer the terminal the message is printed on. The rows put such a word in the
    // place of the status, the time, the event type, the address and the data.
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"a 5 C Ii:1:002:1 \x1b]0;owned\x07\x1b[2J 1 = 01",
         "a status such as 0, -115:1 or -108, not '\\x1b]0;owned\\x07\\x1b[2J'"},
        {"a " + longWord + " C Ii:1:002:1 0 1 = 01",
         "a time in microseconds below 4096000000 (usbmon's text clock wraps at 4096 s), not '" +
             std::string(40, '7') + "...'"},
        {"a 5 \xc2\xa0S Ii:1:002:1 0 1 = 01", "an event type S, C or E, not '\\xc2\\xa0S'"},
        {"a 5 C Ii:1:002:1\x1b 0 1 = 01", "an address such as Ii:1:002:1, not 'Ii:1:002:1\\x1b'"},
        {"a 5 C Ii:1:002:1 0 1 = 0" + longWord,
         "data words of 2 to 8 hex digits, not '0" + std::string(39, '7') + "...'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CaptureReadResult capture = parseUsbmonText(c.line + "\n", "quoted.mon");
        EXPECT_EQ(capture.error, "quoted.mon:1: expected " + c.error);
    }
}

// A pcapng file of one Linux USB packet at `timestamp` in units of
// 10^-`resolution` s (its interface's if_tsresol).
std::string pcapngAt(uint64_t timestamp, uint8_t resolution) {
    std::string file;
    // Numbers are written in this machine's own byte order. That makes a valid file on any
    // machine, because the section header's byte-order mark is written the same way and tells the
    // reader which order it is.
    auto u16 = [&](uint16_t value) { file.append(reinterpret_cast<const char*>(&value), 2); };
    auto u32 = [&](uint32_t value) { file.append(reinterpret_cast<const char*>(&value), 4); };
    // The section header: block type, length, byte-order mark, version 1.0, and a section length
    // of all ones, which stands for "not given". A block's length is written at both its ends and
    // counts the whole block, here 28 bytes; a field added to a block must be added to both.
    u32(0x0a0d0d0a), u32(28), u32(0x1a2b3c4d), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
    // The interface block, 32 bytes with its options. The packet below refers to it as interface
    // 0, and takes its link type and its unit of time from here.
    u32(1), u32(32), u16(DLT_USB_LINUX_MMAPPED), u16(0), u32(65535);
    // The option's value is one byte long and is padded with three zeros, as options are filled up
    // to a multiple of four bytes.
    u16(9), u16(1), file += std::string{static_cast<char>(resolution), 0, 0, 0};  // if_tsresol
    u32(0), u32(32);                                                             // the options' end
    // The packet block. Its 64-bit timestamp is stored as two halves, the upper one first whatever
    // the byte order.
    u32(6), u32(96), u32(0), u32(static_cast<uint32_t>(timestamp >> 32)), u32(static_cast<uint32_t>(timestamp));
    // The captured and the original length, then the 64 bytes themselves: with the 28 bytes before
    // them and the closing length that makes the block's 96.
    u32(64), u32(64), file += std::string(64, '\0'), u32(96);
    return file;
}

// A pcap file `name` of one packet of `bytes` zeros at `seconds` and `micros`,
// which libpcap passes on as they are.
std::string onePacketPcap(const TempFolder& folder, const std::string& name, int link, size_t bytes,
                          uint32_t seconds = 0, uint32_t micros = 0) {
    std::string path = folder.path() + "/" + name;
    // A handle on no device, needed because the dumper takes the file header's link type and
    // snapshot length from it.
    pcap_t* dead = pcap_open_dead(link, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    pcap_pkthdr header{};
    const std::vector<u_char> packet(bytes);
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes);
    // The times are not checked here, so that a test can ask for a file with 3000000 microseconds
    // in one second. Seconds come in as unsigned, to reach 2^32 - 1.
    header.ts.tv_sec = seconds;
    header.ts.tv_usec = micros;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    // Closing the dumper writes out what is still buffered, so the file is complete when its path
    // is returned.
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

TEST(CaptureReaders, TimesWithinTheirClocksAreTakenAndOthersRefused) {
    TempFolder folder("times");
    // An error may be just a part of the message; an empty one says that the capture must be read.
    // The rows stand in pairs around the limits: the text clock's last microsecond and its wrap,
    // and 4294967295 s, the most a pcap's 32-bit seconds hold, against one second more in a
    // pcapng.
    struct Case {
        const char* what;
        std::string path;
        std::string error;  // "": read
    } cases[] = {
        {"the text clock's last µs", folder.write("last.mon", textCapture({{4095999999LL, kOurDescriptor}})), ""},
        {"the text clock's wrap", folder.write("wrap.mon", "a 4096000000 " + kOurDescriptor + "\n"),
         "wrap.mon:1: expected a time in microseconds below 4096000000 (usbmon's text clock wraps at 4096 s), not "
         "'4096000000'"},
        {"a 19-digit time", folder.write("huge.mon", "a 9223372036854775000 " + kOurDescriptor + "\n"),
         "not '9223372036854775000'"},
        {"past what int64 holds", folder.write("over.mon", "a 9223372036854775808 " + kOurDescriptor + "\n"),
         "not '9223372036854775808'"},
        {"pcapng in seconds, a time in 2106", folder.write("s.pcapng", pcapngAt(4294967295u, 0)), ""},
        {"pcapng in nanoseconds", folder.write("ns.pcapng", pcapngAt(1700000000123456789u, 9)), ""},
        {"pcapng in seconds, the largest time", folder.write("max.pcapng", pcapngAt(INT64_MAX, 0)),
         "max.pcapng: packet 1's time, 9223372036854775807 s and 0 microseconds, is out of range: usbsim takes "
         "times from 0 to 4294967295 s after 1970 (the year 2106)"},
        {"pcapng in seconds, past 2106", folder.write("late.pcapng", pcapngAt(4294967296u, 0)),
         "packet 1's time, 4294967296 s and 0 microseconds, is out of range"},
        {"pcap at 2^31 s, in 2038", onePacketPcap(folder, "2038.pcap", DLT_USB_LINUX_MMAPPED, 64, 0x80000000u), ""},
        {"pcap at its clock's last second", onePacketPcap(folder, "2106.pcap", DLT_USB_LINUX_MMAPPED, 64, 0xffffffffu, 999999),
         ""},
        {"pcapng in seconds, past what time_t holds", folder.write("unsigned.pcapng", pcapngAt(UINT64_MAX, 0)),
         "packet 1's time, 18446744073709551615 s and 0 microseconds, is out of range"},
        {"pcap with microseconds of more than a second", onePacketPcap(folder, "time.pcap", DLT_USB_LINUX_MMAPPED, 64, 5, 3000000),
         "time.pcap: packet 1's time, 5 s and 3000000 microseconds, is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureReadResult capture = readCaptureFile(c.path);
        if (c.error.empty()) {
            EXPECT_EQ(capture.error, "");
            // A capture that is taken must also yield its one packet; a refused one must yield
            // none, so that nobody goes on with half a result.
            EXPECT_EQ(capture.events.size(), 1u);
        } else {
            EXPECT_NE(capture.error.find(c.error), std::string::npos) << capture.error;
            EXPECT_TRUE(capture.events.empty());
        }
    }
    // The file counts in nanoseconds and events in microseconds, so the last three digits, 789,
    // are cut off and not rounded up.
    EXPECT_EQ(readCaptureFile(folder.path() + "/ns.pcapng").events.at(0).micros, 1700000000123456LL);
    EXPECT_EQ(readCaptureFile(folder.path() + "/s.pcapng").events.at(0).micros, 4294967295000000LL);
    // 2^31 s is the first time that would turn negative if the file's seconds were read as a
    // signed 32-bit number.
    EXPECT_EQ(readCaptureFile(folder.path() + "/2038.pcap").events.at(0).micros, 2147483648000000LL);
    EXPECT_EQ(readCaptureFile(folder.path() + "/2106.pcap").events.at(0).micros, 4294967295999999LL);
}

// The seconds of each packet of a classic pcap file in this machine's byte order.
std::vector<uint32_t> pcapSeconds(const std::string& file) {
    std::vector<uint32_t> seconds;
    // A classic pcap opens with a header of 24 bytes, and each packet has one of 16 before its
    // data. A packet at 24 with 64 captured bytes is thus followed by the next at 24 + 16 + 64 =
    // 104. The condition stops the walk where no whole packet header is left.
    for (size_t at = 24; at + 16 <= file.size();) {
        uint32_t fields[4];  // seconds, microseconds, captured length, length
        std::memcpy(fields, file.data() + at, sizeof fields);
        seconds.push_back(fields[0]);
        at += 16 + fields[2];
    }
    return seconds;
}

// `file` with every packet's seconds moved on by `shift`, modulo 2^32.
std::string pcapMoved(std::string file, uint32_t shift) {
    // Works on a copy, as the file is taken by value, and walks it as pcapSeconds does.
    for (size_t at = 24; at + 16 <= file.size();) {
        uint32_t fields[4];
        std::memcpy(fields, file.data() + at, sizeof fields);
        // Unsigned addition wraps, so a shift worked out as target minus present time is right
        // even if the target lies before the present time.
        fields[0] += shift;
        // Writes back the seconds alone, the first four bytes of the packet's header. Microseconds
        // and lengths stay, and with them the gaps between packets.
        std::memcpy(&file[at], fields, sizeof fields[0]);
        at += 16 + fields[2];
    }
    return file;
}

TEST(Replay, APcapReplaysAlikeFrom2038ToTheLastSecondItsClockHolds) {
    TempFolder folder("late");
    const std::string recorded = readFile(kCaptures + "/recorded.pcap");
    const std::vector<uint32_t> seconds = pcapSeconds(recorded);
    ASSERT_EQ(seconds.size(), 428u);
    // The script of the recording as it was made. Moving every packet by the same number of
    // seconds leaves the times between them alone, so each moved file has to give this very text.
    const std::string steps = formatScript(replay(kCaptures + "/recorded.pcap").steps);
    // The shift is worked out in 32 bits and may wrap; lastSecond is worked out in 64, because it
    // lies above 2^31 and is compared with the reader's 64-bit time.
    struct Case {
        const char* what;
        uint32_t shift;
        int64_t lastSecond;
    } cases[] = {
        {"the first packet at 2^31 s", 0x80000000u - seconds.front(), 0x80000000LL + seconds.back() - seconds.front()},
        {"the last packet at 4294967295 s", 0xffffffffu - seconds.back(), 0xffffffffLL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.write("moved.pcap", pcapMoved(recorded, c.shift));
        CaptureReadResult capture = readCaptureFile(path);
        ASSERT_EQ(capture.error, "");
        // Shows that the reader took the moved times for what they are. The steps alone would not:
        // they are relative and would come out alike if every time were off by the same amount.
        EXPECT_EQ(capture.events.back().micros / 1000000, c.lastSecond);
        ReplayResult result = replay(path);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(formatScript(result.steps), steps);
    }
}

// What --print-script writes is a script that parses back into the replay's own steps.
// reportmon's recorded lines as a replay's output, each arriving when the
// capture sent it: the lines between the times given come with the one
// before them. `late` moves the named lines to other times (µs).
recorded::Arrivals arrivalsOfTheRecordedRun(const std::vector<std::pair<std::string, long>>& late, std::string& out) {
    // In the order in which the lines come in the output, which the walk below depends on: it
    // looks for one entry at a time, and an entry that is never met would hold back those after
    // it.
    std::vector<std::pair<std::string, long>> times = {
        {"Kernel Driver Detached!", recorded::kPlugged + 100000},
        {"Data read: 27 0 4f 6e 8d ", recorded::kEndOfFirstStream},
        {"Data read: a b c d e ", recorded::kMarkedReport},
        {"Device not connected error...", recorded::kUnplugged},
        {"Kernel Driver Detached!", recorded::kReplugged + 100000},
        {"Data read: f e d c b ", recorded::kMarkedReportAgain},
        {recorded::kLastLine, recorded::kLastReport},
    };
    for (const auto& [line, micros] : late) {
        // Searched from the back because "Kernel Driver Detached!" is in the table twice, and the
        // tests mean the second one, after the device came back. The line has to be in the table:
        // the result is used without a check.
        auto at = std::find_if(times.rbegin(), times.rend(), [&](const auto& t) { return t.first == line; });
        at->second = micros;
    }
    // The clock's zero stands in for the start of the run, so the arrivals are the table's
    // microseconds and no real time passes.
    const auto start = std::chrono::steady_clock::time_point();
    recorded::Arrivals arrived;
    long now = 0;
    auto next = times.begin();
    for (const std::string& line : recorded::linesOf(readFile(kCaptures + "/recorded-reportmon.out"))) {
        // A match moves the time on and takes the entry away, so the next equal line is not
        // matched before its own entry's turn. Any other line keeps the time of the last match, or
        // 0 before the first.
        if (next != times.end() && next->first == line) {
            now = (next++)->second;
        }
        arrived.emplace_back(line, start + std::chrono::microseconds(now));
        // Appends to the caller's string, which must therefore be empty at the start of each run.
        out += line + "\n";
    }
    return arrived;
}

// The replay's gaps are checked where reportmon saw them as they came: a
// report that waited for reportmon to open the device again comes at once
// with the others that waited, which says nothing of the replay's times.
TEST(RecordedRun, GapsCountWhereReportmonReadAsTheReportsCame) {
    const std::string recordedOut = kCaptures + "/recorded-reportmon.out";
    std::string out;
    recorded::Arrivals asRecorded = arrivalsOfTheRecordedRun({}, out);
    recorded::expectTheRecordedRun(out, asRecorded, recordedOut, 1, 300, 0.2);

    // Opened again only just before the last report: the marked report had
    // waited, and both lines came at once.
    out.clear();
    // The marked report now arrives 1 ms after the opening and 4 ms before the last report, far
    // from the recorded gap between the two. The check must pass all the same, because the report
    // had been waiting.
    recorded::Arrivals openedLate = arrivalsOfTheRecordedRun(
        {{"Kernel Driver Detached!", recorded::kLastReport - 5000}, {"Data read: f e d c b ", recorded::kLastReport - 4000}},
        out);
    recorded::expectTheRecordedRun(out, openedLate, recordedOut, 1, 300, 0.2);

    // Open in time, but the last report a second late; the unplug seen a second early.
    out.clear();
    recorded::Arrivals lastLate = arrivalsOfTheRecordedRun({{recorded::kLastLine, recorded::kLastReport + 1000000}}, out);
    // Passes when the check inside fails exactly once and its message holds this text. So the late
    // line must be noticed, blamed on the gap that ends in it, and no other gap reported.
    EXPECT_NONFATAL_FAILURE(recorded::expectTheRecordedRun(out, lastLate, recordedOut, 1, 300, 0.2),
                            "Data read: f e d c b  to Data read: 1 2 3 4 5");
    // Without this the lines of the run before would still be in front of the new ones.
    out.clear();
    recorded::Arrivals unplugEarly =
        arrivalsOfTheRecordedRun({{"Device not connected error...", recorded::kUnplugged - 1000000}}, out);
    EXPECT_NONFATAL_FAILURE(recorded::expectTheRecordedRun(out, unplugEarly, recordedOut, 1, 300, 0.2),
                            "Data read: a b c d e  to Device not connected error...");
}

TEST(Replay, ThePrintedScriptIsTheReplay) {
    for (const std::string& format : kFormats) {
        SCOPED_TRACE(format);
        ChildProcess sim({USBSIM_PATH, "--replay", kCaptures + "/" + format, "--print-script"});
        ASSERT_EQ(sim.waitExit(), 0) << sim.stderrText();
        // The script goes through the parser and is compared as steps, so the printed text may
        // differ in form as long as it means the same.
        ParseResult printed = parseScript(sim.stdoutText(), "printed");
        ASSERT_EQ(printed.error, "");
        EXPECT_TRUE(printed.warnings.empty());
        // The whole replay, the Describe steps of the recorded descriptors too.
        ReplayOptions options;
        options.capturePath = kCaptures + "/" + format;
        // Calls loadReplay itself, since the replay helper above takes the Describe steps away and
        // the printed script must contain them.
        const ReplayResult replayed = loadReplay(options, readFile(options.capturePath));
        // What the capture lacks of the device's descriptors, a line each.
        std::string notices;
        for (const std::string& notice : replayed.recorded.notices) {
            notices += "usbsim: warning: " + notice + "\n";
        }
        // Makes sure that there is something to compare: this recording lacks some descriptors, so
        // silence from both sides would be wrong. The next check then allows the notices on stderr
        // and nothing besides.
        EXPECT_NE(notices, "");
        EXPECT_EQ(sim.stderrText(), notices);
        const std::vector<Step>& steps = replayed.steps;
        ASSERT_EQ(printed.steps.size(), steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(printed.steps[i].kind, steps[i].kind) << i;
            EXPECT_EQ(printed.steps[i].bytes, steps[i].bytes) << i;
            EXPECT_EQ(printed.steps[i].duration, steps[i].duration) << i;
            EXPECT_EQ(printed.steps[i].kernelDriver, steps[i].kernelDriver) << i;
            EXPECT_EQ(printed.steps[i].afterReads, steps[i].afterReads) << i;
            EXPECT_EQ(printed.steps[i].urbStatus, steps[i].urbStatus) << i;
            EXPECT_EQ(printed.steps[i].descriptorType, steps[i].descriptorType) << i;
            EXPECT_EQ(printed.steps[i].descriptorIndex, steps[i].descriptorIndex) << i;
            EXPECT_EQ(printed.steps[i].languageId, steps[i].languageId) << i;
        }
    }
}

TEST(Replay, EveryBadCaptureIsRefusedWithStatus2AndNothingStarts) {
    TempFolder folder("replay");
    const std::string text = readFile(kCaptures + "/recorded.usbmon");
    const std::string pcap = readFile(kCaptures + "/recorded.pcap");
    std::string badLine = text;
    // The 13 characters are replaced by as many, with a semicolon for the first colon of the
    // address, in the first interrupt completion of the device. The other lines stay good, so the
    // error must name this one.
    badLine.replace(badLine.find(" C Ii:1:002:1"), 13, " C Ii;1:002:1");
    // Counts the line ends before the changed place and adds one, as lines are numbered from 1.
    // The untouched text serves as well, the position being the same in both.
    const int badLineNumber = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find(" C Ii:1:002:1"), '\n'));
    std::string bulk = text;
    // Ends by itself: a replaced address no longer matches, so each search finds a later one until
    // none is left.
    for (size_t at; (at = bulk.find("Ii:1:002:1")) != std::string::npos;) {
        bulk.replace(at, 2, "Bi");
    }
    std::string otherIds = text;
    // Changes the ids wherever the descriptor was read. One left as it was would still let the
    // replay find its device.
    for (size_t at; (at = otherIds.find("33280200")) != std::string::npos;) {
        otherIds.replace(at, 8, "33280300");
    }
    // Goes on for 19 characters after the first line end found from position 5000, so the file
    // stops inside a line and has no newline at its end.
    const std::string textCut = text.substr(0, text.find('\n', 5000) + 20);
    // Two rows need their arithmetic. At --speed 0.01 a time is multiplied by 100, so the report
    // at 800 s comes at 80000 s, and the one at 900 s at 90000 s, the first past the limit of
    // 86400. In the row of the device that is away, it leaves 0.1 s after its first event and
    // returns 3 s after it, so a window from 0.5 s to 2 s holds none of it.
    struct Case {
        const char* what;
        std::string path;
        std::string error;              // a part of what usbsim says
        std::vector<std::string> more = {};  // options after the capture
    } cases[] = {
        {"missing", folder.path() + "/none.mon", "cannot read " + folder.path() + "/none.mon: No such file or directory"},
        {"a folder", folder.path(), "Is a directory"},
        {"empty", folder.write("empty.mon", ""), "empty.mon is empty: not a usbmon capture"},
        {"a device that never ends", "/dev/zero",
         "cannot read /dev/zero: longer than 64 MiB, the most a capture may hold"},
        {"not a capture", folder.write("notes.txt", "Dear diary,\nthe device works.\n"), "notes.txt:1: expected"},
        {"binary", folder.write("blob.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10)), "blob.bin is not a usbmon capture"},
        {"a bad line", folder.write("bad-line.mon", badLine),
         "bad-line.mon:" + std::to_string(badLineNumber) + ": expected an address such as Ii:1:002:1, not 'Ii;1:002:1'"},
        {"text cut in a line", folder.write("cut.mon", textCut), "(the capture ends in the middle of this line: truncated?)"},
        {"pcap cut in a packet", folder.write("cut.pcap", pcap.substr(0, pcap.size() / 2 + 7)), "cut.pcap: truncated"},
        {"pcap cut in its header", folder.write("short.pcap", pcap.substr(0, 12)), "short.pcap: truncated"},
        {"another link type", onePacketPcap(folder, "ethernet.pcap", DLT_EN10MB, 60), "a capture of EN10MB, not of Linux USB (usbmon)"},
        {"no device of these ids", folder.write("other.mon", otherIds), "other.mon: no device " + deviceIdsText()},
        {"no such device number", kCaptures + "/recorded.usbmon", "no transfers of device 1:9", {"--device", "1:9"}},
        {"another endpoint type", folder.write("bulk.mon", bulk),
         "bulk.mon: endpoint 0x81 of device 1:2 is a bulk endpoint in this capture"},
        {"a time past the text clock's", folder.write("huge.mon", "a 9223372036854775000 " + kOurDescriptor + "\n"),
         "huge.mon:1: expected a time in microseconds below 4096000000"},
        {"a pcapng time past 2106", folder.write("max.pcapng", pcapngAt(INT64_MAX, 0)),
         "max.pcapng: packet 1's time, 9223372036854775807 s and 0 microseconds, is out of range"},
        {"--from past the end", kCaptures + "/recorded.usbmon",
         "recorded.usbmon: '--from 9' is past the device's last event, 8.99104 s after its first", {"--from", "9"}},
        {"longer than a replay may last", folder.write("long.mon", steadyStream(4000000000LL, 100000, 4500000)),
         "long.mon: the replay would last longer than 86400 s, the most it may (the device's event at 900 s would "
         "come 90000 s into it): replay a part with --from and --to, or faster with --speed",
         {"--speed", "0.01"}},
        {"a part while the device is away",
         folder.write("away.mon", textCapture({{5000000, kOurDescriptor}, {5100000, "E Ii:1:002:1 -19:1 0"},
                                               {8000000, kOurDescriptor}})),
         "away.mon: nothing of the device from '--from 0.5' to '--to 2': it was unplugged all that time",
         {"--from", "0.5", "--to", "2"}},
        {"control sequences and a long word",
         folder.write("words.mon", "a 5 " + kOurDescriptor + "\na 6 C Ii:1:002:1 \x1b[2J" + std::string(1 << 20, 'x') +
                                       " 1 = 01\n"),
         "words.mon:2: expected a status such as 0, -115:1 or -108, not '\\x1b[2Jxxxx"},
    };
    // COMMAND would create this file. Its absence after the last row shows that no row got as far
    // as starting COMMAND.
    const std::string marker = folder.path() + "/started";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{USBSIM_PATH, "--replay", c.path};
        argv.insert(argv.end(), c.more.begin(), c.more.end());
        argv.insert(argv.end(), {"--", "/usr/bin/touch", marker});
        ChildProcess sim(argv);
        EXPECT_EQ(sim.waitExit(), 2);
        EXPECT_NE(sim.stderrText().find(c.error), std::string::npos) << sim.stderrText();
        // The message must open with the program's name, so no other output may come before it.
        EXPECT_EQ(sim.stderrText().rfind("usbsim: ", 0), 0u) << sim.stderrText();
        EXPECT_EQ(sim.stdoutText(), "");
        // One line a terminal shows as it is, of a size to read.
        const std::string& said = sim.stderrText();
        // Holds for the row with a word of 1 MiB as well, which is why the quoted part must be
        // cut.
        EXPECT_LT(said.size(), 400u);
        // The character is taken as unsigned; as a signed one, a byte from 0x80 up would be
        // negative and not be caught by the comparison with 0x7f. Of the control characters only
        // the newline is let through.
        EXPECT_TRUE(std::none_of(said.begin(), said.end(),
                                 [](unsigned char c) { return (c < 0x20 && c != '\n') || c >= 0x7f; }))
            << said;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "COMMAND was started";
}

// A capture that is not a regular file is read once, and libpcap is given
// the bytes already read: usbsim starts itself again under umockdev-wrapper,
// and a second read, its own or libpcap's, finds a pipe empty ("truncated
// dump file") and a FIFO without its writer (and waits for ever).
TEST(Replay, ACaptureIsReadOnceFromAPipeOrAFifo) {
    TempFolder folder("replay");
    const std::string fifo = folder.path() + "/capture.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A second of the recording: the device plugged in with its driver, reports and a stall.
    const std::vector<std::string> window = {"--from", "1", "--to", "2", "--", USBLINK_READER_PATH, "3"};
    for (const std::string& format : kFormats) {
        const std::string capture = kCaptures + "/" + format;
        std::vector<std::string> fromTheFile{USBSIM_PATH, "--replay", capture};
        fromTheFile.insert(fromTheFile.end(), window.begin(), window.end());
        // The same command on the plain file gives the output that the pipe and the FIFO have to
        // match.
        ChildProcess expected(fromTheFile);
        ASSERT_EQ(expected.waitExit(), 0) << expected.stderrText();
        // Makes sure that the reader did open the device; otherwise equal outputs could mean that
        // nothing happened in either run.
        ASSERT_NE(expected.stdoutText().find("opened\n"), std::string::npos) << expected.stdoutText();
        // The shell script takes usbsim's path out of its arguments, so that "$@" is the window's
        // options and COMMAND. A pipeline ends with the status of its last program, and exec puts
        // usbsim in the shell's place: in both rows the status waited for is usbsim's. The FIFO's
        // writer runs in the background, as it blocks until somebody opens the other end.
        struct Case {
            const char* what;
            std::string shell;  // $0 the capture, $1 usbsim, then the options after --replay
            std::string name;   // the capture's in usbsim's messages
        } cases[] = {
            {"a pipe", "u=$1; shift; cat \"$0\" | \"$u\" --replay /dev/stdin \"$@\"", "/dev/stdin"},
            {"a FIFO", "u=$1; shift; cat \"$0\" > '" + fifo + "' & exec \"$u\" --replay '" + fifo + "' \"$@\"",
             fifo},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(format + " through " + c.what);
            // What follows the script text becomes $0, $1 and so on: the capture, usbsim, and then
            // the window's options added below.
            std::vector<std::string> argv{"/bin/sh", "-c", c.shell, capture, USBSIM_PATH};
            argv.insert(argv.end(), window.begin(), window.end());
            ChildOptions inAGroup;
            inAGroup.ownSession = true;  // a usbsim that hangs is killed with the shell
            ChildProcess sim(argv, inAGroup);
            const int status = sim.waitExit(std::chrono::seconds(20));
            // A wait that runs out gives -1. The row is reported as failed and left, so that the
            // other ways and formats are still tried.
            if (status == -1) {
                ADD_FAILURE() << "usbsim hangs";
                continue;
            }
            EXPECT_EQ(status, 0) << sim.stderrText();
            EXPECT_EQ(sim.stdoutText(), expected.stdoutText());
            std::string said = sim.stderrText();
            // Messages name the capture by the path it was given, so /dev/stdin or the FIFO's path
            // is turned into the file's before comparing. The search goes on behind the inserted
            // path and does not look at it again.
            for (size_t at = said.find(c.name); at != std::string::npos; at = said.find(c.name, at + capture.size())) {
                said.replace(at, c.name.size(), capture);
            }
            EXPECT_EQ(said, expected.stderrText());
        }
    }
}

TEST(Replay, TheCommandLineSaysWhatGoesWithWhat) {
    const std::string capture = kCaptures + "/recorded.usbmon";
    // The window's ends are checked in whichever order they are given, and equal ends are refused
    // like reversed ones. A time of 1e10 s is too large, while the ranges' check further down
    // takes 1e9.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--replay"}, "usbsim: '--replay' needs a value\n"},
        {{"--replay", capture, "--speed", "0"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        {{"--replay", capture, "--speed", "fast"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        // Slower would make a replay of many pauses, or none (an infinite gap).
        {{"--replay", capture, "--speed", "0.0009"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        {{"--replay", capture, "--speed", "1e-12"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        {{"--replay", capture, "--speed", "1e-300"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        {{"--replay", capture, "--speed", "1000.5"}, "usbsim: '--speed' expects a factor from 0.001 to 1000"},
        // Numbers in decimal, and nothing around them.
        {{"--replay", capture, "--speed", "0x10"}, "usbsim: '--speed' expects a factor from 0.001 to 1000, such as 2 or 0.5, not '0x10'\n"},
        {{"--replay", capture, "--speed", " 2"}, "usbsim: '--speed' expects a factor from 0.001 to 1000, such as 2 or 0.5, not ' 2'\n"},
        {{"--replay", capture, "--speed=2 "}, "usbsim: '--speed' expects a factor from 0.001 to 1000, such as 2 or 0.5, not '2 '\n"},
        {{"--replay", capture, "--from", "0x1"}, "usbsim: '--from' expects seconds, such as 1.5, not '0x1'\n"},
        {{"--replay", capture, "--to", " 3"}, "usbsim: '--to' expects seconds, such as 1.5, not ' 3'\n"},
        {{"--replay", capture, "--device", " 1:2"}, "usbsim: '--device' expects BUS:DEV, such as 1:2, not ' 1:2'\n"},
        {{"--replay", capture, "--device", "1:+2"}, "usbsim: '--device' expects BUS:DEV, such as 1:2, not '1:+2'\n"},
        {{"--replay", capture, "--from", "6", "--to", "5"}, "usbsim: '--to 5' is not after '--from 6'"},
        {{"--replay", capture, "--to", "2.5", "--from", "2.5"}, "usbsim: '--to 2.5' is not after '--from 2.5'"},
        {{"--replay", capture, "--to", "1e9", "--from", "1e10"}, "usbsim: '--from' expects seconds"},
        {{"--replay", capture, "--from", "-1"}, "usbsim: '--from' expects seconds, such as 1.5, not '-1'\n"},
        {{"--replay", capture, "--device", "1"}, "usbsim: '--device' expects BUS:DEV, such as 1:2, not '1'\n"},
        {{"--replay", capture, "--script", capture}, "'--replay' and '--script' do not go together"},
        {{"--replay", capture, "--replay=" + capture}, "usbsim: '--replay' is given twice\n"},
        {{"--replay", capture, "--speed", "2", "--speed=3"}, "usbsim: '--speed' is given twice\n"},
        {{"--replay", capture, "--print-script=yes"}, "usbsim: '--print-script' takes no value\n"},
        {{"--replay", capture, "--print-script", "--print-script"}, "usbsim: '--print-script' is given twice\n"},
        {{"--replay", capture, "--as-fast-as-asked=1"}, "usbsim: '--as-fast-as-asked' takes no value\n"},
        {{"--replay=" + capture, "--kernel=1"}, "usbsim: '--kernel' takes no value\n"},
        {{"--help=all"}, "usbsim: '--help' takes no value\n"},
        {{"--print-script"}, "go with '--replay'"},
        {{"--errors-as-halts"}, "go with '--replay'"},
        {{"--replay", capture, "--errors-as-halts=yes"}, "usbsim: '--errors-as-halts' takes no value\n"},
        {{"--speed", "1"}, "go with '--replay'"},
        {{"--from", "0", "--to", "3"}, "go with '--replay'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{USBSIM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // For the row that is just "--replay" this puts "--" right behind it, and the expected
        // error shows that it is not taken for the missing value.
        argv.insert(argv.end(), {"--", "/bin/true"});
        ChildProcess sim(argv);
        EXPECT_EQ(sim.waitExit(), 2) << c.args.back();
        // Rows that give just a part from the middle of a message are found by the second half of
        // the condition.
        EXPECT_EQ(sim.stderrText().rfind(c.error, 0) == 0 || sim.stderrText().find(c.error) != std::string::npos, true)
            << sim.stderrText();
    }
    // The ends of the ranges.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--speed", "0.001"},
                                                                                {"--speed", "1000"},
                                                                                {"--from", "8.99", "--to", "1e9"},
                                                                                {"--from", "0", "--to", "0.000001"}}) {
        // The options go in front, four of them with the program's path, so args[4] and args[5] in
        // the message are the row's own option and value. A start at 8.99 s is just before the
        // device's last event, at 8.99104 s, and so is still accepted.
        args.insert(args.begin(), {USBSIM_PATH, "--replay", capture, "--print-script"});
        ChildProcess sim(args);
        EXPECT_EQ(sim.waitExit(), 0) << args[4] << " " << args[5] << ": " << sim.stderrText();
    }
    ChildProcess help({USBSIM_PATH, "--help"});
    ASSERT_EQ(help.waitExit(), 0);
    for (const char* option : {"--replay CAPTURE", "--speed", "--as-fast-as-asked", "--from", "--device", "--errors-as-halts",
                               "--print-script"}) {
        EXPECT_NE(help.stdoutText().find(option), std::string::npos) << option;
    }
}

// Every option that takes a value takes it after '=' as well.
TEST(Replay, EveryOptionTakesItsValueAfterAnEqualsSign) {
    const std::string capture = kCaptures + "/recorded.pcap";
    // --replay has no value in the table because both command lines need the capture anyway; its
    // row compares "--replay CAPTURE" with "--replay=CAPTURE" and adds nothing else.
    const char* const options[][2] = {{"--replay", nullptr}, {"--speed", "2"}, {"--from", "1"}, {"--to", "2.5"},
                                      {"--device", "1:2"}};
    for (const auto& option : options) {
        SCOPED_TRACE(option[0]);
        std::vector<std::string> spaced{USBSIM_PATH, "--replay", capture, "--print-script"};
        std::vector<std::string> joined{USBSIM_PATH, "--replay=" + capture, "--print-script"};
        if (option[1] != nullptr) {
            spaced.insert(spaced.end(), {option[0], option[1]});
            // Here --replay itself goes back to two words, so the option of the row is the one
            // thing in which the two command lines differ.
            joined = {USBSIM_PATH, "--replay", capture, "--print-script", std::string(option[0]) + "=" + option[1]};
        }
        ChildProcess apart(spaced);
        ChildProcess together(joined);
        ASSERT_EQ(apart.waitExit(), 0) << apart.stderrText();
        EXPECT_EQ(together.waitExit(), 0) << together.stderrText();
        // The printed scripts are compared, so a value that was accepted after "=" but then
        // ignored shows up wherever it changes the replay.
        EXPECT_EQ(together.stdoutText(), apart.stdoutText());
    }
}

}  // namespace
