// HIDDev: one USB HID device reached through libusb-1.0.
//
// The object owns its libusb context, at most one open device handle with
// interface 0 claimed, and a background thread that re-opens the device after
// a transfer has found it gone. Transfers are synchronous and wait without a
// timeout on endpoint 1 (IN 0x81, OUT 0x01).
//
// Threads: the owner constructs and destroys the object and calls every
// public member; the event thread only re-opens. Opening and closing are
// serialised by one mutex; read() and write() take no lock, so a transfer
// blocked on the device never holds up the event thread.
//
// Messages: the object writes its own lines to the process's console, and a
// program that uses it cannot turn them off. On standard output:
// "Kernel Driver Active" and "Kernel Driver Detached!" (an open that detached
// the kernel driver), "Device not connected error..." (a read found the
// device gone), "[INFO] Query mode,Device disconnected, try to connect." (each
// reconnect attempt) and "[INFO] HIDDev event thread exit..." (the destructor).
// On standard error: "Cannot open device" and "Cannot claim interface" (a
// failed open). The kernel driver it detaches stays detached after the object
// is gone, until the device is plugged in again.
#ifndef USBLINK_HIDDEV_H
#define USBLINK_HIDDEV_H

#include <atomic>
#include <mutex>
#include <thread>

struct libusb_context;
struct libusb_device_handle;

class HIDDev {
public:
    // Creates the libusb context and starts the event thread. Throws only what
    // std::thread throws when no thread can be started (std::system_error);
    // the context is ended before that error leaves.
    HIDDev();
    // Stops and joins the event thread (up to about one second plus one
    // reconnect attempt), closes the device and ends the libusb context.
    ~HIDDev();

    // The event thread keeps a pointer to the object for its whole life.
    HIDDev(const HIDDev&) = delete;
    HIDDev& operator=(const HIDDev&) = delete;
    HIDDev(HIDDev&&) = delete;
    HIDDev& operator=(HIDDev&&) = delete;

    // Opens the first device with these ids (only their low 16 bits reach
    // libusb), detaches a kernel driver from interface 0 and claims it.
    // Returns true when interface 0 is claimed. The ids are kept in full and
    // used again by the reconnect.
    bool openDevice(int vendorId, int productId);
    // Releases interface 0 and closes the device; harmless when nothing is
    // open. A pending reconnect is not cancelled.
    void closeDevice();
    // Blocks until a report arrives on IN endpoint 0x81. Returns the byte
    // count, or -1 on any failure, including "not connected" (then at once).
    // A stall clears the endpoint's halt before the -1 returns, so the next
    // read can succeed.
    int read(unsigned char* buffer, int length);
    // Sends on OUT endpoint 0x01. Returns the byte count, or -1; a stall is
    // cleared as in read().
    int write(unsigned char const* data, int length);
    bool isConnected();

private:
    void usbEventHandling();
    // Called by the event thread with connectionMutex held.
    bool tryReconnect();
    // Records the result of one reconnect attempt in reconnectPending.
    void finishReconnectAttempt(bool opened);
    bool openDeviceLocked(int vendorId, int productId);
    void closeDeviceLocked();
    int transfer(unsigned char endpoint, unsigned char* data, int length);

    libusb_device_handle* deviceHandle;
    libusb_context* usbContext;
    std::thread eventThread;
    std::atomic<bool> stopEventThread;
    int vendorId;
    int productId;
    std::atomic<bool> connected;
    std::atomic<bool> reconnectPending;
    // Serialises openDevice, closeDevice and the event thread's attempt.
    std::mutex connectionMutex;
};

#endif
