// One USB/IP connection from vhci_hcd, answered by the device model: control
// transfers, reads of IN 0x81 that wait for a report, writes to OUT 0x01, and
// the kernel's unlinks of transfers it gives up on.
#ifndef USBIP_CONNECTION_H
#define USBIP_CONNECTION_H

#include <cstdint>
#include <vector>

#include "device_model.h"
#include "usbip_server.h"

class UsbipConnection : private UsbipServer::Handler {
public:
    // Serves `socket` (taken over; closed when this is destroyed). The
    // connection is the model's client `client`: its requests are that
    // client's, and answers for another client are not this connection's.
    UsbipConnection(int socket, DeviceModel& model, DeviceModel::ClientId client);
    ~UsbipConnection() override = default;
    UsbipConnection(const UsbipConnection&) = delete;
    UsbipConnection& operator=(const UsbipConnection&) = delete;

    // An answer the model gives later, through its AnswerHandler.
    void deliver(DeviceModel::ClientId client, DeviceModel::RequestId request, const DeviceModel::Answer& answer);
    // Nothing more is read or written.
    void stop();

private:
    void submit(const usbip::Command& command, std::vector<uint8_t> outData) override;
    bool cancel(uint32_t seqnum) override;

    DeviceModel& model_;
    const DeviceModel::ClientId client_;
    UsbipServer server_;  // last: its thread calls submit() and cancel() as soon as it is built
};

#endif
