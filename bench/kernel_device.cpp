#include "kernel_device.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "machine.h"
#include "guest/guest_launcher.h"
#include "options.h"
#include "proc.h"
#include "usbip_transport.h"

namespace {

std::string kernelRelease() {
    std::ifstream release("/proc/sys/kernel/osrelease");
    std::string text;
    std::getline(release, text);
    return text.empty() ? "unknown" : text;
}

// The guest's root is this machine's, read-only: the folder of `option`'s
// file (--output, --json) must be exported to it to be written there.
std::string outputFolder(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) {
            std::string path = argv[i + 1];
            std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
            char real[PATH_MAX];
            return realpath(folder.c_str(), real) == nullptr ? "" : real;
        }
    }
    return "";
}

[[noreturn]] void runInTheGuest(int argc, char** argv) {
    int at = 1;
    while (at < argc && std::strcmp(argv[at], kKernelOption) != 0) {
        ++at;
    }
    GuestLaunch launch;
    launch.tool = "usbbench";
    launch.args = argumentsForTheGuest(argc, argv, at);
    // A full run takes long under software emulation: the guest's own
    // timeout is not what should end it.
    launch.timeoutSeconds = 86400;
    // The results name the machine the guest runs on, which only the host sees.
    launch.env = {std::string(kHostMachineVariable) + "=" + machineDescription()};
    for (const char* option : {"--output", "--json"}) {
        std::string output = outputFolder(argc, argv, option);
        if (!output.empty() && (launch.writable.empty() || launch.writable.back() != output)) {
            launch.writable.push_back(output);
        }
    }
    std::exit(runInGuest(launch));
}

}  // namespace

BenchTransport kernelTransport() {
    return {"the device served over USB/IP to the kernel of a QEMU guest (Linux " + kernelRelease() + ")",
            [](int argc, char** argv) {
                for (int i = 1; i < argc; ++i) {
                    if (std::strcmp(argv[i], kInGuestOption) == 0) {
                        std::string why;
                        if (!UsbipTransport::available(why)) {
                            std::fprintf(stderr, "usbbench: %s\n", why.c_str());
                            std::exit(kGuestCannotStart);
                        }
                        return;
                    }
                }
                runInTheGuest(argc, argv);
            },
            [] { return std::make_unique<VirtualDevice>(UsbipTransport::factory()); },
            // The device is served from this process: a reader's ioctls end
            // in the kernel, and are not the model's to count.
            {false, ""}};
}
