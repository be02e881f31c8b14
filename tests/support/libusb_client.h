// A libusb client of the test's own, in the test process, beside the programs
// under test: on the emulator and in the guest alike.
#ifndef TESTS_LIBUSB_CLIENT_H
#define TESTS_LIBUSB_CLIENT_H

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "device_ids.h"

class LibusbClient {
public:
    using Bytes = std::vector<uint8_t>;
    // What readsInFlight() gives for a transfer that never completed.
    static constexpr int kNeverCompleted = -1;

    LibusbClient() { libusb_init(&context_); }
    ~LibusbClient() {
        if (handle_ != nullptr) {
            libusb_close(handle_);
        }
        libusb_exit(context_);
    }
    LibusbClient(const LibusbClient&) = delete;
    LibusbClient& operator=(const LibusbClient&) = delete;

    bool open() {
        handle_ = libusb_open_device_with_vid_pid(context_, kDeviceVendorId, kDeviceProductId);
        return handle_ != nullptr;
    }
    int claim() { return libusb_claim_interface(handle_, 0); }
    libusb_device_handle* handle() { return handle_; }

    // One read of IN 0x81 on another thread; the future gives libusb's result.
    std::future<int> startRead(unsigned timeoutMs = 5000) {
        return std::async(std::launch::async, [this, timeoutMs] {
            int transferred = 0;
            int result = libusb_interrupt_transfer(handle_, 0x81, buffer_, sizeof buffer_, &transferred, timeoutMs);
            received_.assign(buffer_, buffer_ + (result == 0 ? transferred : 0));
            return result;
        });
    }
    const Bytes& received() const { return received_; }

    // Submits `count` reads of IN 0x81 at once, each with `timeoutMs` (0:
    // none), runs `meanwhile`, and returns each read's libusb_transfer_status
    // in the order submitted: kNeverCompleted for one still open after `limit`.
    std::vector<int> readsInFlight(int count, unsigned timeoutMs, const std::function<void()>& meanwhile,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto reads = std::make_shared<std::vector<Read>>(count);
        std::vector<libusb_transfer*> transfers;
        for (Read& read : *reads) {
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            libusb_fill_interrupt_transfer(
                transfer, handle_, 0x81, read.buffer, sizeof read.buffer,
                [](libusb_transfer* done) { static_cast<Read*>(done->user_data)->status = done->status; }, &read,
                timeoutMs);
            if (libusb_submit_transfer(transfer) == 0) {
                transfers.push_back(transfer);
            } else {
                read.status = LIBUSB_TRANSFER_ERROR;
                libusb_free_transfer(transfer);
            }
        }
        meanwhile();
        auto allDone = [&] {
            for (const Read& read : *reads) {
                if (read.status == kNeverCompleted) {
                    return false;
                }
            }
            return true;
        };
        for (auto deadline = std::chrono::steady_clock::now() + limit;
             !allDone() && std::chrono::steady_clock::now() < deadline;) {
            timeval tick{0, 50 * 1000};
            libusb_handle_events_timeout_completed(context_, &tick, nullptr);
        }
        std::vector<int> statuses;
        for (const Read& read : *reads) {
            statuses.push_back(read.status);
        }
        if (allDone()) {
            for (libusb_transfer* transfer : transfers) {
                libusb_free_transfer(transfer);
            }
        } else {
            // libusb may still write into them: kept, not freed, in a test that has failed.
            abandoned_.push_back(reads);
        }
        return statuses;
    }

    // The results of requests that usbfs refuses before they reach the
    // device: clear-halt of 0x82 (not the device's) and of 0x00 (no
    // interface's), bulk URBs on the control endpoint and on 0x82, an
    // isochronous URB on the interrupt endpoint 0x81.
    std::vector<int> refusedRequests() {
        unsigned char buffer[64] = {};
        int transferred = 0;
        std::vector<int> results{libusb_clear_halt(handle_, 0x82), libusb_clear_halt(handle_, 0x00),
                                 libusb_bulk_transfer(handle_, 0x80, buffer, 64, &transferred, 1000),
                                 libusb_bulk_transfer(handle_, 0x82, buffer, 64, &transferred, 1000)};
        libusb_transfer* iso = libusb_alloc_transfer(1);
        libusb_fill_iso_transfer(iso, handle_, 0x81, buffer, 64, 1, [](libusb_transfer*) {}, nullptr, 1000);
        libusb_set_iso_packet_lengths(iso, 64);
        results.push_back(libusb_submit_transfer(iso));
        libusb_free_transfer(iso);
        return results;
    }

private:
    struct Read {
        unsigned char buffer[64];
        int status = kNeverCompleted;
    };

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    unsigned char buffer_[64] = {};
    Bytes received_;
    std::vector<std::shared_ptr<std::vector<Read>>> abandoned_;
};

#endif
