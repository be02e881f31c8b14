#include "hiddev.h"

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace {

constexpr int kInterface = 0;
constexpr unsigned char kEndpointIn = 0x81;
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned int kNoTimeout = 0;
constexpr int kReconnectPeriodMs = 1000;

}  // namespace

HIDDev::HIDDev()
    : deviceHandle(nullptr),
      usbContext(nullptr),
      stopEventThread(false),
      vendorId(0),
      productId(0),
      connected(false),
      reconnectPending(false) {
    if (libusb_init(&usbContext) != LIBUSB_SUCCESS) {
        usbContext = nullptr;  // every open then fails cleanly instead of using no context
    }
    try {
        eventThread = std::thread(&HIDDev::usbEventHandling, this);
    } catch (...) {
        // No destructor runs for a half-built object: give the context back here.
        if (usbContext != nullptr) {
            libusb_exit(usbContext);
        }
        throw;
    }
}

HIDDev::~HIDDev() {
    stopEventThread = true;
    if (eventThread.joinable()) {
        eventThread.join();
    }
    closeDevice();
    if (usbContext != nullptr) {
        libusb_exit(usbContext);
    }
}

bool HIDDev::openDevice(int newVendorId, int newProductId) {
    std::lock_guard<std::mutex> lock(connectionMutex);
    return openDeviceLocked(newVendorId, newProductId);
}

bool HIDDev::openDeviceLocked(int newVendorId, int newProductId) {
    vendorId = newVendorId;
    productId = newProductId;

    // A handle left behind by a lost device is given back before the new one
    // replaces it, so unplugging and replugging leaks neither a descriptor nor memory.
    if (deviceHandle != nullptr) {
        closeDeviceLocked();
    }

    if (usbContext == nullptr) {
        std::cerr << "Cannot open device\n";
        connected = false;
        return false;
    }

    deviceHandle = libusb_open_device_with_vid_pid(usbContext, static_cast<uint16_t>(vendorId & 0xFFFF),
                                                   static_cast<uint16_t>(productId & 0xFFFF));
    if (deviceHandle == nullptr) {
        std::cerr << "Cannot open device\n";
        connected = false;
        return false;
    }

    if (libusb_kernel_driver_active(deviceHandle, kInterface) == 1) {
        std::puts("Kernel Driver Active");
        if (libusb_detach_kernel_driver(deviceHandle, kInterface) == 0) {
            std::puts("Kernel Driver Detached!");
        }
    }

    if (libusb_claim_interface(deviceHandle, kInterface) < 0) {
        std::cerr << "Cannot claim interface\n";
        closeDeviceLocked();
        return false;
    }

    // Publishes deviceHandle to the transfers, which look at it only after
    // they have seen connected true.
    connected = true;
    return true;
}

void HIDDev::closeDevice() {
    std::lock_guard<std::mutex> lock(connectionMutex);
    closeDeviceLocked();
}

void HIDDev::closeDeviceLocked() {
    if (deviceHandle != nullptr) {
        libusb_release_interface(deviceHandle, kInterface);
        libusb_close(deviceHandle);
        deviceHandle = nullptr;
    }
    connected = false;
}

int HIDDev::read(unsigned char* buffer, int length) {
    return transfer(kEndpointIn, buffer, length);
}

int HIDDev::write(unsigned char const* data, int length) {
    // libusb takes one non-const buffer for both directions; it never
    // modifies what it sends.
    return transfer(kEndpointOut, const_cast<unsigned char*>(data), length);
}

int HIDDev::transfer(unsigned char endpoint, unsigned char* data, int length) {
    if (!connected) {
        return -1;
    }
    int transferred = 0;
    int result = libusb_bulk_transfer(deviceHandle, endpoint, data, length, &transferred, kNoTimeout);
    if (result == LIBUSB_SUCCESS) {
        return transferred;
    }
    if (result == LIBUSB_ERROR_PIPE) {
        // A halted endpoint stalls every transfer until the host clears it;
        // cleared here, the next transfer can go through.
        libusb_clear_halt(deviceHandle, endpoint);
    }
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        if (endpoint == kEndpointIn) {
            std::cout << "Device not connected error...\n";
        }
        // This order lets the event thread, which looks at reconnectPending
        // first, always see connected false once it sees the loss.
        connected = false;
        reconnectPending = true;
    }
    return -1;
}

bool HIDDev::isConnected() {
    return connected;
}

void HIDDev::usbEventHandling() {
    while (!stopEventThread) {
        // sleep_for resumes after a signal, so a Ctrl-C on this thread does
        // not shorten the period.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPeriodMs));
        if (!reconnectPending) {
            continue;
        }
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (connected) {
            continue;
        }
        std::cout << "[INFO] Query mode,Device disconnected, try to connect.\n";
        finishReconnectAttempt(tryReconnect());
    }
    std::cout << "[INFO] HIDDev event thread exit...\n";
}

bool HIDDev::tryReconnect() {
    return openDeviceLocked(vendorId, productId);
}

void HIDDev::finishReconnectAttempt(bool opened) {
    reconnectPending = !opened;
    // A transfer may have found the device gone again between the open's
    // connected = true and the clearing above; re-arm so that loss is not lost.
    if (!connected) {
        reconnectPending = true;
    }
}
