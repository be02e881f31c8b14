// The USB/IP connection without a kernel: the test plays vhci_hcd on the
// other end of a socket pair, sending what the kernel sends and checking the
// answers byte for byte where it matters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "device_model.h"
#include "files.h"
#include "usbip_connection.h"
#include "usbip_kernel_side.h"
#include "usbip_protocol.h"

using Bytes = DeviceModel::Bytes;

namespace {

// The connection under test submits to the model under this id. Any other id, such as kClient + 1,
// stands for somebody else's transfers.
constexpr DeviceModel::ClientId kClient = 7;

// The kernel's end of the connection.
class Kernel {
public:
    // Takes over the descriptor: the destructor closes it, so nobody else may.
    explicit Kernel(int socket) : socket_(socket) {}
    ~Kernel() { close(socket_); }

    void send(const usbip::Command& command, const Bytes& outData = {}) {
        // An answer's header does not tell receive() whether data follow, so the direction is kept
        // per seqnum here. A seqnum used again overwrites its entry, which is harmless once the
        // earlier transfer has been answered. Unlinks are not recorded, since their answers carry
        // no data.
        if (command.command == usbip::kCmdSubmit) {
            directions_[command.seqnum] = command.direction;
        }
        Bytes message = usbip::encodeCommand(command);
        message.insert(message.end(), outData.begin(), outData.end());
        // Header and data go out in one write, and a short write counts as a failure. The
        // assertion only returns from send(); the test itself goes on, and then usually fails at
        // its next receive().
        ASSERT_EQ(write(socket_, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    }
    // A control transfer goes to endpoint 0 and brings its 8 setup bytes; a read of endpoint 1
    // passes none and leaves the command's setup as it was initialised. `length` is the most the
    // device may send back.
    void submitIn(uint32_t seqnum, uint32_t endpoint, uint32_t length, const uint8_t setup[8] = nullptr) {
        usbip::Command command;
        command.command = usbip::kCmdSubmit;
        command.seqnum = seqnum;
        command.direction = usbip::kDirectionIn;
        command.endpoint = endpoint;
        command.transferLength = length;
        if (setup != nullptr) {
            std::memcpy(command.setup, setup, 8);
        }
        send(command);
    }
    // `seqnum` is the unlink's own number, which its answer repeats; `victim` is the number of the
    // submit to take back.
    void unlink(uint32_t seqnum, uint32_t victim) {
        usbip::Command command;
        command.command = usbip::kCmdUnlink;
        command.seqnum = seqnum;
        command.unlinkSeqnum = victim;
        send(command);
    }
    // The next answer, or false when none comes within `timeoutMs`.
    bool receive(usbip::Answer& answer, Bytes& data, int timeoutMs = 2000) {
        pollfd ready{socket_, POLLIN, 0};
        // The timeout bounds only the wait for the first byte. A timeout (0) and an error (-1)
        // both count as no answer.
        if (poll(&ready, 1, timeoutMs) != 1) {
            return false;
        }
        uint8_t header[usbip::kHeaderSize];
        if (!readFully(socket_, header, sizeof header) || !usbip::decodeAnswer(header, answer)) {
            return false;
        }
        // Only an IN transfer's data follow; the kernel knows which it sent.
        bool in = answer.command == usbip::kRetSubmit && directions_[answer.seqnum] == usbip::kDirectionIn;
        // For an OUT transfer actualLength counts the bytes the device took, and none of them come
        // back: after a write of 3 bytes, reading 3 more here would eat into the next answer or
        // wait for bytes that never come.
        data.assign(in ? answer.actualLength : 0, 0);
        return readFully(socket_, data.data(), data.size());
    }
    // True when the device closed its end.
    bool closedByTheDevice() {
        pollfd ready{socket_, POLLIN, 0};
        char byte;
        // At end of file poll() reports the socket ready and read() returns 0. A byte that does
        // arrive makes read() return 1, so a device that still answers does not pass for a closed
        // one.
        return poll(&ready, 1, 2000) == 1 && read(socket_, &byte, 1) == 0;
    }

private:
    int socket_;
    std::map<uint32_t, uint32_t> directions_;  // seqnum -> direction of the transfers submitted
};

// Joins a plugged model to a connection served on its own thread. What a test sends through
// `kernel` is read by serve() and put to the model; the model's answers return through the handler
// to deliver(), and so to the kernel's end of the socket pair.
class UsbipConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        kernel = std::make_unique<Kernel>(ends[1]);
        // Set before the connection exists, hence the check for null. It captures the fixture, so
        // TearDown has to clear it before the connection goes.
        model.setAnswerHandler([this](DeviceModel::ClientId client, DeviceModel::RequestId request,
                                      const DeviceModel::Answer& answer) {
            if (connection) {
                connection->deliver(client, request, answer);
            }
        });
        model.plug();
        connection = std::make_unique<UsbipConnection>(ends[0], model, kClient);
        // The thread holds a bare pointer to the connection, which must therefore outlive it.
        reader = std::thread(&UsbipConnection::serve, connection.get());
    }
    void TearDown() override {
        // Null when SetUp gave up at socketpair(): gtest still calls TearDown then, and there is
        // no thread to join.
        if (connection) {
            // The order matters: stop() makes serve() return, without which join() would wait on;
            // the handler is cleared next, so that the model cannot call into a connection being
            // destroyed; only then is the connection freed.
            connection->stop();
            reader.join();
        }
        model.setAnswerHandler(nullptr);
        connection.reset();
    }

