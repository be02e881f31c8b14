// The device model alone, driven as a transport drives it: control
// requests, IN transfers answered now or later, cancels, and clients
// that go away. (Claims are the host's: usbfs_host_test.cpp.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "device_ids.h"
#include "device_model.h"

namespace {

using Bytes = DeviceModel::Bytes;
using Answer = DeviceModel::Answer;

// Records what the model answers later, as a transport would.
class DeviceModelTest : public testing::Test {
protected:
    // The answer is stored by value, since the handler below gets it as a reference and the tests
    // look at it after the handler has returned.
    struct Later {
        DeviceModel::ClientId client;
        DeviceModel::RequestId request;
        Answer answer;
    };

    void SetUp() override {
        // The handler is in place before plug(), so no answer can come before there is somewhere
        // to put it. The tests read `later` straight after the call that causes an answer, with no
        // wait and no lock, so they rely on the handler having run by the time that call returns.
        model.setAnswerHandler([this](DeviceModel::ClientId client, DeviceModel::RequestId request,
                                      const Answer& answer) { later.push_back({client, request, answer}); });
        model.plug();
    }

    // Lays the fields out as the 8 bytes of a setup packet, 16-bit values low byte first, and lets
    // the model's own parse() read them, so the tests go through the parsing too. A value of
    // 0x0100 becomes the bytes 0x00, 0x01.
    DeviceModel::Setup setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        const uint8_t bytes[8] = {type,
                                  request,
                                  static_cast<uint8_t>(value),
                                  static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(index),
                                  static_cast<uint8_t>(index >> 8),
                                  static_cast<uint8_t>(length),
                                  static_cast<uint8_t>(length >> 8)};
        return DeviceModel::Setup::parse(bytes);
    }

    // CLEAR_FEATURE(ENDPOINT_HALT) of `endpoint`: its status.
    int clearHalt(uint16_t endpoint) {
        // The feature goes in the value and the endpoint address in the index, whose bit 0x80
        // tells IN from OUT: 0x81 and 0x01 are cleared separately. The request has no data stage,
        // so its length is 0.
        return model.submitControl(1, setup(kStandardToEndpoint, USB_REQ_CLEAR_FEATURE, USB_ENDPOINT_HALT, endpoint, 0),
                                   {})
            .status;
    }

    DeviceModel model;
    std::vector<Later> later;
};

TEST_F(DeviceModelTest, AnswersTheControlRequestsOfAHostAndOfHidReaders) {
    const Descriptors& d = model.descriptors();
    // A stalled request is expected to carry no bytes, so the loop below also checks that its
    // length is 0.
    const Bytes stall;
    struct Case {
        const char* name;
        uint8_t type, request;
        uint16_t value, index, length;
        int status;
        // For GET_DESCRIPTOR the value holds the type in its high byte and the index in its low
        // byte: USB_DT_CONFIG << 8 | 1 is 0x0201, configuration index 1. The rows run in order on
        // one model, so "get configuration" reads 1 because no row before it has set another one.
        Bytes data;
    } cases[] = {
        {"device descriptor, first 8 bytes", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 8, 0,
         Bytes(d.device.begin(), d.device.begin() + 8)},
        {"device descriptor, asked for 64", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 64, 0,
         d.device},
        {"configuration header", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 9, 0,
         Bytes(d.configuration.begin(), d.configuration.begin() + 9)},
        {"whole configuration", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255, 0,
         d.configuration},
        {"second configuration", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8 | 1, 0, 255, -EPIPE,
         stall},
        {"string 0: the device has no strings", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8, 0, 255,
         -EPIPE, stall},
        {"device qualifier of a full-speed device", kStandardFromDevice, USB_REQ_GET_DESCRIPTOR,
         USB_DT_DEVICE_QUALIFIER << 8, 0, 10, -EPIPE, stall},
        {"report descriptor", kStandardFromInterface, USB_REQ_GET_DESCRIPTOR, HID_DT_REPORT << 8, 0, 4096, 0, d.report},
        {"report descriptor of interface 1", kStandardFromInterface, USB_REQ_GET_DESCRIPTOR, HID_DT_REPORT << 8, 1,
         4096, -EPIPE, stall},
        {"HID descriptor", kStandardFromInterface, USB_REQ_GET_DESCRIPTOR, HID_DT_HID << 8, 0, 9, 0, d.hid},
        {"get configuration", kStandardFromDevice, USB_REQ_GET_CONFIGURATION, 0, 0, 1, 0, {1}},
        {"device status", kStandardFromDevice, USB_REQ_GET_STATUS, 0, 0, 2, 0, {0, 0}},
        {"set idle", kClassToInterface, HID_REQ_SET_IDLE, 0, 0, 0, 0, {}},
        {"get report", USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, HID_REQ_GET_REPORT,
         0x0100 /* an input report */, 0, 64, -EPIPE, stall},
        {"clear halt of IN 0x81", kStandardToEndpoint, USB_REQ_CLEAR_FEATURE, USB_ENDPOINT_HALT, 0x81, 0, 0, {}},
        {"set configuration 2", kStandardToDevice, USB_REQ_SET_CONFIGURATION, 2, 0, 0, -EPIPE, stall},
    };
    for (const Case& c : cases) {
        Answer answer = model.submitControl(1, setup(c.type, c.request, c.value, c.index, c.length), {});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.data, c.data) << c.name;
        // The length is that of the bytes returned, not of those asked for: a device descriptor
        // asked for with 64 is answered with its own size.
        EXPECT_EQ(answer.length, static_cast<int>(c.data.size())) << c.name;
    }
    // The configuration is the device's own state: unset, it reads 0.
    EXPECT_EQ(model.submitControl(1, setup(kStandardToDevice, USB_REQ_SET_CONFIGURATION, 0, 0, 0), {}).status, 0);
    EXPECT_EQ(model.submitControl(1, setup(kStandardFromDevice, USB_REQ_GET_CONFIGURATION, 0, 0, 1), {}).data,
              Bytes{0});
    EXPECT_TRUE(later.empty()) << "a control request was answered later";
}

