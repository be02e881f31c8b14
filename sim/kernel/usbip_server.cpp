/*
 * Turns a USB/IP byte stream into calls on a handler and the handler's answers back into messages.
 * One thread reads headers in turn and passes each transfer or unlink on, while answers from that
 * or other threads go through send(), which writes them one at a time. stop() ends both
 * directions, and the reading thread calls it too when the stream fails.
 */
#include "usbip_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool readFully(int fd, uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t count = read(fd, data + done, size - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

UsbipServer::UsbipServer(int socket, Handler& handler) : socket_(socket), handler_(handler) {
    reader_ = std::thread(&UsbipServer::serve, this);
}

UsbipServer::~UsbipServer() {
    stop();
    // The descriptor is closed only after the join, or its number could be reused while the thread
    // still reads from it.
    reader_.join();
    close(socket_);
}

void UsbipServer::stop() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!stopped_) {
        stopped_ = true;
        shutdown(socket_, SHUT_RDWR);  // wakes the reading thread
    }
}

bool UsbipServer::send(const std::vector<uint8_t>& message) {
    // Held for the whole message, as a partial write would let another thread's answer land in its
    // middle.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (stopped_) {
        return false;
    }
    for (size_t done = 0; done < message.size();) {
        // A closed peer then gives an error instead of a SIGPIPE that ends the process.
        ssize_t count = ::send(socket_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

void UsbipServer::answer(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData, uint32_t outLength) {
    send(usbip::encodeRetSubmit(seqnum, status, inData, outLength));
}

void UsbipServer::serve() {
    uint8_t header[usbip::kHeaderSize];
    while (readFully(socket_, header, sizeof header)) {
        usbip::Command command;
        if (!usbip::decodeCommand(header, command)) {
            std::fprintf(stderr, "usbip: the kernel sent an unknown header; closing the connection\n");
            break;
        }
        if (command.command == usbip::kCmdUnlink) {
            bool wasPending = handler_.cancel(command.unlinkSeqnum);
            // If unlink 9 names transfer 7, the reply carries 9: -ECONNRESET when 7 was still
            // waiting, 0 when it was not.
            send(usbip::encodeRetUnlink(command.seqnum, wasPending ? -ECONNRESET : 0));
            continue;
        }
        std::vector<uint8_t> outData;
        if (command.direction == usbip::kDirectionOut && command.transferLength > 0) {
            // The payload follows its header and is read even if the handler will refuse it, or
            // its bytes would be taken for the next header.
            outData.resize(command.transferLength);
            if (!readFully(socket_, outData.data(), outData.size())) {
                break;
            }
        }
        handler_.submit(command, std::move(outData));
    }
    // Out of step or closed by the kernel: either way the kernel must see
    // the connection end, and nothing more is written to it.
    stop();
}