    DeviceModel model;
    std::unique_ptr<Kernel> kernel;
    std::unique_ptr<UsbipConnection> connection;
    std::thread reader;
};

TEST_F(UsbipConnectionTest, AnswersWhatTheKernelAsksWhileItEnumerates) {
    const Bytes& device = model.descriptors().device;
    const Bytes& configuration = model.descriptors().configuration;
    struct Case {
        const char* name;
        uint8_t setup[8];
        int32_t status;
        Bytes data;  // expected, or only its length when `lengthOnly`
        bool lengthOnly;
    } cases[] = {
        {"device descriptor, first 64", {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 64, 0},
         0, device, false},
        {"device descriptor, 8 bytes", {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 8, 0},
         0, Bytes(device.begin(), device.begin() + 8), false},
        {"device qualifier of a full-speed device stalls",
         {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE_QUALIFIER, 0, 0, 10, 0}, -EPIPE, {}, false},
        {"configuration, first 9", {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_CONFIG, 0, 0, 9, 0},
         0, Bytes(configuration.begin(), configuration.begin() + 9), false},
        {"configuration, all", {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_CONFIG, 0, 0, 0xff, 0},
         0, configuration, false},
        {"string 0: the device has no strings",
         {kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_STRING, 0, 0, 0xff, 0}, -EPIPE, {}, false},
        {"report descriptor", {kStandardFromInterface, USB_REQ_GET_DESCRIPTOR, 0, HID_DT_REPORT, 0, 0, 0x40, 0},
         0, model.descriptors().report, false},
    };
    uint32_t seqnum = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The transfer length repeats wLength, whose low byte is setup[6]. The high byte is 0 in
        // each case, as none asks for more than 255 bytes.
        kernel->submitIn(seqnum, 0, c.setup[6], c.setup);
        usbip::Answer answer;
        Bytes data;
        ASSERT_TRUE(kernel->receive(answer, data));
        EXPECT_EQ(answer.command, usbip::kRetSubmit);
        EXPECT_EQ(answer.seqnum, seqnum);
        EXPECT_EQ(answer.status, c.status);
        // The descriptors are often shorter than what is asked for: 0xff bytes of configuration
        // bring 0x29. A stalled request must bring no data at all.
        EXPECT_EQ(data, c.data);
        ++seqnum;
    }
    ASSERT_EQ(model.descriptors().configuration.size(), 0x29u);  // the total length the kernel asks for second
}

TEST_F(UsbipConnectionTest, SetRequestsWithoutDataAreAcknowledged) {
    const uint8_t setConfiguration[8] = {kStandardToDevice, USB_REQ_SET_CONFIGURATION, 1, 0, 0, 0, 0, 0};
    const uint8_t setIdle[8] = {kClassToInterface, HID_REQ_SET_IDLE, 0, 0, 0, 0, 0, 0};
    usbip::Command command;
    command.command = usbip::kCmdSubmit;
    command.direction = usbip::kDirectionOut;
    for (const uint8_t* setup : {setConfiguration, setIdle}) {
        std::memcpy(command.setup, setup, 8);
        // A new number for each request, so that a repeated answer to the first cannot pass for
        // the second's.
        ++command.seqnum;
        kernel->send(command);
        usbip::Answer answer;
        Bytes data;
        ASSERT_TRUE(kernel->receive(answer, data));
        EXPECT_EQ(answer.seqnum, command.seqnum);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.actualLength, 0u);
    }
}

