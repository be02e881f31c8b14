// Prints the device descriptor and the whole configuration descriptor of the
// first 2833:0002 device as the host reads them from it (GET_DESCRIPTOR on
// ep0, through the host's USB stack), in hex, one line each. With bytes in
// hex as arguments, then writes them to the OUT endpoint that the
// configuration names, whatever its number, and prints "wrote N". With
// --all instead, it prints what else a host reads, a line each, named: on a
// kernel the report descriptor as usbhid read it (sysfs `report_descriptor`
// and hidraw's HIDIOCGRDESC, while usbhid is bound), then string 0, each
// string the device descriptor names in each of its languages, and the
// report descriptor (GET_DESCRIPTOR to interface 0, usbhid detached for it).
// Exit status 1 when the device cannot be opened, read or written.
#include <fcntl.h>
#include <glob.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

void printHex(const char* name, const unsigned char* bytes, size_t length) {
    std::printf("%s ", name);
    for (size_t i = 0; i < length; ++i) {
        std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
}

// The report descriptor as the kernel's HID core holds it, from sysfs and
// from hidraw, for the HID device usbhid made of ours. Both are there once
// a HID driver has taken the device, which may wait for its module to load.
void printTheKernelsReportDescriptor() {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "/sys/bus/hid/devices/0003:%04X:%04X.*", kDeviceVendorId, kDeviceProductId);
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        const std::string hid = found.gl_pathv[0];
        glob_t raw{};
        for (int tries = 0; tries < 1000 && glob((hid + "/hidraw/hidraw*").c_str(), 0, nullptr, &raw) != 0; ++tries) {
            usleep(10000);
        }
        std::ifstream file(hid + "/report_descriptor", std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
        printHex("sysfs-report", bytes.data(), bytes.size());
        if (raw.gl_pathc > 0) {
            const char* name = std::strrchr(raw.gl_pathv[0], '/') + 1;
            const int fd = open(("/dev/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
            hidraw_report_descriptor descriptor{};
            int size = 0;
            if (fd >= 0 && ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0) {
                descriptor.size = static_cast<__u32>(size);
                if (ioctl(fd, HIDIOCGRDESC, &descriptor) == 0) {
                    printHex("hidraw-report", descriptor.value, descriptor.size);
                }
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        globfree(&raw);
    }
    globfree(&found);
}

// The bytes of a GET_DESCRIPTOR the device answers, at most `length`.
std::vector<unsigned char> askFor(libusb_device_handle* handle, uint8_t requestType, uint16_t value, uint16_t index,
                                  uint16_t length) {
    std::vector<unsigned char> bytes(length);
    const int got = libusb_control_transfer(handle, requestType, LIBUSB_REQUEST_GET_DESCRIPTOR, value, index,
                                            bytes.data(), length, 5000);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    if (got < 0) {
        std::fprintf(stderr, "GET_DESCRIPTOR %04x %04x: %s\n", value, index, libusb_error_name(got));
    }
    return bytes;
}

// Every string the device descriptor names, in every language of string 0,
// and the report descriptor at the length the HID descriptor gives it.
bool printStringsAndReport(libusb_device_handle* handle) {
    const std::vector<unsigned char> device = askFor(handle, LIBUSB_ENDPOINT_IN, LIBUSB_DT_DEVICE << 8, 0, 18);
    const std::vector<unsigned char> languages = askFor(handle, LIBUSB_ENDPOINT_IN, LIBUSB_DT_STRING << 8, 0, 255);
    bool good = device.size() == 18;
    if (!languages.empty()) {
        printHex("string 0", languages.data(), languages.size());
    }
    for (const int at : {14, 15, 16}) {  // iManufacturer, iProduct, iSerialNumber
        for (size_t l = 2; good && device[at] != 0 && l + 1 < languages.size(); l += 2) {
            const uint16_t language = static_cast<uint16_t>(languages[l] | languages[l + 1] << 8);
            const std::vector<unsigned char> string =
                askFor(handle, LIBUSB_ENDPOINT_IN, static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | device[at]), language, 255);
            char name[32];
            std::snprintf(name, sizeof name, "string %d 0x%04x", device[at], language);
            printHex(name, string.data(), string.size());
            good = !string.empty();
        }
    }
    unsigned char head[9];
    good = good && libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, 0, head, sizeof head) == sizeof head;
    std::vector<unsigned char> configuration(good ? (head[2] | head[3] << 8) : 0);
    good = good && libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, 0, configuration.data(),
                                         static_cast<int>(configuration.size())) == static_cast<int>(configuration.size());
    uint16_t reportLength = 0;
    for (size_t at = 0; good && at + 9 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        if (configuration[at + 1] == LIBUSB_DT_HID && reportLength == 0) {
            reportLength = static_cast<uint16_t>(configuration[at + 7] | configuration[at + 8] << 8);
        }
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (!good || reportLength == 0 || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot read the report descriptor\n");
        return false;
    }
    const std::vector<unsigned char> report =
        askFor(handle, LIBUSB_ENDPOINT_IN | LIBUSB_RECIPIENT_INTERFACE, LIBUSB_DT_REPORT << 8, 0, reportLength);
    libusb_release_interface(handle, 0);
    printHex("report", report.data(), report.size());
    return !report.empty();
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
    const bool all = argc > 1 && std::strcmp(argv[1], "--all") == 0;
    if (all) {
        printTheKernelsReportDescriptor();
    }
    std::vector<unsigned char> bytes;
    for (int i = all ? 2 : 1; i < argc; ++i) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(argv[i], nullptr, 16)));
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, kDeviceVendorId, kDeviceProductId);
    bool read = handle != nullptr && printDescriptor(handle, LIBUSB_DT_DEVICE) &&
                printDescriptor(handle, LIBUSB_DT_CONFIG) && (!all || printStringsAndReport(handle)) &&
                (bytes.empty() || writeOut(handle, bytes));
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot open the device\n");
    } else {
        libusb_close(handle);
    }
    libusb_exit(context);
    return read ? 0 : 1;
}
