#include "usbip_connection.h"

#include <algorithm>

UsbipConnection::UsbipConnection(int socket, DeviceModel& model, DeviceModel::ClientId client)
    : model_(model), client_(client), server_(socket, *this) {}

void UsbipConnection::stop() {
    server_.stop();
}

void UsbipConnection::deliver(DeviceModel::ClientId client, DeviceModel::RequestId request,
                              const DeviceModel::Answer& answer) {
    if (client == client_) {
        server_.answer(static_cast<uint32_t>(request), answer.status, answer.data);
    }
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
            model_.submitIn(client_, command.seqnum, static_cast<uint8_t>(0x80 | endpoint), command.transferLength);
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
        server_.answer(command.seqnum, answer.status, answer.data);
    } else {
        const uint32_t taken = std::min(static_cast<uint32_t>(answer.length), command.transferLength);
        server_.answer(command.seqnum, answer.status, {}, taken);
    }
}

bool UsbipConnection::cancel(uint32_t seqnum) {
    return model_.cancel(client_, seqnum);
}
