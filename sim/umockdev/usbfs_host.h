// The host kernel's usbfs as the emulator has to play it: what a program's
// requests on an open device file get. The device's part is the model's; the
// host's own part lives here: which client has claimed interface 0, the bound
// kernel driver and its detach, the URBs in flight and done, and the faults
// of that part (a refused claim, a refused detach, a held claim). A transport
// to a real kernel has all this in that kernel and does without it.
//
// No umockdev here: a request's argument is a block of the client's memory
// (UsbfsMemory), which umockdev copies over its socket and a test or a fuzz
// target may hand over directly.
//
// Lock order: the model's mutex, then this one (the model answers a waiting
// transfer with its lock held); the model is never called with this one held.
#ifndef SIM_USBFS_HOST_H
#define SIM_USBFS_HOST_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "device_model.h"

// A block of a client's memory that a request reads and writes. What is
// written reaches the client when the request is answered, at the latest.
class UsbfsMemory {
public:
    virtual ~UsbfsMemory() = default;
    virtual uint8_t* bytes() = 0;
    virtual size_t size() const = 0;
    // Where the block lies in the client.
    virtual unsigned long address() const = 0;
    // The `length` bytes the pointer at `offset` of this block points to;
    // null when they cannot be read (the client has gone).
    virtual std::unique_ptr<UsbfsMemory> follow(size_t offset, size_t length) = 0;
    // Makes the pointer at `offset` point at `target`.
    virtual void pointAt(size_t offset, UsbfsMemory& target) = 0;
};

class UsbfsHost {
public:
    using ClientId = DeviceModel::ClientId;

    // The answer to one request.
    struct Reply {
        int result = 0;           // 0 or a negative errno
        bool later = false;       // a held claim: answered through the LateAnswer
        bool clientGone = false;  // its memory could not be read: nobody to answer
        // Blocks the answer writes back to the client; freed after it.
        std::vector<std::unique_ptr<UsbfsMemory>> written;
    };
    // Answers a held claim of `client`: 0 or a negative errno. Called with
    // this host's lock held: it must not call back into the host.
    using LateAnswer = std::function<void(ClientId client, int result)>;

    explicit UsbfsHost(DeviceModel& model);
    ~UsbfsHost();
    UsbfsHost(const UsbfsHost&) = delete;
    UsbfsHost& operator=(const UsbfsHost&) = delete;

    void setLateAnswer(LateAnswer answer);

    // One ioctl of `client`: `request` its number, `arg` a block that holds
    // its third argument as the client passed it. `onThisPlug` is false for
    // a client whose device file is of an earlier plug, or while unplugged:
    // all but reaps and discards then fail with ENODEV.
    Reply answer(ClientId client, bool onThisPlug, unsigned long request, UsbfsMemory& arg);

    // A client's file is closed: its URBs are dropped, its claim freed, as a
    // kernel does when the last file of a process closes.
    void clientGone(ClientId client);

    // The device appears, with "usbhid" bound to interface 0 when
    // kernelDriver, and goes; its claim goes with it.
    void plug(bool kernelDriver);
    void unplug();

    // The faults of the host's part, each for the next claim or detach.
    // Another process has claimed the interface (and detached the driver).
    void refuseNextClaim();

    // What only a host's kernel does, played by the emulator's own tests: no
    // script step makes it happen, so these are defined here, and a program
    // that plays none of them carries none of them.
    // The detach of the kernel driver fails with EPERM.
    void failNextDetach() {
        std::lock_guard<std::mutex> lock(mutex_);
        failDetach_ = true;
    }
    // The next claim of interface 0 gets no answer until releaseHeldClaim():
    // the client stays inside libusb_claim_interface() meanwhile.
    void holdNextClaim() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdClaim_ = true;
    }
    // Answers the held claim: granted, or refused with ENODEV when the device
    // was unplugged while it was held.
    void releaseHeldClaim() {
        bool claimed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!heldClaim_) {
                return;
            }
            const HeldClaim held = *heldClaim_;
            heldClaim_.reset();
            int result = -ENODEV;
            if (plugged_ && held.plug == plugCount_) {
                result = takeInterfaceLocked(held.client, claimed);
            }
            if (lateAnswer_) {
                lateAnswer_(held.client, result);
            }
            changed_.notify_all();
        }
        if (claimed) {
            model_.countClaim();
        }
    }
    bool waitForHeldClaim(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return heldClaim_.has_value(); });
    }
    // Whether a client holds interface 0.
    bool interfaceClaimed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return claimant_.has_value();
    }

private:
    struct Urb {
        DeviceModel::RequestId request;
        ClientId client;
        unsigned long clientAddress;
        std::unique_ptr<UsbfsMemory> urb;
        std::unique_ptr<UsbfsMemory> buffer;  // null for a transfer without data
        bool control;
        bool done;
    };
    struct HeldClaim {
        ClientId client;
        unsigned plug;
    };
    struct Call;
    class Argument;
    using Handler = int (UsbfsHost::*)(Call& call);
    struct Request {
        unsigned long number;
        Handler handler;
        bool onAnyPlug;  // answered for a client of an earlier plug too
    };
    static const Request kRequests[];

    int reap(Call& call);
    int discard(Call& call);
    int capabilities(Call& call);
    int driver(Call& call);
    int disconnect(Call& call);
    int claim(Call& call);
    int release(Call& call);
    int clearHalt(Call& call);
    int submit(Call& call);
    int submitChecked(Call& call, std::unique_ptr<UsbfsMemory> urbBlock, int type);
    void start(ClientId client, Urb urb, const DeviceModel::Setup& setup, uint8_t endpoint);

    int interfaceErrorLocked(unsigned interface) const;
    int takeInterfaceLocked(ClientId client, bool& claimed);
    int useInterface(ClientId client, unsigned interface);
    void onAnswer(DeviceModel::RequestId request, const DeviceModel::Answer& answer);
    static void completeLocked(Urb& urb, const DeviceModel::Answer& answer);

    DeviceModel& model_;

    std::mutex mutex_;
    std::condition_variable changed_;
    LateAnswer lateAnswer_;
    bool plugged_ = false;
    unsigned plugCount_ = 0;
    bool kernelDriver_ = false;
    std::optional<ClientId> claimant_;
    bool refuseClaim_ = false;
    bool failDetach_ = false;
    bool holdClaim_ = false;
    std::optional<HeldClaim> heldClaim_;
    DeviceModel::RequestId nextRequest_ = 1;
    std::deque<Urb> urbs_;
};

#endif
