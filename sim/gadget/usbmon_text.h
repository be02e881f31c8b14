// usbmon's text events as they are read from /sys/kernel/debug/usb/usbmon/
// <bus>u (the kernel's Documentation/usb/usbmon.rst), for a reader that
// follows the host's transfers while they happen: a read may end within a
// line, whose rest comes with the next read.
#ifndef SIM_GADGET_USBMON_TEXT_H
#define SIM_GADGET_USBMON_TEXT_H

#include <unistd.h>

#include <cstdio>
#include <cstring>

// The head of an event, "TAG TIME S Ii:BUS:DEVNUM:EP STATUS:...": a
// submission (S), a completion (C) or a submission error (E), of which
// transfer type (C, Z, I or B) and direction (i or o), where, and the URB's
// status (a submission shows -115, -EINPROGRESS).
struct UsbmonEventHead {
    char event = 0;
    char transfer = 0;
    char direction = 0;
    int bus = -1;
    int devnum = -1;
    int endpoint = -1;
    int status = -1;

    // False for a line that has no such head: a control transfer's
    // submission shows its setup packet where the status would be.
    bool parse(const char* line) {
        return std::sscanf(line, "%*s %*s %c %c%c:%d:%d:%d %d", &event, &transfer, &direction, &bus, &devnum,
                           &endpoint, &status) == 7;
    }
    // An event of the reads of interrupt IN endpoint `number`.
    bool isInterruptIn(int number) const { return transfer == 'I' && direction == 'i' && endpoint == number; }
};

// Reads of one usbmon text file, cut into whole lines.
class UsbmonTextLines {
public:
    // One read() of `fd`, whose result it returns; each line it completes
    // goes to `onLine` without its "\n", and the rest waits for the next.
    template <typename OnLine>
    ssize_t readFrom(int fd, OnLine onLine) {
        const ssize_t got = read(fd, buffer_ + kept_, sizeof buffer_ - 1 - kept_);
        if (got <= 0) {
            return got;
        }
        kept_ += static_cast<size_t>(got);
        buffer_[kept_] = '\0';
        char* line = buffer_;
        for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            onLine(static_cast<const char*>(line));
        }
        kept_ = static_cast<size_t>(buffer_ + kept_ - line);
        std::memmove(buffer_, line, kept_);
        if (kept_ == sizeof buffer_ - 1) {
            kept_ = 0;  // no line is that long
        }
        return got;
    }

private:
    char buffer_[4096];
    size_t kept_ = 0;
};

#endif
