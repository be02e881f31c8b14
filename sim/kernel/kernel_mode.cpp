#include "kernel_mode.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proc.h"
#include "umockdev_transport.h"
#include "usbip_transport.h"

namespace {

constexpr int kCannotStart = 127;

// The guest sees this machine's files, but its /tmp and /run are its own: the
// folders there that it needs (the current one, the script's, COMMAND's)
// are exported to it.
std::vector<std::string> foldersTheGuestMustSee(const std::string& scriptPath, const std::string& program) {
    std::vector<std::string> folders;
    auto add = [&](const std::string& path, bool isFolder) {
        char real[PATH_MAX];
        if (path.empty() || realpath(path.c_str(), real) == nullptr) {
            return;
        }
        std::string folder = real;
        if (!isFolder) {
            folder = folder.substr(0, folder.rfind('/'));
        }
        bool hidden = folder == "/tmp" || folder == "/run" || folder.rfind("/tmp/", 0) == 0 || folder.rfind("/run/", 0) == 0;
        if (hidden && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    };
    add(".", true);
    add(scriptPath, false);
    if (program.find('/') != std::string::npos) {
        add(program, false);
    }
    return folders;
}

}  // namespace

int runUsbsimInGuest(int argc, char** argv, const std::string& scriptPath, const std::string& program) {
    std::string self = selfExecutable();
    std::string folder = self.substr(0, self.rfind('/') + 1);
    std::vector<std::string> args;
    if (access((folder + "run-in-guest").c_str(), X_OK) == 0) {
        // In the build folder: the guest's cache stays in it too.
        args = {folder + "run-in-guest", "--cache", folder + "guest"};
    } else {
        // Installed: run-in-guest keeps its cache under TMPDIR, where the user may write.
        args = {folder + USBSIM_HELPERS_FROM_BINDIR "/run-in-guest"};
    }
    args.push_back("--missing-status");
    args.push_back(std::to_string(kCannotStart));
    for (const std::string& folder : foldersTheGuestMustSee(scriptPath, program)) {
        args.push_back("--export");
        args.push_back(folder);
    }
    args.push_back("--");
    args.push_back(self);
    for (int i = 1; i < argc; ++i) {
        args.push_back(std::strcmp(argv[i], kKernelOption) == 0 ? kGuestOption : argv[i]);
    }
    execInPlace(args);
    std::fprintf(stderr, "usbsim: --kernel needs %s: %s\n", args[0].c_str(), std::strerror(errno));
    return kCannotStart;
}

TransportFactory usbsimTransport(bool inGuest) {
    if (!inGuest) {
        return [](DeviceModel& model) -> std::unique_ptr<Transport> { return std::make_unique<UmockdevTransport>(model); };
    }
    std::string why;
    if (!UsbipTransport::available(why)) {
        std::fprintf(stderr, "usbsim: %s\n", why.c_str());
        std::exit(kCannotStart);
    }
    return UsbipTransport::factory();
}
