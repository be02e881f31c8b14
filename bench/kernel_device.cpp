#include "kernel_device.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "machine.h"
#include "options.h"
#include "proc.h"
#include "usbip_transport.h"
#include "virtual_bench_device.h"

namespace {

constexpr int kCannotStart = 127;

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

[[noreturn]] void runInGuest(int argc, char** argv) {
    std::string self = selfExecutable();
    std::string folder = self.substr(0, self.rfind('/') + 1);
    // A full run takes long under software emulation: the guest's own
    // timeout is not what should end it.
    std::vector<std::string> args{folder + "run-in-guest", "--cache", folder + "guest", "--timeout", "86400",
                                  "--missing-status", std::to_string(kCannotStart)};
    // The results name the machine the guest runs on, which only the host sees.
    args.insert(args.end(), {"--env", std::string(kHostMachineVariable) + "=" + machineDescription()});
    std::string exported;
    for (const char* option : {"--output", "--json"}) {
        std::string output = outputFolder(argc, argv, option);
        if (!output.empty() && output != exported) {
            args.insert(args.end(), {"--export", output});
            exported = output;
        }
    }
    args.push_back("--");
    args.push_back(self);
    for (int i = 1; i < argc; ++i) {
        args.push_back(std::strcmp(argv[i], "--kernel") == 0 ? kGuestFlag : argv[i]);
    }
    execInPlace(args);
    std::fprintf(stderr, "usbbench: --kernel needs %s: %s\n", args[0].c_str(), std::strerror(errno));
    std::exit(kCannotStart);
}

}  // namespace

BenchTransport kernelTransport() {
    return {"the device served over USB/IP to the kernel of a QEMU guest (Linux " + kernelRelease() + ")",
            [](int argc, char** argv) {
                for (int i = 1; i < argc; ++i) {
                    if (std::strcmp(argv[i], kGuestFlag) == 0) {
                        std::string why;
                        if (!UsbipTransport::available(why)) {
                            std::fprintf(stderr, "usbbench: %s\n", why.c_str());
                            std::exit(kCannotStart);
                        }
                        return;
                    }
                }
                runInGuest(argc, argv);
            },
            []() -> std::unique_ptr<BenchDevice> {
                // The device is served from this process: a reader's ioctls end
                // in the kernel, and are not the model's to count.
                return std::make_unique<VirtualBenchDevice>(std::make_unique<VirtualDevice>(UsbipTransport::factory()),
                                                            false, "");
            }};
}
