// An emulated 2833:0002 HID device for libusb, built on umockdev.
//
// The process that owns a VirtualDevice must run under umockdev-wrapper.
// libusb in this process and in every child it starts then sees the device
// in a fake sysfs and /dev, and its usbfs ioctls are answered here, on
// umockdev's own thread. All device state is guarded by one mutex.
#ifndef USBEMU_VIRTUAL_DEVICE_H
#define USBEMU_VIRTUAL_DEVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

class VirtualDevice {
public:
    using Bytes = std::vector<uint8_t>;

    struct Counters {
        int claims = 0;             // successful claims of interface 0
        int releases = 0;           // releases of a claimed interface 0
        int inSubmitted = 0;        // IN transfers submitted (reads started)
        int reportsDelivered = 0;   // IN transfers completed with data
        long ioctls = 0;            // usbfs ioctls answered, reaps that found nothing included
    };

    // False when the process does not run under umockdev-wrapper.
    static bool inMockEnvironment();
    // Unless the process already runs under umockdev-wrapper, starts it again
    // under it, with the same arguments; exits with status 127 when that fails.
    static void enterMockEnvironment(int argc, char** argv);

    VirtualDevice();  // the device starts unplugged
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // Plugs the device in as bus 1, address `address`. With kernelDriver, an
    // "usbhid" driver holds interface 0 until a client detaches it.
    void plug(bool kernelDriver = false, int address = 1);
    // Unplugs: removes the device and fails the transfers in flight with -ENODEV.
    void unplug();
    bool isPlugged();

    // Queues an input report for the next IN transfer (0 to 64 bytes).
    void sendReport(Bytes report);
    // Answers the next `count` IN transfers at once, the moment they are
    // submitted, with generator(0), generator(1), ... (after queued reports).
    void serveReports(unsigned count, std::function<Bytes(unsigned)> generator);
    // Forgets queued reports and ends serveReports().
    void dropReports();
    // The next IN transfer completes with this URB status (a negative errno,
    // for example -EPIPE, -EOVERFLOW or -EPROTO) instead of a report.
    void failNextTransfer(int urbStatus);
    void refuseNextClaim();
    void failNextDetach();
    // The next claim of interface 0 gets no answer until releaseHeldClaim():
    // the client stays inside libusb_claim_interface() meanwhile.
    void holdNextClaim();
    // Answers the held claim: granted, or refused with ENODEV when the device
    // was unplugged while it was held.
    void releaseHeldClaim();
    bool waitForHeldClaim(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Called, without the lock, for every OUT transfer the device receives.
    void setWriteObserver(std::function<void(const Bytes&)> observer);
    std::vector<Bytes> writes();
    Counters counters();
    bool interfaceClaimed();

    // Waits until pred(counters) holds, or the timeout passes.
    bool waitFor(const std::function<bool(const Counters&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a read is waiting on the device with no report queued.
    bool waitForIdleReader(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Urb {
        UMockdevIoctlClient* client;
        unsigned long clientAddress;
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer;
        bool in;
        bool done;
    };

    static int onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    static void onClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    bool handleIoctl(UMockdevIoctlClient* client);
    void complete(Urb& urb, int status, int actualLength);
    void answerControl(Urb& urb);
    void deliverLocked();
    void dropClientLocked(UMockdevIoctlClient* client);
    std::string syspath() const;
    std::string devnode() const;

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool plugged_ = false;
    int address_ = 1;
    std::vector<int> attachedAddresses_;
    // Clients are told apart by the plug they connected to: a handle from
    // before an unplug stays dead after the replug, even when umockdev hands a
    // new connection the address of an old client object.
    unsigned generation_ = 0;
    std::map<UMockdevIoctlClient*, unsigned> clientGeneration_;
    bool kernelDriver_ = false;
    bool claimed_ = false;
    bool refuseClaim_ = false;
    bool holdClaim_ = false;
    UMockdevIoctlClient* heldClaim_ = nullptr;
    bool failDetach_ = false;
    std::deque<Bytes> reports_;
    unsigned serveCount_ = 0;
    unsigned served_ = 0;
    std::function<Bytes(unsigned)> generator_;
    std::deque<int> faults_;
    std::deque<Urb> urbs_;
    std::vector<Bytes> writes_;
    Counters counters_;
    std::function<void(const Bytes&)> writeObserver_;
};

#endif
