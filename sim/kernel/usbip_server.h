// Serves one USB/IP connection: reads the kernel's CMD_SUBMIT and CMD_UNLINK
// on a stream socket, on a thread of its own, hands them to a handler and
// writes the answers, which may come from any thread.
#ifndef USBIP_SERVER_H
#define USBIP_SERVER_H

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "usbip_protocol.h"

class UsbipServer {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // A transfer to answer, now or later, with UsbipServer::answer().
        // `outData` holds what an OUT transfer carries.
        virtual void submit(const usbip::Command& command, std::vector<uint8_t> outData) = 0;
        // The kernel cancels `seqnum`: true when it was still pending, and the
        // handler will now never answer it.
        virtual bool cancel(uint32_t seqnum) = 0;
    };

    // Takes `socket` over; closes it when destroyed.
    UsbipServer(int socket, Handler& handler);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // RET_SUBMIT: an IN transfer's data, or for an OUT transfer its length.
    void answer(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData, uint32_t outLength = 0);

    // Ends the connection: the reading thread stops, nothing more is written.
    void stop();

private:
    void serve();
    bool send(const std::vector<uint8_t>& message);

    int socket_;
    Handler& handler_;
    std::mutex writeMutex_;  // whole messages only, and none after stop()
    bool stopped_ = false;
    std::thread reader_;
};

#endif
