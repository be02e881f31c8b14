// One USB/IP connection from vhci_hcd, answered by the device model: control
// transfers, reads of IN 0x81 that wait for a report, writes to OUT 0x01, and
// the kernel's unlinks of transfers it gives up on. The kernel's CMD_SUBMIT
// and CMD_UNLINK are read by serve(), on a thread its owner chooses; answers
// are written from whichever thread has them, whole messages one at a time.
#ifndef USBIP_CONNECTION_H
#define USBIP_CONNECTION_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "device_model.h"
#include "usbip_protocol.h"

class UsbipConnection {
public:
    // Serves `socket` (taken over; closed when this is destroyed). The
    // connection is the model's client `client`: its requests are that
    // client's, and answers for another client are not this connection's.
    UsbipConnection(int socket, DeviceModel& model, DeviceModel::ClientId client);
    // Only once serve() has returned.
    ~UsbipConnection();
    UsbipConnection(const UsbipConnection&) = delete;
    UsbipConnection& operator=(const UsbipConnection&) = delete;

    // An answer the model gives later, through its AnswerHandler.
    void deliver(DeviceModel::ClientId client, DeviceModel::RequestId request, const DeviceModel::Answer& answer);
    // Reads the kernel's commands and answers them on the calling thread
    // until the connection ends: the kernel closes it, sends a header that is
    // no command, or stop() is called. Once, and from one thread.
    void serve();
    // Ends the connection: serve() returns, nothing more is written.
    void stop();

private:
    void submit(const usbip::Command& command, std::vector<uint8_t> outData);
    // RET_SUBMIT: an IN transfer's data, or for an OUT transfer its length.
    void answer(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData, uint32_t outLength = 0);
    bool send(const std::vector<uint8_t>& message);

    DeviceModel& model_;
    const DeviceModel::ClientId client_;
    const int socket_;
    std::mutex writeMutex_;  // whole messages only, and none after stop()
    bool stopped_ = false;
};

#endif
