// Prints the device descriptor and the whole configuration descriptor of the
// first 2833:0002 device as the host reads them from it (GET_DESCRIPTOR on
// ep0, through the host's USB stack), in hex, one line each. Exit status 1
// when the device cannot be opened or read.
#include <libusb.h>

#include <cstdio>
#include <vector>

#include "device_ids.h"

namespace {

bool printDescriptor(libusb_device_handle* handle, uint8_t type) {
    std::vector<unsigned char> bytes(9);
    int got = libusb_get_descriptor(handle, type, 0, bytes.data(), static_cast<int>(bytes.size()));
    if (got >= 4 && type == LIBUSB_DT_CONFIG) {
        bytes.resize(bytes[2] | bytes[3] << 8);
        got = libusb_get_descriptor(handle, type, 0, bytes.data(), static_cast<int>(bytes.size()));
    } else if (got > 0 && type == LIBUSB_DT_DEVICE) {
        bytes.resize(bytes[0]);
        got = libusb_get_descriptor(handle, type, 0, bytes.data(), static_cast<int>(bytes.size()));
    }
    if (got <= 0) {
        std::fprintf(stderr, "cannot read descriptor %d: %s\n", type, libusb_error_name(got));
        return false;
    }
    for (int i = 0; i < got; ++i) {
        std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
    return true;
}

}  // namespace

int main() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kDeviceVendorId, kDeviceProductId);
    bool read = handle != nullptr && printDescriptor(handle, LIBUSB_DT_DEVICE) && printDescriptor(handle, LIBUSB_DT_CONFIG);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot open the device\n");
    } else {
        libusb_close(handle);
    }
    libusb_exit(context);
    return read ? 0 : 1;
}
