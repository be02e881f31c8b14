// Another program's claim of interface 0, made through usbfs: a program that
// then tries to claim the interface is refused as busy, by the kernel. The
// claim is given back once that program has closed the device (a refused
// claim is followed by a close), so only its next claim fails.
#ifndef USBIP_CLAIM_HOLDER_H
#define USBIP_CLAIM_HOLDER_H

#include <mutex>
#include <string>
#include <thread>

class ClaimHolder {
public:
    ClaimHolder() = default;
    ~ClaimHolder();
    ClaimHolder(const ClaimHolder&) = delete;
    ClaimHolder& operator=(const ClaimHolder&) = delete;

    // Claims interface 0 of the device at `devnode`, detaching a bound
    // kernel driver first. False, with the reason, when it cannot.
    bool take(const std::string& devnode, std::string& error);
    // Gives the claim back now, if it is still held.
    void release();

private:
    void watch(int inotify, int wake);

    std::mutex mutex_;
    int device_ = -1;  // the open usbfs file that holds the claim
    int wake_ = -1;    // an eventfd that ends the watch
    std::thread watcher_;
};

#endif