// A device that states its own descriptors answers with them whole, by type,
// index and language, cut to the length asked for; what it lacks stalls.
TEST(DeviceModelDescribed, AnswersWithTheStatedDescriptorsByTypeIndexAndLanguage) {
    // The built descriptors serve as a base: the device and configuration are copied and altered
    // below, and withStated() then lays the altered ones over the rest.
    const Descriptors own = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    Bytes device = own.device;
    device[12] = 0x34;  // bcdDevice 0x1234
    device[13] = 0x12;
    device[15] = 1;  // iProduct
    const Bytes report = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0xc0};
    Bytes configuration = own.configuration;
    // The HID descriptor starts at byte 18, after 9 bytes of configuration and 9 of interface
    // descriptor, and its report length is at its bytes 7 and 8, so the low byte is at 18 + 7 =
    // 25. The report has 8 bytes, so the high byte at 26 can stay as built.
    configuration[25] = static_cast<uint8_t>(report.size());  // the HID descriptor's wClassDescriptorLength
    // The first byte of a string descriptor is its whole length: 2 bytes of header and 2 for each
    // UTF-16 unit, so two letters make 6 and one makes 4.
    const Bytes english = {0x06, USB_DT_STRING, 'P', 0, 'd', 0};
    const Bytes german = {0x04, USB_DT_STRING, 'G', 0};
    const Bytes serial = {0x04, USB_DT_STRING, '7', 0};
    // Each entry gives type, index, language and bytes. Index 2 is left out and index 3 exists in
    // one language, so that the cases below can ask for a missing index and for a missing language
    // of an index that is there.
    const Descriptors stated = withStated(own, {{USB_DT_DEVICE, 0, 0, device},
                                                {USB_DT_CONFIG, 0, 0, configuration},
                                                {HID_DT_REPORT, 0, 0, report},
                                                {USB_DT_STRING, 1, 0x0409, english},
                                                {USB_DT_STRING, 1, 0x0407, german},
                                                {USB_DT_STRING, 3, 0x0409, serial}});
    // No HID descriptor is stated, so it has to be taken from the stated configuration: bytes 18
    // to 26, with the new report length in them. Were it kept from the built set, the two could
    // disagree about the report's size.
    ASSERT_EQ(stated.hid, Bytes(configuration.begin() + 18, configuration.begin() + 27)) << "the HID descriptor follows";
    // No answer handler is set: this test sends nothing but control requests, and their answers
    // are the return values.
    DeviceModel model(stated);
    model.plug();
    const Bytes stall;
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t value, index, length;
        int status;
        // The expected string 0 is made from the stated strings: 2 bytes of header, then 0x0407
        // and 0x0409, low byte first. The languages come in ascending order although English was
        // stated first, and 0x0409 appears once although two strings use it. In the configuration
        // row, 41 is 9 + 9 + 9 + 7 + 7: configuration, interface, HID and two endpoint
        // descriptors.
        Bytes data;
    } cases[] = {
        {"device descriptor", kStandardFromDevice, USB_DT_DEVICE << 8, 0, 64, 0, device},
        {"device descriptor, first 8 bytes", kStandardFromDevice, USB_DT_DEVICE << 8, 0, 8, 0,
         Bytes(device.begin(), device.begin() + 8)},
        {"configuration at wTotalLength", kStandardFromDevice, USB_DT_CONFIG << 8, 0, 41, 0, configuration},
        {"configuration header", kStandardFromDevice, USB_DT_CONFIG << 8, 0, 9, 0,
         Bytes(configuration.begin(), configuration.begin() + 9)},
        {"string 0: the languages of the strings", kStandardFromDevice, USB_DT_STRING << 8, 0, 255, 0,
         {0x06, USB_DT_STRING, 0x07, 0x04, 0x09, 0x04}},
        {"string 1 in English", kStandardFromDevice, USB_DT_STRING << 8 | 1, 0x0409, 255, 0, english},
        {"string 1 in German", kStandardFromDevice, USB_DT_STRING << 8 | 1, 0x0407, 255, 0, german},
        {"string 1, its length first", kStandardFromDevice, USB_DT_STRING << 8 | 1, 0x0409, 2, 0,
         {0x06, USB_DT_STRING}},
        {"string 3 in German: not there", kStandardFromDevice, USB_DT_STRING << 8 | 3, 0x0407, 255, -EPIPE, stall},
        {"string 2: not there", kStandardFromDevice, USB_DT_STRING << 8 | 2, 0x0409, 255, -EPIPE, stall},
        {"device qualifier", kStandardFromDevice, USB_DT_DEVICE_QUALIFIER << 8, 0, 10, -EPIPE, stall},
        {"other-speed configuration", kStandardFromDevice, USB_DT_OTHER_SPEED_CONFIG << 8, 0, 255, -EPIPE, stall},
        {"report descriptor", kStandardFromInterface, HID_DT_REPORT << 8, 0, 4096, 0, report},
        {"HID descriptor", kStandardFromInterface, HID_DT_HID << 8, 0, 255, 0, stated.hid},
    };
    for (const Case& c : cases) {
        // Same layout as the fixture's setup(), written out because a plain TEST has no fixture to
        // call it on.
        const uint8_t bytes[8] = {c.type,
                                  USB_REQ_GET_DESCRIPTOR,
                                  static_cast<uint8_t>(c.value),
                                  static_cast<uint8_t>(c.value >> 8),
                                  static_cast<uint8_t>(c.index),
                                  static_cast<uint8_t>(c.index >> 8),
                                  static_cast<uint8_t>(c.length),
                                  static_cast<uint8_t>(c.length >> 8)};
        Answer answer = model.submitControl(1, DeviceModel::Setup::parse(bytes), {});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.data, c.data) << c.name;
    }

    // A stated string 0 is served as it is, even naming a language with no strings.
    const Bytes languages = {0x06, USB_DT_STRING, 0x09, 0x04, 0x11, 0x04};
    // The keys are index, then language, and string 0 is kept under language 0. Comparing the
    // whole map also shows that no derived string 0 was added beside the stated one. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((withStated(own, {{USB_DT_STRING, 0, 0, languages}, {USB_DT_STRING, 1, 0x0409, english}}).strings),
              (std::map<StringKey, Bytes>{{{0, 0}, languages}, {{1, 0x0409}, english}}));
    EXPECT_TRUE(withStated(own, {{HID_DT_REPORT, 0, 0, report}}).strings.empty()) << "no strings, no string 0";
}