TEST_F(UsbipConnectionTest, AReadWaitsForAReportAndGetsNoMoreThanItAskedFor) {
    kernel->submitIn(10, 1, 64);
    usbip::Answer answer;
    Bytes data;
    // Silence can only be shown by waiting it out, so this costs the full 200 ms whenever the test
    // passes.
    EXPECT_FALSE(kernel->receive(answer, data, 200)) << "answered before there was a report";
    Bytes longReport(80, 0x5a);
    model.sendReport({0x01, 0x02, 0x03});
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.seqnum, 10u);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(data, (Bytes{0x01, 0x02, 0x03}));

    // The other order this time: the report comes first and the model keeps it until a read asks.
    // Of its 80 bytes the read gets the 64 it asked for.
    model.sendReport(longReport);
    kernel->submitIn(11, 1, 64);
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.seqnum, 11u);
    EXPECT_EQ(data, Bytes(64, 0x5a)) << "vhci drops a connection that sends more than it asked for";
}

TEST_F(UsbipConnectionTest, FaultsAreTransferStatuses) {
    for (int status : {-EPIPE, -EOVERFLOW, -EPROTO}) {
        // Armed before the read is submitted, and again in each round, since it fails one
        // transfer. Seqnum 20 can serve all three rounds because each is answered before the next
        // begins.
        model.failNextTransfer(status);
        kernel->submitIn(20, 1, 64);
        usbip::Answer answer;
        Bytes data;
        ASSERT_TRUE(kernel->receive(answer, data));
        EXPECT_EQ(answer.status, status);
        EXPECT_TRUE(data.empty());
    }
}

TEST_F(UsbipConnectionTest, AWriteReachesTheModelAndItsLengthComesBack) {
    usbip::Command command;
    command.command = usbip::kCmdSubmit;
    command.seqnum = 30;
    command.direction = usbip::kDirectionOut;
    command.endpoint = 1;
    // Must equal the number of data bytes sent after the header, or the two ends lose step.
    command.transferLength = 3;
    kernel->send(command, {0x11, 0x22, 0xfe});
    usbip::Answer answer;
    Bytes data;
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.seqnum, 30u);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.actualLength, 3u);
    ASSERT_EQ(model.writes().size(), 1u);
    EXPECT_EQ(model.writes()[0], (Bytes{0x11, 0x22, 0xfe}));
}

// An unlink of a waiting read takes it back: RET_UNLINK -ECONNRESET, never a
// RET_SUBMIT for it, and the next report goes to the next read. An unlink of
// a read that was answered already gets status 0.
TEST_F(UsbipConnectionTest, UnlinkTakesBackOnlyAReadThatStillWaits) {
    kernel->submitIn(40, 1, 64);
    // Makes sure that the read is waiting in the model before the unlink is sent.
    ASSERT_TRUE(model.waitForIdleReader(std::chrono::seconds(2)));
    kernel->unlink(41, 40);
    usbip::Answer answer;
    Bytes data;
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.command, usbip::kRetUnlink);
    EXPECT_EQ(answer.seqnum, 41u);
    EXPECT_EQ(answer.status, -ECONNRESET);

    // No read waits now, so the model has to keep this report for read 42. Had read 40 survived
    // its unlink, it would take the report here.
    model.sendReport({0x77});
    EXPECT_FALSE(kernel->receive(answer, data, 200)) << "the unlinked read was answered";
    kernel->submitIn(42, 1, 64);
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.command, usbip::kRetSubmit);
    EXPECT_EQ(answer.seqnum, 42u);
    EXPECT_EQ(data, Bytes{0x77});

    // Read 42 has had its answer, so there is nothing left to take back.
    kernel->unlink(43, 42);
    ASSERT_TRUE(kernel->receive(answer, data));
    EXPECT_EQ(answer.command, usbip::kRetUnlink);
    EXPECT_EQ(answer.seqnum, 43u);
    EXPECT_EQ(answer.status, 0);
}

