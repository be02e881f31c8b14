#include "claim_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

ClaimHolder::~ClaimHolder() {
    release();
}

bool ClaimHolder::take(const std::string& devnode, std::string& error) {
    release();
    int device = open(devnode.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) {
        error = "cannot open " + devnode + ": " + std::strerror(errno);
        return false;
    }
    // usbhid may still be binding to a device that has just appeared: then
    // the claim is busy, and the driver is detached once more.
    int claimed = -1;
    for (int attempt = 0; attempt < 50 && claimed != 0; ++attempt) {
        if (attempt > 0) {
            usleep(20000);
        }
        usbdevfs_ioctl disconnect{};
        disconnect.ifno = 0;
        disconnect.ioctl_code = USBDEVFS_DISCONNECT;
        ioctl(device, USBDEVFS_IOCTL, &disconnect);  // ENODATA when no driver is bound
        unsigned int interface = 0;
        claimed = ioctl(device, USBDEVFS_CLAIMINTERFACE, &interface);
        if (claimed != 0 && errno != EBUSY) {
            break;
        }
    }
    if (claimed != 0) {
        error = "cannot claim interface 0 of " + devnode + ": " + std::strerror(errno);
        close(device);
        return false;
    }
    // Watched from after our own open: the next close of a writer is the
    // other program's.
    int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int wake = eventfd(0, EFD_CLOEXEC);
    if (inotify < 0 || wake < 0 || inotify_add_watch(inotify, devnode.c_str(), IN_CLOSE_WRITE) < 0) {
        error = std::string("cannot watch ") + devnode + ": " + std::strerror(errno);
        close(device);
        if (inotify >= 0) {
            close(inotify);
        }
        if (wake >= 0) {
            close(wake);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = device;
    wake_ = wake;
    watcher_ = std::thread(&ClaimHolder::watch, this, inotify, wake);
    return true;
}

void ClaimHolder::watch(int inotify, int wake) {
    pollfd ready[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    while (poll(ready, 2, -1) < 0 && errno == EINTR) {
    }
    if (ready[0].revents & POLLIN) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (device_ >= 0) {
            close(device_);  // the kernel frees the claim with the file
            device_ = -1;
        }
    }
    close(inotify);
}

void ClaimHolder::release() {
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!watcher_.joinable()) {
            return;
        }
        uint64_t one = 1;
        ssize_t written = write(wake_, &one, sizeof one);  // an eventfd far from full: cannot fail
        (void)written;
        watcher = std::move(watcher_);
    }
    watcher.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ >= 0) {
        close(device_);
        device_ = -1;
    }
    close(wake_);
    wake_ = -1;
}