TEST_F(DeviceModelTest, InTransfersWaitForReportsAndAreAnsweredOldestFirst) {
    // Nobody is waiting yet, so the report is queued, and the next submitIn() returns it directly
    // instead of going through the handler.
    model.sendReport({0x01});
    std::optional<Answer> now = model.submitIn(1, 10, 0x81, 64);
    ASSERT_TRUE(now.has_value()) << "a queued report waits for no one";
    EXPECT_EQ(now->data, Bytes{0x01});

    EXPECT_FALSE(model.submitIn(1, 11, 0x81, 64).has_value());
    // This transfer asks for 2 bytes, so the 3-byte report it gets must be cut to 0xb0, 0xb1.
    EXPECT_FALSE(model.submitIn(2, 20, 0x81, 2).has_value());
    EXPECT_FALSE(model.submitIn(1, 12, 0x81, 64).has_value()) << "a new transfer overtook the waiting ones";
    model.sendReport({0xa0, 0xa1, 0xa2});
    model.sendReport({0xb0, 0xb1, 0xb2});
    model.failNextTransfer(-EPROTO);
    ASSERT_EQ(later.size(), 3u);
    // The order is that of submission, across clients: 11, then 20, then 12, neither by request
    // number nor client by client.
    const DeviceModel::RequestId order[] = {11, 20, 12};
    const DeviceModel::ClientId clients[] = {1, 2, 1};
    const int statuses[] = {0, 0, -EPROTO};
    const Bytes data[] = {{0xa0, 0xa1, 0xa2}, {0xb0, 0xb1}, {}};  // cut to the length asked for
    for (size_t i = 0; i < later.size(); ++i) {
        EXPECT_EQ(later[i].request, order[i]) << i;
        EXPECT_EQ(later[i].client, clients[i]) << i;
        EXPECT_EQ(later[i].answer.status, statuses[i]) << i;
        EXPECT_EQ(later[i].answer.data, data[i]) << i;
        EXPECT_EQ(later[i].answer.length, static_cast<int>(data[i].size())) << i;
    }
    // One report returned at once and two answered later make 3; the -EPROTO failure is not a
    // delivery. The submissions count all four transfers, however they ended.
    EXPECT_EQ(model.counters().reportsDelivered, 3);
    EXPECT_EQ(model.counters().inSubmitted, 4);
}

