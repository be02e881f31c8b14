// Prints the device descriptor and the whole configuration descriptor of the
// first 2833:0002 device as the host reads them from it (GET_DESCRIPTOR on
// ep0, through the host's USB stack), in hex, one line each. With bytes in
// hex as arguments, then writes them to the OUT endpoint that the
// configuration names, whatever its number, and prints "wrote N". Exit
// status 1 when the device cannot be opened, read or written.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device_ids.h"

namespace {

// The configuration's first OUT endpoint; 0 when it has none.
uint8_t outEndpoint(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    uint8_t address = 0;
    if (libusb_get_active_config_descriptor(device, &config) == 0) {
        const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
        for (int i = 0; i < interface.bNumEndpoints && address == 0; ++i) {
            if ((interface.endpoint[i].bEndpointAddress & LIBUSB_ENDPOINT_IN) == 0) {
                address = interface.endpoint[i].bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
    }
    return address;
}

bool writeOut(libusb_device_handle* handle, std::vector<unsigned char> bytes) {
    const uint8_t endpoint = outEndpoint(libusb_get_device(handle));
    libusb_set_auto_detach_kernel_driver(handle, 1);
    int written = 0;
    int result = endpoint == 0 ? LIBUSB_ERROR_NOT_FOUND : libusb_claim_interface(handle, 0);
    if (result == 0) {
        result = libusb_interrupt_transfer(handle, endpoint, bytes.data(), static_cast<int>(bytes.size()), &written,
                                           5000);
        libusb_release_interface(handle, 0);
    }
    if (result != 0) {
        std::fprintf(stderr, "cannot write to 0x%02x: %s\n", endpoint, libusb_error_name(result));
        return false;
    }
    std::printf("wrote %d\n", written);
    return true;
}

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

int main(int argc, char** argv) {
    std::vector<unsigned char> bytes;
    for (int i = 1; i < argc; ++i) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16)));
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kDeviceVendorId, kDeviceProductId);
    bool read = handle != nullptr && printDescriptor(handle, LIBUSB_DT_DEVICE) &&
                printDescriptor(handle, LIBUSB_DT_CONFIG) && (bytes.empty() || writeOut(handle, bytes));
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot open the device\n");
    } else {
        libusb_close(handle);
    }
    libusb_exit(context);
    return read ? 0 : 1;
}
