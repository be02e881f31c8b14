// reportmon: prints the first five bytes of every input report of the
// device (device_ids.h) until Ctrl-C.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <thread>

#include "device_ids.h"
#include "hiddev.h"

// Set from a signal handler that may run on any thread, including libusb's
// own; a lock-free atomic is both signal-safe and free of data races.
std::atomic<bool> running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "running must be lock-free to be set from a signal handler");

void signalHandler(int) {
    running = false;
}

namespace {

constexpr int kReportSize = 64;
constexpr int kBytesShown = 5;
// While the device is away a read fails at once; waiting this long between
// attempts keeps the loop off the CPU and still picks the stream up again
// within a few milliseconds of the reconnect.
constexpr auto kAwayPause = std::chrono::milliseconds(5);
// A device missing at the start is never looked for again, so only Ctrl-C
// can end the wait; this much more is hidden in the up to one second that
// the exit waits for the event thread.
constexpr auto kNeverOpenedPause = std::chrono::milliseconds(100);

int monitorReports() {
    HIDDev device;
    const bool openedAtStart = device.openDevice(kDeviceVendorId, kDeviceProductId);
    if (!openedAtStart) {
        std::cerr << "Unable to open device initially.\n";
    }
    const auto awayPause = openedAtStart ? kAwayPause : kNeverOpenedPause;

    // One buffer for the whole run: a short report shows, past its own
    // bytes, what an earlier report left there.
    std::array<unsigned char, kReportSize> reportBuffer;
    reportBuffer.fill(0);

    while (running) {
        if (device.read(reportBuffer.data(), kReportSize) <= 0) {
            if (!device.isConnected()) {
                std::this_thread::sleep_for(awayPause);
            }
            continue;
        }
        std::cout << "Data read: ";
        for (int i = 0; i < kBytesShown; ++i) {
            std::cout << std::hex << static_cast<int>(reportBuffer[i]) << " ";
        }
        std::cout << std::dec << "\n";
    }

    device.closeDevice();
    return 0;
}

}  // namespace

int main() {
    std::signal(SIGINT, signalHandler);
    try {
        return monitorReports();
    } catch (const std::exception& error) {
        // Only the device object's construction throws: its event thread could not start.
        std::cerr << "reportmon: cannot start the device event thread: " << error.what() << "\n";
        return 1;
    }
}