// One transfer at a time, as a synchronous reader reads: each takes the
// oldest event, whatever its kind; a halt holds back what comes after it.
TEST_F(DeviceModelTest, EachInTransferTakesTheOldestEventInTheOrderQueued) {
    model.sendReport({0x0a});
    model.sendReport({0x0b});
    model.failNextTransfer(-EPROTO);
    model.sendReport({0x0c});
    model.failNextTransfer(-EPROTO);
    model.failNextTransfer(-EOVERFLOW);
    // An empty report is still a report: its transfer succeeds with no data, and it counts as
    // delivered.
    model.sendReport({});
    model.haltInEndpoint();
    model.sendReport({0x0d});
    Bytes full(64);
    for (size_t i = 0; i < full.size(); ++i) {
        full[i] = static_cast<uint8_t>(i);
    }
    model.sendReport(full);
    DeviceModel::RequestId request = 0;
    // Gives each transfer a new request number, which the failure messages below use to name it.
    auto read = [&] { return model.submitIn(1, ++request, 0x81, 64); };
    // The halt is queued like the other events, but reading it does not use it up: it answers the
    // last two transfers here, and 0x0d behind it stays queued until the halt is cleared.
    const struct {
        int status;
        Bytes data;
    } expected[] = {{0, {0x0a}}, {0, {0x0b}}, {-EPROTO, {}}, {0, {0x0c}}, {-EPROTO, {}}, {-EOVERFLOW, {}},
                    {0, {}},     {-EPIPE, {}}, {-EPIPE, {}}};
    for (const auto& e : expected) {
        std::optional<Answer> answer = read();
        ASSERT_TRUE(answer.has_value()) << "transfer " << request;
        EXPECT_EQ(answer->status, e.status) << "transfer " << request;
        EXPECT_EQ(answer->data, e.data) << "transfer " << request;
    }
    EXPECT_EQ(model.counters().stalledTransfers, 2);
    EXPECT_EQ(clearHalt(0x81), 0) << "the halt was not cleared";
    EXPECT_EQ(read()->data, Bytes{0x0d});
    EXPECT_EQ(read()->data, full) << "a report of the endpoint's full 64 bytes";
    EXPECT_FALSE(read().has_value());
    DeviceModel::Counters counters = model.counters();
    EXPECT_EQ(counters.inHaltClears, 1);
    EXPECT_EQ(counters.stalledTransfers, 2);
    // 0x0a, 0x0b, 0x0c, the empty report, 0x0d and the full one make 6; the three failures and two
    // stalls are not counted.
    EXPECT_EQ(counters.reportsDelivered, 6);
    EXPECT_TRUE(later.empty());
}

