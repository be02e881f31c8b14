// The USB/IP connection on any bytes from "the kernel", against the device
// model. The first byte sets the device up: bits 0-1 the reports queued
// before the first read, bit 2 a read that fails with EPIPE first, bit 3 an
// unplugged device. The rest is sent as it is, and the connection is cut
// where it ends.
//
// What must hold for any input: no crash, no hang, answers framed as the
// kernel reads them. For an input whose CMD_SUBMITs have sequence numbers of
// their own, as the kernel's always have: every one is answered, or unlinked,
// exactly once, or still waits in the model when the connection is cut; and
// no answer is longer than its transfer asked for.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device_model.h"
#include "files.h"
#include "fuzz_targets.h"
#include "usbip_connection.h"
#include "usbip_kernel_side.h"
#include "usbip_protocol.h"

namespace {

constexpr DeviceModel::ClientId kClient = 1;
// Longer inputs find nothing shorter ones do not, and their answers could
// outgrow the socket's buffer (see below).
constexpr size_t kMaxInput = 16 * 1024;

// What the kernel submitted, as it sees it, read from the input the way the
// server reads it: up to the first header it refuses or the cut.
struct Submitted {
    uint32_t direction;
    uint32_t length;
    int outcomes = 0;  // answers and successful unlinks
};

// Fills `submits`, and `unlinks` by the CMD_UNLINK's own sequence number;
// false when a sequence number comes twice.
bool readCommands(const uint8_t* data, size_t size, std::map<uint32_t, Submitted>& submits,
                  std::map<uint32_t, uint32_t>& unlinks) {
    bool unique = true;
    for (size_t at = 0; at + usbip::kHeaderSize <= size;) {
        uint8_t header[usbip::kHeaderSize];
        std::memcpy(header, data + at, sizeof header);
        at += sizeof header;
        usbip::Command command;
        if (!usbip::decodeCommand(header, command)) {
            break;
        }
        if (command.command == usbip::kCmdUnlink) {
            unique = unique && submits.count(command.seqnum) == 0 && unlinks.count(command.seqnum) == 0;
            unlinks[command.seqnum] = command.unlinkSeqnum;
            continue;
        }
        if (command.direction == usbip::kDirectionOut) {
            if (size - at < command.transferLength) {
                break;  // cut inside the data: never submitted
            }
            at += command.transferLength;
        }
        unique = unique && submits.count(command.seqnum) == 0 && unlinks.count(command.seqnum) == 0;
        submits[command.seqnum] = {command.direction, command.transferLength};
    }
    return unique;
}

// The thread that serves every input's connection, one after the other. A
// thread started for each input would do, but AddressSanitizer keeps a record
// of every thread there ever was: over millions of inputs they grow into a
// false out-of-memory.
class Server {
public:
    Server() : thread_([this] { run(); }) {}
    ~Server() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Starts `connection`'s serve(); at most one at a time.
    void start(UsbipConnection& connection) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serving_ = &connection;
        }
        changed_.notify_all();
    }
    // Returns once serve() has.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return serving_ == nullptr; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || serving_ != nullptr; });
            if (quit_) {
                return;
            }
            UsbipConnection* connection = serving_;
            lock.unlock();
            connection->serve();
            lock.lock();
            serving_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    UsbipConnection* serving_ = nullptr;
    bool quit_ = false;
    std::thread thread_;  // last: it uses the members above
};

Server& server() {
    static Server instance;
    return instance;
}

}  // namespace

void fuzzUsbip(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) {
        return;
    }
    const uint8_t setup = data[0];
    const uint8_t* traffic = data + 1;
    const size_t trafficSize = size - 1;
    std::map<uint32_t, Submitted> submits;
    std::map<uint32_t, uint32_t> unlinks;
    const bool checked = readCommands(traffic, trafficSize, submits, unlinks);

    int ends[2];
    fuzzCheck(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
    const int kernel = ends[1];

    DeviceModel model;
    if ((setup & 8) == 0) {
        model.plug();
    }
    for (int i = 0; i < (setup & 3); ++i) {
        model.sendReport(DeviceModel::Bytes(static_cast<size_t>(i) * 30, static_cast<uint8_t>(i)));
    }
    if ((setup & 4) != 0) {
        model.failNextTransfer(-EPIPE);
    }
    // The requests still waiting when the connection is cut, as the model
    // answers them after it.
    std::vector<DeviceModel::RequestId> waiting;
    UsbipConnection* served = nullptr;
    std::atomic<bool> cut{false};
    model.setAnswerHandler([&](DeviceModel::ClientId client, DeviceModel::RequestId request,
                               const DeviceModel::Answer& answer) {
        if (cut) {
            waiting.push_back(request);
        } else {
            served->deliver(client, request, answer);
        }
    });
    auto connection = std::make_unique<UsbipConnection>(ends[0], model, kClient);
    served = connection.get();
    server().start(*connection);

    // Written whole before any answer is read: the longest input's answers
    // fit in the socket's buffer (answers are at most 6 times as long as
    // their commands), so neither side blocks the other.
    for (size_t done = 0; done < trafficSize;) {
        ssize_t count = send(kernel, traffic + done, trafficSize - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // the server has closed the connection
        }
        done += static_cast<size_t>(count);
    }
    shutdown(kernel, SHUT_WR);

    // The answers, until the server closes the connection: it does at the cut.
    uint8_t header[usbip::kHeaderSize];
    if (!checked) {
        // Without sequence numbers of their own the answers cannot be told
        // apart; what matters then is that the connection ends.
        while (read(kernel, header, sizeof header) > 0) {
        }
    }
    while (checked && readFully(kernel, header, sizeof header)) {
        usbip::Answer answer;
        fuzzCheck(usbip::decodeAnswer(header, answer), "an answer is RET_SUBMIT or RET_UNLINK");
        if (answer.command == usbip::kRetUnlink) {
            auto unlink = unlinks.find(answer.seqnum);
            fuzzCheck(unlink != unlinks.end(), "a RET_UNLINK answers a CMD_UNLINK");
            fuzzCheck(answer.status == 0 || answer.status == -ECONNRESET, "a RET_UNLINK's status is 0 or ECONNRESET");
            auto victim = submits.find(unlink->second);
            fuzzCheck(answer.status == 0 || victim != submits.end(), "what was unlinked was submitted");
            if (answer.status == -ECONNRESET) {
                ++victim->second.outcomes;
            }
            continue;
        }
        auto submit = submits.find(answer.seqnum);
        fuzzCheck(submit != submits.end(), "a RET_SUBMIT answers a CMD_SUBMIT");
        Submitted& asked = submit->second;
        fuzzCheck(answer.actualLength <= asked.length, "no answer is longer than its transfer asked for");
        ++asked.outcomes;
        if (asked.direction == usbip::kDirectionIn) {
            std::vector<uint8_t> inData(answer.actualLength);
            fuzzCheck(readFully(kernel, inData.data(), inData.size()), "an IN answer's data follow it");
        }
    }
    connection->stop();
    server().wait();
    connection.reset();
    cut = true;
    // What waits is answered now, and must not reach the kernel any more.
    model.unplug();
    model.setAnswerHandler(nullptr);
    close(kernel);

    if (checked) {
        for (DeviceModel::RequestId request : waiting) {
            auto submit = submits.find(static_cast<uint32_t>(request));
            fuzzCheck(submit != submits.end(), "what waits in the model was submitted");
            ++submit->second.outcomes;
        }
        for (const auto& entry : submits) {
            fuzzCheck(entry.second.outcomes == 1, "every CMD_SUBMIT is answered, unlinked or waiting, once");
        }
    }
}
