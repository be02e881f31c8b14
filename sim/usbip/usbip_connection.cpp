#include "usbip_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "files.h"

UsbipConnection::UsbipConnection(int socket, DeviceModel& model, DeviceModel::ClientId client)
    : model_(model), client_(client), socket_(socket) {}

UsbipConnection::~UsbipConnection() {
    close(socket_);
}

void UsbipConnection::stop() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!stopped_) {
        stopped_ = true;
        shutdown(socket_, SHUT_RDWR);  // wakes serve() in its read
    }
}

void UsbipConnection::deliver(DeviceModel::ClientId client, DeviceModel::RequestId request,
                              const DeviceModel::Answer& answer) {
    if (client == client_) {
        this->answer(static_cast<uint32_t>(request), answer.status, answer.data);
    }
}

void UsbipConnection::serve() {
    uint8_t header[usbip::kHeaderSize];
    while (readFully(socket_, header, sizeof header)) {
        usbip::Command command;
        if (!usbip::decodeCommand(header, command)) {
            std::fprintf(stderr, "usbip: the kernel sent an unknown header; closing the connection\n");
            break;
        }
        if (command.command == usbip::kCmdUnlink) {
            // True when it was still pending: the model then never answers it.
            bool wasPending = model_.cancel(client_, command.unlinkSeqnum);
            send(usbip::encodeRetUnlink(command.seqnum, wasPending ? -ECONNRESET : 0));
            continue;
        }
        std::vector<uint8_t> outData;
        if (command.direction == usbip::kDirectionOut && command.transferLength > 0) {
            outData.resize(command.transferLength);
            if (!readFully(socket_, outData.data(), outData.size())) {
                break;
            }
        }
        submit(command, std::move(outData));
    }
    // Out of step or closed by the kernel: either way the kernel must see
    // the connection end, and nothing more is written to it.
    stop();
}

void UsbipConnection::submit(const usbip::Command& command, std::vector<uint8_t> outData) {
    model_.countRequest();
    const uint8_t endpoint = static_cast<uint8_t>(command.endpoint);
    const bool in = command.direction == usbip::kDirectionIn;
    DeviceModel::Answer answer;
    if (endpoint == 0) {
        answer = model_.submitControl(client_, DeviceModel::Setup::parse(command.setup), outData);
    } else if (in) {
        std::optional<DeviceModel::Answer> now =
            model_.submitIn(client_, command.seqnum, static_cast<uint8_t>(USB_DIR_IN | endpoint),
                            command.transferLength);
        if (!now) {
            return;  // answered later, through deliver()
        }
        answer = *now;
    } else {
        answer = model_.submitOut(client_, command.seqnum, endpoint, outData);
    }
    // vhci drops the connection when a device sends more than it asked for.
    // An OUT transfer whose setup asks for data (the two directions at odds)
    // takes no more than its length either.
    if (in) {
        if (answer.data.size() > command.transferLength) {
            answer.data.resize(command.transferLength);
        }
        this->answer(command.seqnum, answer.status, answer.data);
    } else {
        const uint32_t taken = std::min(static_cast<uint32_t>(answer.length), command.transferLength);
        this->answer(command.seqnum, answer.status, {}, taken);
    }
}

void UsbipConnection::answer(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData, uint32_t outLength) {
    send(usbip::encodeRetSubmit(seqnum, status, inData, outLength));
}

bool UsbipConnection::send(const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (stopped_) {
        return false;
    }
    return moveAll(message.size(), [&](size_t done) {
        return ::send(socket_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    });
}