// A halt reached by waiting transfers stalls them all, not only the oldest.
TEST_F(DeviceModelTest, AHaltStallsEveryWaitingTransferUntilCleared) {
    ASSERT_FALSE(model.submitIn(1, 10, 0x81, 64).has_value());
    ASSERT_FALSE(model.submitIn(1, 11, 0x81, 64).has_value());
    model.haltInEndpoint();
    // Sent while the endpoint is halted, the report is neither answered nor dropped: it stays
    // queued and goes to request 13 once the halt is cleared.
    model.sendReport({0x01});
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].answer.status, -EPIPE);
    EXPECT_EQ(later[1].answer.status, -EPIPE);
    EXPECT_EQ(model.submitIn(1, 12, 0x81, 64)->status, -EPIPE) << "the halt did not stick";
    // The two transfers that were waiting and the one submitted during the halt each count.
    EXPECT_EQ(model.counters().stalledTransfers, 3);
    EXPECT_EQ(clearHalt(0x81), 0);
    EXPECT_EQ(model.submitIn(1, 13, 0x81, 64)->data, Bytes{0x01});
    EXPECT_EQ(clearHalt(0x82), -EPIPE) << "an endpoint it has not";
}

TEST_F(DeviceModelTest, AHaltedOutEndpointStallsEveryWriteUntilCleared) {
    model.haltOutEndpoint();
    EXPECT_EQ(model.submitOut(1, 1, 0x01, {0x11}).status, -EPIPE);
    EXPECT_EQ(model.submitOut(1, 2, 0x01, {0x12}).status, -EPIPE);
    // Clearing an endpoint that is not halted succeeds and is counted, which is why inHaltClears
    // is 1 at the end although IN was never halted.
    EXPECT_EQ(clearHalt(0x81), 0);
    EXPECT_EQ(model.submitOut(1, 3, 0x01, {0x13}).status, -EPIPE) << "clearing IN cleared OUT";
    EXPECT_EQ(clearHalt(0x01), 0);
    EXPECT_EQ(model.submitOut(1, 4, 0x01, {0x14}).length, 1);
    // The three stalled writes leave no trace here; the accepted one does.
    EXPECT_EQ(model.writes(), std::vector<Bytes>{{0x14}});
    DeviceModel::Counters counters = model.counters();
    EXPECT_EQ(counters.stalledTransfers, 3);
    EXPECT_EQ(counters.outHaltClears, 1);
    EXPECT_EQ(counters.inHaltClears, 1);
}

TEST_F(DeviceModelTest, ACancelledTransferIsNeverAnswered) {
    ASSERT_FALSE(model.submitIn(1, 10, 0x81, 64).has_value());
    ASSERT_FALSE(model.submitIn(1, 11, 0x81, 64).has_value());
    // A request is known by client and number together, so the right number from the wrong client
    // finds nothing and leaves the transfer waiting.
    EXPECT_FALSE(model.cancel(2, 10)) << "another client's request was cancelled";
    EXPECT_TRUE(model.cancel(1, 10));
    EXPECT_FALSE(model.cancel(1, 10)) << "cancelled twice";
    // The report must pass over the cancelled request 10 and reach 11, rather than be lost with
    // the transfer that is gone.
    model.sendReport({0x05});
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].request, 11u);
    EXPECT_FALSE(model.cancel(1, 11)) << "an answered request was still cancellable";
}

TEST_F(DeviceModelTest, AClientThatHasGoneLosesItsTransfers) {
    ASSERT_FALSE(model.submitIn(1, 10, 0x81, 64).has_value());
    model.clientGone(1);
    // A timeout of 0 asks about this moment without waiting for a reader to come.
    EXPECT_FALSE(model.waitForIdleReader(std::chrono::milliseconds(0))) << "the gone client still waits";
    ASSERT_FALSE(model.submitIn(2, 20, 0x81, 64).has_value());
    model.sendReport({0x09});
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].client, 2u);
    EXPECT_EQ(later[0].request, 20u);
}

TEST_F(DeviceModelTest, UnplugFailsWhatWaits) {
    ASSERT_FALSE(model.submitIn(1, 10, 0x81, 64).has_value());
    ASSERT_FALSE(model.submitIn(2, 20, 0x81, 64).has_value());
    model.unplug();
    ASSERT_EQ(later.size(), 2u) << "a waiting transfer was left waiting";
    EXPECT_EQ(later[0].request, 10u);
    EXPECT_EQ(later[0].answer.status, -ENODEV);
    EXPECT_EQ(later[1].request, 20u);
    EXPECT_EQ(later[1].answer.status, -ENODEV);
    // With the device gone, a new transfer is refused in the return value instead of being left to
    // wait.
    EXPECT_EQ(model.submitIn(1, 11, 0x81, 64)->status, -ENODEV);
    EXPECT_EQ(model.submitOut(1, 12, 0x01, {1}).status, -ENODEV);
    EXPECT_TRUE(model.writes().empty());
}