TEST_F(UsbipConnectionTest, AnswersForAnotherClientAreNotThisConnections) {
    kernel->submitIn(50, 1, 64);
    ASSERT_TRUE(model.waitForIdleReader(std::chrono::seconds(2)));
    // The request number is that of the waiting read, so only the client id can keep this answer
    // from being sent.
    connection->deliver(kClient + 1, 50, {0, 1, {0x01}});
    usbip::Answer answer;
    Bytes data;
    EXPECT_FALSE(kernel->receive(answer, data, 200));
}

TEST_F(UsbipConnectionTest, AHeaderThatIsNoCommandEndsTheConnection) {
    usbip::Command command;
    // Neither a submit nor an unlink. Where the next header starts can no longer be known, so
    // closing is the only answer expected.
    command.command = 9;
    kernel->send(command);
    EXPECT_TRUE(kernel->closedByTheDevice()) << "vhci would wait for ever on a device out of step";
}

TEST(UsbipProtocol, FieldsAreBigEndianAtTheirOffsets) {
    Bytes ret = usbip::encodeRetSubmit(0x01020304, -EPIPE, {0xaa, 0xbb});
    ASSERT_EQ(ret.size(), usbip::kHeaderSize + 2);
    // Command at offset 0, seqnum at 4, each four bytes with the highest first.
    EXPECT_EQ(Bytes(ret.begin(), ret.begin() + 8), (Bytes{0, 0, 0, 3, 1, 2, 3, 4}));
    // Status at offset 20, then the actual length at 24: -EPIPE is -32, in two's complement
    // 0xffffffe0, and two data bytes follow the 48-byte header.
    EXPECT_EQ(Bytes(ret.begin() + 20, ret.begin() + 28), (Bytes{0xff, 0xff, 0xff, 0xe0, 0, 0, 0, 2}));
    EXPECT_EQ(Bytes(ret.begin() + 48, ret.end()), (Bytes{0xaa, 0xbb}));

    Bytes unlink = usbip::encodeRetUnlink(5, -ECONNRESET);
    ASSERT_EQ(unlink.size(), usbip::kHeaderSize);
    EXPECT_EQ(Bytes(unlink.begin(), unlink.begin() + 8), (Bytes{0, 0, 0, 4, 0, 0, 0, 5}));
    // -ECONNRESET is -104, or 0xffffff98.
    EXPECT_EQ(Bytes(unlink.begin() + 20, unlink.begin() + 24), (Bytes{0xff, 0xff, 0xff, 0x98}));

    // A CMD_SUBMIT as the kernel lays it out: command, seqnum, devid,
    // direction, ep, flags, length, start frame, packets, interval, setup.
    uint8_t submit[usbip::kHeaderSize] = {0, 0, 0, 1, 0, 0, 0, 9, 0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1,
                                          0, 0, 2, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                          kStandardFromDevice, USB_REQ_GET_DESCRIPTOR, 0, USB_DT_DEVICE, 0, 0, 18, 0};
    usbip::Command command;
    ASSERT_TRUE(usbip::decodeCommand(submit, command));
    EXPECT_EQ(command.seqnum, 9u);
    EXPECT_EQ(command.devid, 0x00010002u);
    EXPECT_EQ(command.direction, usbip::kDirectionIn);
    EXPECT_EQ(command.endpoint, 1u);
    EXPECT_EQ(command.transferFlags, 0x200u);
    EXPECT_EQ(command.transferLength, 64u);
    EXPECT_EQ(command.interval, 1u);
    // The setup bytes start at offset 40 and keep their USB order, so wLength's low byte, 18, is
    // at offset 46.
    EXPECT_EQ(command.setup[6], 18);

    submit[3] = 7;  // no such command
    EXPECT_FALSE(usbip::decodeCommand(submit, command));
    // Made a valid submit again, so that the length alone can be why the next decode fails.
    submit[3] = 1;
    // The highest byte of the length at offsets 24 to 27, which turns 64 into 0x7f000040, about 2
    // GB.
    submit[24] = 0x7f;  // a length no device of ours is asked for
    EXPECT_FALSE(usbip::decodeCommand(submit, command));
}

}  // namespace
