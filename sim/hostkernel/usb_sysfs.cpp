/*
 * Finds a USB device by its ids in sysfs and polls until it is ready for use. A scan gives the
 * device's name and /dev node; the checks of interface 0 build their paths from that name and read
 * sysfs afresh at each call. The wait repeats scan and checks until they hold or time runs out.
 */
#include "usb_sysfs.h"

#include "hex.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

const std::string kDevices = "/sys/bus/usb/devices/";

// A file that is missing or unreadable gives an empty line, so interface entries such as
// "1-1:1.0", which have no idVendor, match no ids.
std::string readLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

UsbDeviceInSysfs findUsbDevice(uint16_t vendorId, uint16_t productId) {
    UsbDeviceInSysfs found;
    DIR* dir = opendir(kDevices.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        std::string base = kDevices + entry->d_name;
        if (readLine(base + "/idVendor") == hex(vendorId, 4) && readLine(base + "/idProduct") == hex(productId, 4)) {
            found.name = entry->d_name;
            char node[64];
            // The numbers are zero-padded to three digits: busnum 1 and devnum 2 give
            // /dev/bus/usb/001/002.
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(readLine(base + "/busnum").c_str()),
                          std::atoi(readLine(base + "/devnum").c_str()));
            found.devnode = node;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool hasInterfaceZero(const UsbDeviceInSysfs& device) {
    // ":1.0" is configuration 1, interface 0; the kernel adds that entry when it sets the
    // configuration.
    return !device.name.empty() && access((kDevices + device.name + ":1.0").c_str(), F_OK) == 0;
}

std::string interfaceZeroDriver(const UsbDeviceInSysfs& device) {
    if (device.name.empty()) {
        return "";
    }
    std::string link = kDevices + device.name + ":1.0/driver";
    char target[PATH_MAX];
    // readlink() does not terminate the target, so one byte is kept for the '\0'.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return "";
    }
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

UsbDeviceInSysfs waitUntilConfigured(uint16_t vendorId, uint16_t productId, bool usbhidBound,
                                     std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        UsbDeviceInSysfs found = findUsbDevice(vendorId, productId);
        if (hasInterfaceZero(found) && access(found.devnode.c_str(), F_OK) == 0 &&
            (!usbhidBound || interfaceZeroDriver(found) == "usbhid")) {
            return found;
        }
        // Checked after the look, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr,
                         "usbsim: the kernel did not configure the device within %lld s (device '%s', node '%s', "
                         "interface 0 %s, driver '%s')\n",
                         static_cast<long long>(timeout.count()), found.name.c_str(), found.devnode.c_str(),
                         hasInterfaceZero(found) ? "present" : "absent", interfaceZeroDriver(found).c_str());
            // May be empty or only partly configured here.
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