// A real device loses what it had not sent when its power goes.
TEST_F(DeviceModelTest, UnplugLosesTheEventsNotYetSentAndAHalt) {
    model.sendReport({0x01});
    model.failNextTransfer(-EPROTO);
    // Together with the queued report, the pending failure and the OUT halt, this gives the unplug
    // several kinds of pending state to drop. If one of the IN events survived, the first
    // submitIn() after the replug would be answered at once.
    model.serveReports(5, [](unsigned i) { return Bytes{static_cast<uint8_t>(0x40 + i)}; });
    model.haltOutEndpoint();
    model.unplug();
    model.plug();
    EXPECT_FALSE(model.submitIn(1, 1, 0x81, 64).has_value()) << "something from before the unplug was sent";
    model.sendReport({0x02});
    EXPECT_EQ(later.size(), 1u);
    EXPECT_EQ(later.back().answer.data, Bytes{0x02});
    EXPECT_EQ(model.submitOut(1, 2, 0x01, {0x03}).status, 0) << "the halt outlived the unplug";

    model.haltInEndpoint();
    // A halt on IN takes effect when a transfer reaches it, so this read makes sure the endpoint
    // is really halted before the unplug, not merely due to be.
    EXPECT_EQ(model.submitIn(1, 3, 0x81, 64)->status, -EPIPE);
    model.unplug();
    model.plug();
    model.sendReport({0x04});
    EXPECT_EQ(model.submitIn(1, 4, 0x81, 64)->data, Bytes{0x04}) << "the halt outlived the unplug";
}

TEST_F(DeviceModelTest, WritesToOut1AreKeptAndObserved) {
    std::vector<Bytes> observed;
    model.setWriteObserver([&](const Bytes& bytes) { observed.push_back(bytes); });
    EXPECT_EQ(model.submitOut(1, 1, 0x01, {0x11, 0x22}).length, 2);
    // A write of no bytes is a valid transfer and is kept as an empty entry, whereas the stalled
    // write to 0x02 below reaches neither the list nor the observer.
    EXPECT_EQ(model.submitOut(1, 2, 0x01, {}).status, 0);
    EXPECT_EQ(model.submitOut(1, 3, 0x02, {0x33}).status, -EPIPE) << "an endpoint the device does not have";
    EXPECT_EQ(model.writes(), (std::vector<Bytes>{{0x11, 0x22}, {}}));
    EXPECT_EQ(observed, model.writes());
}

// A host that writes for ever: the model keeps the most recent writes, in
// their order, within its bounds, and the observer still sees every one.
TEST_F(DeviceModelTest, KeepsOnlyTheMostRecentWritesWithinItsBounds) {
    size_t observed = 0;
    model.setWriteObserver([&](const Bytes&) { ++observed; });
    // The first case meets the bound on the number of writes, the second the bound on their bytes,
    // where the division rounds down because a write is kept whole or not at all. In the third a
    // single write exceeds the byte bound.
    struct Case {
        size_t size;  // of each write
        size_t kept;  // how many of the last writes stay
    } cases[] = {
        {1, DeviceModel::kKeptWrites},
        {60000, DeviceModel::kKeptWriteBytes / 60000},
        {DeviceModel::kKeptWriteBytes * 2, 1},  // the last one stays, however big
    };
    for (const Case& c : cases) {
        // The model is not reset between cases, so each must write enough to push out what the one
        // before it left. Large writes stop at 40 to limit the copying.
        const size_t total = c.size > 1000 ? 40 : 5 * DeviceModel::kKeptWrites;
        for (size_t i = 0; i < total; ++i) {
            ASSERT_EQ(model.submitOut(1, i, 0x01, Bytes(c.size, static_cast<uint8_t>(i))).status, 0);
        }
        std::vector<Bytes> kept = model.writes();
        ASSERT_EQ(kept.size(), c.kept) << c.size;
        for (size_t i = 0; i < kept.size(); ++i) {
            // Each write is filled with the low byte of its number, so the content shows which
            // writes stayed: with 40 written and 1 kept, the one left is number 39.
            EXPECT_EQ(kept[i], Bytes(c.size, static_cast<uint8_t>(total - c.kept + i))) << c.size << " #" << i;
        }
    }
    // The one-byte case makes 5 * kKeptWrites writes and the two large ones 40 each, hence the 80.
    // Writes dropped from the list still count here.
    EXPECT_EQ(observed, 5 * DeviceModel::kKeptWrites + 80);
}

}  // namespace
