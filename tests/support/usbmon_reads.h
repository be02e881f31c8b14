// The reads of IN 0x81 that the host's kernel submits to one device and
// completes, as usbmon's text events tell them ("TAG TIME S Ii:BUS:DEVNUM:1
// ..." when one is submitted, C when it completes, E when its submission
// fails): for a transport whose device model cannot see the host's reads
// (the gadget's, whose controller takes them). It sees the reads submitted
// after it was made; a thread of its own keeps usbmon's buffer, which drops
// events once it is full, drained.
#ifndef TESTS_USBMON_READS_H
#define TESTS_USBMON_READS_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "descriptors.h"
#include "usbmon_text.h"

class UsbmonReads {
public:
    // The device at `devnode` (/dev/bus/usb/BBB/DDD); valid() is false when
    // its bus's events cannot be read.
    explicit UsbmonReads(const std::string& devnode) {
        if (std::sscanf(devnode.c_str(), "/dev/bus/usb/%d/%d", &bus_, &devnum_) != 2 || pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        events_ = open(("/sys/kernel/debug/usb/usbmon/" + std::to_string(bus_) + "u").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (events_ >= 0) {
            reader_ = std::thread([this] { count(); });
        }
    }
    ~UsbmonReads() {
        if (reader_.joinable()) {
            const char stop = 0;
            (void)!write(stop_[1], &stop, 1);
            reader_.join();
        }
        for (int fd : {events_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    UsbmonReads(const UsbmonReads&) = delete;
    UsbmonReads& operator=(const UsbmonReads&) = delete;

    bool valid() const { return events_ >= 0; }
    // Waits until a read is in flight, submitted and not yet ended, once
    // `reports` reads have ended with a report: the read after those.
    bool waitUntilOneWaitsAfter(long reports, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [this, reports] { return reportsRead_ >= reports && submitted_ > ended_; });
    }

private:
    // usbmon's text files have no poll(): a read that finds no event says
    // so (O_NONBLOCK), and the next comes a few milliseconds later, or the
    // stop.
    void count() {
        UsbmonTextLines events;
        pollfd stop = {stop_[0], POLLIN, 0};
        for (;;) {
            const ssize_t got = events.readFrom(events_, [this](const char* line) { countEvent(line); });
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
            if (got <= 0 && poll(&stop, 1, 2) > 0) {
                return;
            }
        }
    }
    void countEvent(const char* line) {
        UsbmonEventHead head;
        if (!head.parse(line) || !head.isInterruptIn(kInEndpoint & USB_ENDPOINT_NUMBER_MASK) || head.bus != bus_ ||
            head.devnum != devnum_) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (head.event == 'S') {
            ++submitted_;
        } else {
            ++ended_;
            if (head.event == 'C' && head.status == 0) {
                ++reportsRead_;
            }
        }
        changed_.notify_all();
    }

    int bus_ = -1;
    int devnum_ = -1;
    int events_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    long submitted_ = 0;  // guarded by mutex_
    long ended_ = 0;      // guarded by mutex_
    long reportsRead_ = 0;  // guarded by mutex_; the reads that ended with a report, even an empty one
    std::thread reader_;
};

#endif
