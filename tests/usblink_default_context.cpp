// A program of a usblink user that keeps libusb's default context for its own
// use while HIDDev objects come and go, one of them without a context of its
// own. Prints "default context kept" and exits 0 when the default context is
// still the program's, alive, at the end.
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>

#include <cstdio>
#include <set>

#include "device_ids.h"
#include "hiddev.h"

namespace {

bool failOwnContexts = false;

std::set<int> defaultContextDescriptors() {
    std::set<int> descriptors;
    const libusb_pollfd** pollfds = libusb_get_pollfds(nullptr);
    for (const libusb_pollfd** entry = pollfds; entry != nullptr && *entry != nullptr; ++entry) {
        descriptors.insert((*entry)->fd);
    }
    libusb_free_pollfds(pollfds);
    return descriptors;
}

}  // namespace

// In front of libusb's own: with failOwnContexts set, a context of one's own
// cannot be made, as when libusb_init fails; the default context still can.
extern "C" int libusb_init(libusb_context** context) {
    static auto real = reinterpret_cast<int (*)(libusb_context**)>(dlsym(RTLD_NEXT, "libusb_init"));
    if (failOwnContexts && context != nullptr) {
        return LIBUSB_ERROR_OTHER;
    }
    return real(context);
}

int main() {
    if (libusb_init(nullptr) != LIBUSB_SUCCESS) {
        std::puts("no default context");
        return 2;
    }
    const std::set<int> before = defaultContextDescriptors();
    {
        HIDDev withContext;
        withContext.openDevice(kDeviceVendorId, kDeviceProductId);
    }
    failOwnContexts = true;
    { HIDDev withoutContext; }
    failOwnContexts = false;

    // The descriptors first: libusb itself cannot be asked safely about a
    // default context that is gone.
    for (int fd : before) {
        if (fcntl(fd, F_GETFD) == -1) {
            std::puts("the default context was ended under the program");
            return 1;
        }
    }
    if (defaultContextDescriptors() != before) {
        std::puts("the default context is another one");
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, kDeviceVendorId, kDeviceProductId);
    if (handle == nullptr) {
        std::puts("the default context cannot open the device");
        return 1;
    }
    libusb_close(handle);
    libusb_exit(nullptr);
    std::puts("default context kept");
    return 0;
}
